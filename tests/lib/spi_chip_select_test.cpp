// Chip select: which level each request drives for each polarity, that only the chip-select
// bit changes, the wait before every release, and sampling the data-in line as the busy state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "spi.h"
#include "state.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using Bytes = std::vector<uint8_t>;

const DeviceHandle kHandle = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x5A00));

class SpiChipSelect : public ::testing::Test {
  protected:
    void SetUp() override { Registry_Clear(); }
    void TearDown() override { ResetLibrary(); }

    void Registered(uint32_t options, uint16_t pinState) {
        SpiChannelConfig config{};
        config.options = options;
        config.pinState = pinState;
        ASSERT_EQ(Registry_Add(kHandle), 0u);
        ASSERT_EQ(Registry_Store(kHandle, &config), 0u);
        FakeDriver::MarkInitialised(kHandle);
    }

    uint16_t StoredPinState() {
        const SpiChannelConfig *stored = StoredConfig(kHandle);
        EXPECT_NE(stored, nullptr);
        return stored == nullptr ? 0 : stored->pinState;
    }

    FakeDriver fake;
    SleepRecorder sleeps;
};

TEST_F(SpiChipSelect, ToggleDrivesOnlyTheChipSelectBit) {
    struct Case {
        const char *what;
        uint32_t options;
        uint16_t pinState;
        uint8_t state;
        uint8_t value;      // sent and stored
        uint8_t direction;  // sent and stored
    };
    const Case cases[] = {
        {"active low, assert", 0x20, 0x080B, 1, 0x00, 0x0B},
        {"active low, release", 0x20, 0x000B, 0, 0x08, 0x0B},
        {"active low, release when released", 0x20, 0x080B, 0, 0x08, 0x0B},
        {"active high, assert", 0x00, 0x000B, 1, 0x08, 0x0B},
        {"active high, release", 0x00, 0x080B, 0, 0x00, 0x0B},
        // Every other level, the clock's idle high included, is driven again unchanged.
        {"line 2 among other high lines", 0x2B, 0xF50B, 1, 0xD5, 0x2B},
        {"line 4 active high", 0x10, 0x0103, 1, 0x81, 0x83},
    };
    for (const Case &c : cases) {
        FakeDriver chip;
        sleeps.waits.clear();
        Registry_Clear();
        Registered(c.options, c.pinState);
        EXPECT_EQ(SPI_ToggleCS(kHandle, c.state), 0u) << c.what;
        EXPECT_THAT(chip.writes(), ElementsAre(Bytes{0x80, c.value, c.direction})) << c.what;
        EXPECT_EQ(chip.calls[0].handle, kHandle);
        EXPECT_EQ(StoredPinState(), (c.value << 8) | c.direction) << c.what;
        if (c.state == 0) {
            EXPECT_THAT(sleeps.waits, ElementsAre(RecordedSleep{2, 0}))
                << c.what;  // before the command
        } else {
            EXPECT_THAT(sleeps.waits, IsEmpty()) << c.what;
        }
    }
}

TEST_F(SpiChipSelect, AssertThenReleaseRestoresThePinState) {
    Registered(0x20, 0x080B);
    ASSERT_EQ(SPI_ToggleCS(kHandle, 1), 0u);
    ASSERT_EQ(SPI_ToggleCS(kHandle, 0), 0u);
    EXPECT_THAT(fake.writes(), ElementsAre(Bytes{0x80, 0x00, 0x0B}, Bytes{0x80, 0x08, 0x0B}));
    EXPECT_EQ(StoredPinState(), 0x080B);
}

// After a change of line the old line keeps its level: it is not the chip select any more.
TEST_F(SpiChipSelect, ToggleFollowsAChangedLine) {
    Registered(0x20, 0x080B);
    ASSERT_EQ(SPI_ChangeCS(kHandle, 0x24), 0u);
    fake.calls.clear();
    ASSERT_EQ(SPI_ToggleCS(kHandle, 0), 0u);
    ASSERT_EQ(SPI_ToggleCS(kHandle, 1), 0u);
    EXPECT_THAT(fake.writes(), ElementsAre(Bytes{0x80, 0x18, 0x1B}, Bytes{0x80, 0x08, 0x1B}));
}

TEST_F(SpiChipSelect, ToggleFailures) {
    // Unregistered: nothing sent, and a release refused does not wait.
    EXPECT_EQ(SPI_ToggleCS(kHandle, 0), 18u);
    EXPECT_EQ(SPI_ToggleCS(kHandle, 1), 18u);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_THAT(sleeps.waits, IsEmpty());

    // A failed command: the stored state already holds the new level.
    Registered(0x20, 0x080B);
    fake.failNth("UB_Write", 1, UB_IO_ERROR);
    EXPECT_EQ(SPI_ToggleCS(kHandle, 1), static_cast<StatusCode>(UB_IO_ERROR));
    EXPECT_EQ(StoredPinState(), 0x000B);
}

TEST_F(SpiChipSelect, BusyIsTheDataInLineWhileSelected) {
    struct Case {
        uint8_t levels;
        uint8_t busy;
    };
    const Case cases[] = {{0x04, 1}, {0xFF, 1}, {0xFB, 0}, {0x00, 0}};
    for (const Case &c : cases) {
        FakeDriver chip;
        sleeps.waits.clear();
        Registry_Clear();
        Registered(0x20, 0x080B);
        chip.onWrite = [&c](FakeDriver &self, const Bytes &data) {
            if (data == Bytes{0x81, 0x87}) {
                self.input.push_back(c.levels);
            }
        };
        uint8_t state = 0xEE;
        EXPECT_EQ(SPI_IsBusy(kHandle, &state), 0u) << int(c.levels);
        EXPECT_EQ(state, c.busy) << int(c.levels);
        EXPECT_THAT(chip.names(), ElementsAre("UB_Write", "UB_Write", "UB_Read", "UB_Write"));
        EXPECT_THAT(chip.writes(), ElementsAre(Bytes{0x80, 0x00, 0x0B}, Bytes{0x81, 0x87},
                                               Bytes{0x80, 0x08, 0x0B}));
        EXPECT_THAT(chip.calls[2].args, ElementsAre(1u));
        EXPECT_THAT(sleeps.waits, ElementsAre(RecordedSleep{2, 3}));  // only before the release
    }
}

// Failing to sample, or getting no byte back, leaves chip select asserted and the state alone.
TEST_F(SpiChipSelect, FailedSampleLeavesChipSelectAsserted) {
    struct Case {
        const char *what;
        const char *failingEntryPoint;  // null: none, but no byte comes back
        int nth;
        StatusCode expected;
        size_t calls;
    };
    const Case cases[] = {
        {"sample command fails", "UB_Write", 2, UB_IO_ERROR, 2},
        {"read fails", "UB_Read", 1, UB_INSUFFICIENT_RESOURCES, 3},
        {"no byte arrives", nullptr, 0, CHANNEL_OUT_OF_STEP, 3},
    };
    for (const Case &c : cases) {
        FakeDriver chip;
        Registry_Clear();
        Registered(0x20, 0x080B);
        if (c.failingEntryPoint != nullptr) {
            chip.failNth(c.failingEntryPoint, c.nth, static_cast<UbStatus>(c.expected));
            chip.input = {0x04};
        }
        uint8_t state = 0xEE;
        EXPECT_EQ(SPI_IsBusy(kHandle, &state), c.expected) << c.what;
        EXPECT_EQ(state, 0xEE) << c.what;
        EXPECT_EQ(chip.calls.size(), c.calls) << c.what;
        EXPECT_EQ(StoredPinState(), 0x000B) << c.what;  // still asserted
    }
}

TEST_F(SpiChipSelect, BusyWithANullStateIsReported) {
    Registered(0x20, 0x080B);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SPI_IsBusy(kHandle, nullptr), 6u);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                MatchesRegex("spi\\.cpp:[0-9]+:SPI_IsBusy\\(\\): NULL expression encountered\n"));
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_THAT(sleeps.waits, IsEmpty());
}

}  // namespace
