// Bringing a channel into SPI service and out again: the pin state derived from the caller's
// record, what is stored, the pin commands sent, and what each failure leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "spi.h"
#include "state.h"

namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using Bytes = std::vector<uint8_t>;

const DeviceHandle kHandle = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x5A00));

void IgnoreSleep(uint32_t) {}

SpiChannelConfig Config(uint32_t options, uint32_t pinWord, uint32_t clockHz = 1000000) {
    SpiChannelConfig config{};
    config.clockHz = clockHz;
    config.latencyMs = 16;
    config.options = options;
    config.pinWord = pinWord;
    config.pinState = 0xEEEE;  // overwritten by SPI_InitChannel
    return config;
}

bool SameRecord(const SpiChannelConfig &a, const SpiChannelConfig &b) {
    return a.clockHz == b.clockHz && a.latencyMs == b.latencyMs && a.options == b.options &&
           a.pinWord == b.pinWord && a.pinState == b.pinState;
}

// The line number in a null-argument report, or -1 when the output is no such report.
int ReportLine(const std::string &output, const std::string &operation) {
    std::smatch match;
    if (std::regex_match(output, match,
                         std::regex("spi\\.cpp:([0-9]+):" + operation +
                                    "\\(\\): NULL expression encountered\n"))) {
        return std::stoi(match[1]);
    }
    return -1;
}

class SpiSetup : public ::testing::Test {
  protected:
    void SetUp() override {
        Registry_Clear();
        Library_SetSleepHook(IgnoreSleep);
        fake.answerProbes();
    }
    void TearDown() override { ResetLibrary(); }

    // A registered channel whose stored record is `config`, with nothing yet sent.
    void Registered(const SpiChannelConfig &config) {
        ASSERT_EQ(Registry_Add(kHandle), 0u);
        ASSERT_EQ(Registry_Store(kHandle, &config), 0u);
        FakeDriver::MarkInitialised(kHandle);
    }

    SpiChannelConfig *Stored() { return StoredConfig(kHandle); }

    FakeDriver fake;
};

TEST_F(SpiSetup, InitDerivesThePinsFromTheRecordAndDrivesThem) {
    struct Case {
        uint32_t options;
        uint32_t pinWord;
        uint32_t adjustedPinWord;
        uint8_t value;
        uint8_t direction;
    };
    const Case cases[] = {
        {0x20, 0x00000800, 0x0000080B, 0x08, 0x0B},  // mode 0, line 0 released high
        {0x23, 0x00000800, 0x0000090B, 0x09, 0x0B},  // mode 3: the clock idles high
        {0x2B, 0xA5C32000, 0xA5C32123, 0x21, 0x23},  // mode 3, line 2; final bytes untouched
        {0x20, 0x00000000, 0x0000000B, 0x00, 0x0B},
        {0x00, 0xFFFFFFFF, 0xFFFFFEFB, 0xFE, 0xFB},  // data in an input, clock low for mode 0
        {0x01, 0x00000100, 0x0000000B, 0x00, 0x0B},  // mode 1 clears the clock's level
        {0x02, 0x00000000, 0x0000010B, 0x01, 0x0B},  // mode 2 sets it
        {0x30, 0x00000000, 0x00000083, 0x00, 0x83},  // line 4 is the last line, 0x80
    };
    for (const Case &c : cases) {
        FakeDriver chip;
        chip.answerProbes();
        Registry_Clear();
        ASSERT_EQ(Registry_Add(kHandle), 0u);
        SpiChannelConfig config = Config(c.options, c.pinWord);
        EXPECT_EQ(SPI_InitChannel(kHandle, &config), 0u) << c.options;
        EXPECT_EQ(config.pinWord, c.adjustedPinWord) << c.options;
        EXPECT_EQ(config.pinState, (c.value << 8) | c.direction) << c.options;
        ASSERT_FALSE(chip.writes().empty());
        // The pin command comes after the engine is up: it is the last write.
        EXPECT_EQ(chip.writes().back(), (Bytes{0x80, c.value, c.direction})) << c.options;
        ASSERT_NE(Stored(), nullptr);
        EXPECT_TRUE(SameRecord(*Stored(), config)) << c.options;
    }
}

TEST_F(SpiSetup, InitHandsClockAndLatencyToTheEngine) {
    Registered(SpiChannelConfig{});
    SpiChannelConfig config = Config(0x20, 0x0800, 1000000);
    config.latencyMs = 75;
    ASSERT_EQ(SPI_InitChannel(kHandle, &config), 0u);
    const auto writes = fake.writes();
    EXPECT_NE(std::find(writes.begin(), writes.end(), Bytes{0x86, 0x05, 0x00}), writes.end());
    for (const DriverCall &call : fake.calls) {
        if (call.name == "UB_SetLatencyTimer") {
            EXPECT_THAT(call.args, ElementsAre(75u));
        }
    }
}

// The configuration pointer is checked before the handle; nothing is sent either way.
TEST_F(SpiSetup, InitReportsTheFirstNullArgument) {
    SpiChannelConfig config = Config(0x20, 0x0800);
    const SpiChannelConfig before = config;
    testing::internal::CaptureStdout();
    EXPECT_EQ(SPI_InitChannel(nullptr, nullptr), 6u);
    const int bothNull = ReportLine(testing::internal::GetCapturedStdout(), "SPI_InitChannel");
    testing::internal::CaptureStdout();
    EXPECT_EQ(SPI_InitChannel(kHandle, nullptr), 6u);
    const int configNull = ReportLine(testing::internal::GetCapturedStdout(), "SPI_InitChannel");
    testing::internal::CaptureStdout();
    EXPECT_EQ(SPI_InitChannel(nullptr, &config), 6u);
    const int handleNull = ReportLine(testing::internal::GetCapturedStdout(), "SPI_InitChannel");

    EXPECT_NE(configNull, -1);
    EXPECT_NE(handleNull, -1);
    EXPECT_EQ(bothNull, configNull);
    EXPECT_NE(handleNull, configNull);
    EXPECT_TRUE(SameRecord(config, before));
    EXPECT_TRUE(fake.calls.empty());
}

// Chip-select lines 5 to 7 do not exist: 0x08 << 5 is past the low byte, onto the next
// byte's clock bit. Nothing reaches the driver and nothing is stored or adjusted.
TEST_F(SpiSetup, ChipSelectLinesBeyondFourAreRefused) {
    const SpiChannelConfig stored = Config(0x20, 0x0800);
    Registered(stored);
    for (uint32_t line : {5u, 6u, 7u}) {
        const uint32_t options = CFG_CS_ACTIVE_LOW | (line << 2);
        SpiChannelConfig config = Config(options, 0x0800);
        const SpiChannelConfig before = config;
        EXPECT_EQ(SPI_InitChannel(kHandle, &config), 6u) << line;
        EXPECT_TRUE(SameRecord(config, before)) << line;
        EXPECT_EQ(SPI_ChangeCS(kHandle, options), 6u) << line;
    }
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(SameRecord(*Stored(), stored));
}

TEST_F(SpiSetup, FailedEngineStartSendsNoPinsAndStoresNothing) {
    struct Case {
        const char *what;
        uint32_t clockHz;
        const char *failingEntryPoint;  // null: none
        StatusCode expected;
    };
    const Case cases[] = {
        {"clock above 30 MHz", 30000001, nullptr, 6},
        {"device reset fails", 1000000, "UB_ResetDevice", UB_IO_ERROR},
    };
    for (const Case &c : cases) {
        FakeDriver chip;
        chip.answerProbes();
        if (c.failingEntryPoint != nullptr) {
            chip.failNth(c.failingEntryPoint, 1, c.expected);
        }
        Registry_Clear();
        Registered(SpiChannelConfig{});
        SpiChannelConfig config = Config(0x20, 0x0800, c.clockHz);
        EXPECT_EQ(SPI_InitChannel(kHandle, &config), c.expected) << c.what;
        // The caller's record is adjusted whatever the outcome.
        EXPECT_EQ(config.pinWord, 0x080Bu) << c.what;
        EXPECT_EQ(config.pinState, 0x080Bu) << c.what;
        EXPECT_TRUE(chip.writes().empty()) << c.what;
        EXPECT_TRUE(SameRecord(*Stored(), SpiChannelConfig{})) << c.what;
    }
}

// An initialisation that failed once it reset the chip leaves the channel not initialised, so
// calls are refused and a close drives no pins; one refused before the chip keeps it as it was.
TEST_F(SpiSetup, FailedInitLeavesTheChannelNotInitialisedOnceTheChipWasReset) {
    struct Case {
        const char *what;
        uint32_t clockHz;
        const char *failingEntryPoint;  // null: none
        int nth;
        StatusCode expected;
        StatusCode after;  // SPI_ToggleCS then
    };
    const Case cases[] = {
        {"clock 0", 0, nullptr, 0, 6, 0},
        {"device type", 1000000, "UB_GetDeviceInfo", 1, UB_IO_ERROR, 0},
        {"device reset", 1000000, "UB_ResetDevice", 1, UB_IO_ERROR, CHANNEL_NOT_INITIALISED},
        {"pin command", 1000000, "UB_Write", 7, UB_IO_ERROR, CHANNEL_NOT_INITIALISED},
    };
    for (const Case &c : cases) {
        FakeDriver chip;
        chip.answerProbes();
        Registry_Clear();
        Registered(Config(0x20, 0x0800));
        if (c.failingEntryPoint != nullptr) {
            chip.failNth(c.failingEntryPoint, c.nth, UB_IO_ERROR);
        }
        SpiChannelConfig config = Config(0x20, 0x0800, c.clockHz);
        EXPECT_EQ(SPI_InitChannel(kHandle, &config), c.expected) << c.what;
        EXPECT_EQ(SPI_ToggleCS(kHandle, 1), c.after) << c.what;
        chip.calls.clear();
        EXPECT_EQ(SPI_CloseChannel(kHandle), 0u) << c.what;
        EXPECT_EQ(chip.count("UB_Write"), c.after == 0 ? 1 : 0) << c.what;
    }
}

TEST_F(SpiSetup, FailedPinCommandLeavesTheRegistryAlone) {
    Registered(SpiChannelConfig{});
    SpiChannelConfig config = Config(0x20, 0x0800);
    ASSERT_EQ(SPI_InitChannel(kHandle, &config), 0u);
    const int pinWrite = static_cast<int>(fake.writes().size());

    FakeDriver chip;
    chip.answerProbes();
    chip.failNth("UB_Write", pinWrite, UB_IO_ERROR);
    Registry_Clear();
    Registered(SpiChannelConfig{});
    config = Config(0x20, 0x0800);
    EXPECT_EQ(SPI_InitChannel(kHandle, &config), static_cast<StatusCode>(UB_IO_ERROR));
    EXPECT_EQ(chip.calls.back().data, (Bytes{0x80, 0x08, 0x0B}));
    EXPECT_TRUE(SameRecord(*Stored(), SpiChannelConfig{}));
}

// An unregistered handle is refused before anything reaches the driver or the caller's record.
TEST_F(SpiSetup, InitOfAnUnregisteredHandleGivesEighteenAndTouchesNothing) {
    SpiChannelConfig config = Config(0x20, 0x0800);
    const SpiChannelConfig before = config;
    EXPECT_EQ(SPI_InitChannel(kHandle, &config), 18u);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(SameRecord(config, before));
    EXPECT_EQ(Stored(), nullptr);
}

TEST_F(SpiSetup, CloseDrivesTheFinalStateClosesAndForgets) {
    Registered(Config(0x2B, 0xA5C32123));
    EXPECT_EQ(SPI_CloseChannel(kHandle), 0u);
    EXPECT_THAT(fake.names(), ElementsAre("UB_Write", "UB_Close"));
    EXPECT_THAT(fake.writes(), ElementsAre(Bytes{0x80, 0xA5, 0xC3}));
    EXPECT_EQ(fake.calls[1].handle, kHandle);
    EXPECT_EQ(Stored(), nullptr);

    fake.calls.clear();
    EXPECT_EQ(SPI_CloseChannel(kHandle), 18u);  // closed twice
    EXPECT_TRUE(fake.calls.empty());
}

// Out of step, a channel still closes. Its final pins are driven unless a write left a command
// unfinished in the chip, which would clock the pin command out to the device as data.
TEST_F(SpiSetup, CloseOutOfStepDrivesTheFinalStateUnlessACommandWasCut) {
    struct Case {
        const char *what;
        uint32_t taken;  // of the assert's three bytes
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"nothing taken", 0, {"UB_Write", "UB_Close"}},
        {"assert cut", 2, {"UB_Close"}},
    };
    for (const Case &c : cases) {
        FakeDriver chip;
        chip.writeTaken[1] = c.taken;
        Registry_Clear();
        Registered(Config(0x2B, 0xA5C32123));
        EXPECT_EQ(SPI_ToggleCS(kHandle, 1), CHANNEL_OUT_OF_STEP) << c.what;
        chip.calls.clear();
        EXPECT_EQ(SPI_CloseChannel(kHandle), 0u) << c.what;
        EXPECT_EQ(chip.names(), c.calls) << c.what;
        if (c.calls.size() == 2) {
            EXPECT_EQ(chip.writes()[0], (Bytes{0x80, 0xA5, 0xC3})) << c.what;
        }
        EXPECT_EQ(Stored(), nullptr) << c.what;
    }
}

// A channel opened again after its close gets an entry of its own, perhaps in the memory the
// closed one's took: it starts uninitialised, with nothing of the earlier mode, chip-select line
// or pins, so its close drives no final state.
TEST_F(SpiSetup, ReopenedChannelStartsWithNothingOfTheClosedOne) {
    fake.devices = {FakeDriver::Node(UB_DEVICE_DUAL_HIGH_SPEED, 1)};
    DeviceHandle handle = nullptr;
    ASSERT_EQ(SPI_OpenChannel(0, &handle), 0u);
    SpiChannelConfig config = Config(0x2B, 0xA5C32000);
    ASSERT_EQ(SPI_InitChannel(handle, &config), 0u);
    ASSERT_EQ(SPI_CloseChannel(handle), 0u);

    ASSERT_EQ(SPI_OpenChannel(0, &handle), 0u);
    ASSERT_EQ(handle, kHandle);
    ASSERT_NE(Stored(), nullptr);
    EXPECT_TRUE(SameRecord(*Stored(), SpiChannelConfig{}));
    fake.calls.clear();
    uint32_t clockHz = 0;
    EXPECT_EQ(SPI_GetClock(handle, &clockHz, nullptr), CHANNEL_NOT_INITIALISED);
    EXPECT_EQ(SPI_ToggleCS(handle, 1), CHANNEL_NOT_INITIALISED);
    EXPECT_EQ(SPI_CloseChannel(handle), 0u);
    EXPECT_THAT(fake.names(), ElementsAre("UB_Close"));
}

TEST_F(SpiSetup, FailedCloseKeepsTheChannelForARetry) {
    struct Case {
        const char *failingEntryPoint;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"UB_Write", {"UB_Write"}},
        {"UB_Close", {"UB_Write", "UB_Close"}},
    };
    for (const Case &c : cases) {
        FakeDriver chip;
        chip.failNth(c.failingEntryPoint, 1, UB_IO_ERROR);
        Registry_Clear();
        Registered(Config(0x2B, 0xA5C32123));
        EXPECT_EQ(SPI_CloseChannel(kHandle), static_cast<StatusCode>(UB_IO_ERROR))
            << c.failingEntryPoint;
        EXPECT_EQ(chip.names(), c.calls) << c.failingEntryPoint;
        EXPECT_NE(Stored(), nullptr) << c.failingEntryPoint;

        chip.calls.clear();
        EXPECT_EQ(SPI_CloseChannel(kHandle), 0u) << c.failingEntryPoint;
        EXPECT_THAT(chip.names(), ElementsAre("UB_Write", "UB_Close")) << c.failingEntryPoint;
        EXPECT_EQ(Stored(), nullptr) << c.failingEntryPoint;
    }
}

TEST_F(SpiSetup, ChangeKeepsTheOldLineAndSetsTheNewMode) {
    struct Case {
        const char *what;
        uint32_t options;
        uint8_t value;
        uint8_t direction;
    };
    const Case cases[] = {
        // Line 4 joins line 3 as an output, at the level its value bit held: low.
        {"line 0 to line 1", 0x24, 0x08, 0x1B},
        {"mode 0 to mode 2", 0x22, 0x09, 0x0B},
        {"mode 0 to mode 1, line 4 active high", 0x11, 0x08, 0x8B},
    };
    for (const Case &c : cases) {
        FakeDriver chip;
        Registry_Clear();
        Registered(Config(0x20, 0x0800));
        Stored()->pinState = 0x080B;
        EXPECT_EQ(SPI_ChangeCS(kHandle, c.options), 0u) << c.what;
        EXPECT_THAT(chip.writes(), ElementsAre(Bytes{0x80, c.value, c.direction})) << c.what;
        EXPECT_EQ(Stored()->options, c.options) << c.what;
        EXPECT_EQ(Stored()->pinState, (c.value << 8) | c.direction) << c.what;
        EXPECT_EQ(Stored()->pinWord, 0x0800u) << c.what;
    }
}

// A handle registered twice: the change is made in the entry lookups find and stored into
// every entry of the handle.
TEST_F(SpiSetup, ChangeReachesEveryEntryOfTheHandle) {
    ASSERT_EQ(Registry_Add(kHandle), 0u);
    SpiChannelConfig *earlier = Stored();
    Registered(Config(0x20, 0x0800));
    ASSERT_NE(Stored(), earlier);
    Stored()->pinState = 0x080B;
    EXPECT_EQ(SPI_ChangeCS(kHandle, 0x24), 0u);
    EXPECT_EQ(earlier->options, 0x24u);
    EXPECT_EQ(earlier->pinState, 0x081Bu);
}

TEST_F(SpiSetup, ChangeFailures) {
    // Unregistered: nothing sent.
    EXPECT_EQ(SPI_ChangeCS(kHandle, 0x24), 18u);
    EXPECT_TRUE(fake.calls.empty());

    // A failed pin command: the stored record already holds the new state.
    Registered(Config(0x20, 0x0800));
    Stored()->pinState = 0x080B;
    fake.failNth("UB_Write", 1, UB_IO_ERROR);
    EXPECT_EQ(SPI_ChangeCS(kHandle, 0x24), static_cast<StatusCode>(UB_IO_ERROR));
    EXPECT_EQ(Stored()->options, 0x24u);
    EXPECT_EQ(Stored()->pinState, 0x081Bu);
}

TEST_F(SpiSetup, NullHandlesAreReported) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(SPI_CloseChannel(nullptr), 6u);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                MatchesRegex("spi\\.cpp:[0-9]+:SPI_CloseChannel\\(\\): NULL expression "
                             "encountered\n"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(SPI_ChangeCS(nullptr, 0x20), 6u);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                MatchesRegex("spi\\.cpp:[0-9]+:SPI_ChangeCS\\(\\): NULL expression "
                             "encountered\n"));
    EXPECT_TRUE(fake.calls.empty());
}

}  // namespace
