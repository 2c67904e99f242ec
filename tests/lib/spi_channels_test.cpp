// Counting, describing and opening channels through the exported SPI interface: null
// arguments, the zero-based index, and what reaches the registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "fake_driver.h"
#include "spi.h"

namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class SpiChannels : public ::testing::Test {
  protected:
    void SetUp() override {
        Registry_Clear();
        // A chip without an engine ahead of a dual high-speed chip and a quad one: the
        // exported index, the engine's index and the driver's device index all differ.
        fake.devices = {
            FakeDriver::Node(UB_DEVICE_SINGLE_UART, 0x11, "U1", "Single"),
            FakeDriver::Node(UB_DEVICE_DUAL_HIGH_SPEED, 0x21, "D1A", "Dual A"),
            FakeDriver::Node(UB_DEVICE_DUAL_HIGH_SPEED, 0x22, "D1B", "Dual B"),
            FakeDriver::Node(UB_DEVICE_QUAD_HIGH_SPEED, 0x31, "Q1A", "Quad A"),
            FakeDriver::Node(UB_DEVICE_QUAD_HIGH_SPEED, 0x32, "Q1B", "Quad B"),
            FakeDriver::Node(UB_DEVICE_QUAD_HIGH_SPEED, 0x33, "Q1C", "Quad C"),
            FakeDriver::Node(UB_DEVICE_QUAD_HIGH_SPEED, 0x34, "Q1D", "Quad D"),
        };
    }
    void TearDown() override { ResetLibrary(); }

    bool Registered(DeviceHandle handle) { return StoredConfig(handle) != nullptr; }

    FakeDriver fake;
};

// A null out-parameter is reported on standard output, naming the operation, and refused
// with 6 before anything reaches the driver, whatever the index.
TEST_F(SpiChannels, NullOutParameterIsReportedAndRefused) {
    struct Case {
        const char *operation;
        std::function<StatusCode()> call;
    };
    const Case cases[] = {
        {"SPI_GetNumChannels", [] { return SPI_GetNumChannels(nullptr); }},
        {"SPI_GetChannelInfo", [] { return SPI_GetChannelInfo(0, nullptr); }},
        {"SPI_GetChannelInfo", [] { return SPI_GetChannelInfo(0xFFFFFFFF, nullptr); }},
        {"SPI_OpenChannel", [] { return SPI_OpenChannel(0, nullptr); }},
        {"SPI_OpenChannel", [] { return SPI_OpenChannel(99, nullptr); }},
        {"SPI_GetChannelTraits", [] { return SPI_GetChannelTraits(0, nullptr); }},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(), 6u) << c.operation;
        EXPECT_THAT(testing::internal::GetCapturedStdout(),
                    MatchesRegex(std::string("discovery\\.cpp:[0-9]+:") + c.operation +
                                 "\\(\\): NULL expression encountered\n"));
    }
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(SpiChannels, CountsTheEngineChannels) {
    uint32_t count = 99;
    EXPECT_EQ(SPI_GetNumChannels(&count), 0u);
    EXPECT_EQ(count, 4u);

    fake.failNth("UB_CreateDeviceInfoList", 2, UB_DEVICE_NOT_FOUND);
    EXPECT_EQ(SPI_GetNumChannels(&count), static_cast<StatusCode>(UB_DEVICE_NOT_FOUND));
}

TEST_F(SpiChannels, ChannelInfoIsTheRecordOfTheNextEngineIndex) {
    fake.devices[2].flags = UB_FLAG_HIGH_SPEED | UB_FLAG_OPENED;
    fake.devices[2].id = 0x0A5B1234;
    fake.devices[2].deviceHandle = reinterpret_cast<UbHandle>(static_cast<uintptr_t>(0xBEEF));
    DeviceInfoNode info;
    std::memset(&info, 0xCC, sizeof info);
    EXPECT_EQ(SPI_GetChannelInfo(1, &info), 0u);
    EXPECT_EQ(std::memcmp(&info, &fake.devices[2], sizeof info), 0);  // byte for byte

    EXPECT_EQ(SPI_GetChannelInfo(3, &info), 0u);
    EXPECT_STREQ(info.serialNumber, "Q1B");
}

TEST_F(SpiChannels, IndexNamingNoChannelGivesOneAndLeavesTheRecord) {
    // 4 passes the engine's device-count guard and finds no fifth channel; 6 fails the guard;
    // the largest index wraps to the engine's 0, which names nothing.
    for (uint32_t index : {4u, 6u, 7u, 0xFFFFFFFFu}) {
        DeviceInfoNode info;
        std::memset(&info, 0xCC, sizeof info);
        DeviceInfoNode before = info;
        EXPECT_EQ(SPI_GetChannelInfo(index, &info), 1u) << index;
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << index;
    }
}

TEST_F(SpiChannels, OpenRegistersTheHandleOfTheChosenDevice) {
    DeviceHandle handle = nullptr;
    EXPECT_EQ(SPI_OpenChannel(0, &handle), 0u);
    EXPECT_EQ(handle, fake.openHandle);
    EXPECT_TRUE(Registered(handle));
    ASSERT_EQ(fake.count("UB_Open"), 1);
    EXPECT_THAT(fake.calls.back().args, ElementsAre(1u));  // behind the chip without an engine

    fake.calls.clear();
    fake.openHandle = reinterpret_cast<UbHandle>(static_cast<uintptr_t>(0x5A01));
    EXPECT_EQ(SPI_OpenChannel(2, &handle), 0u);
    EXPECT_THAT(fake.calls.back().args, ElementsAre(3u));
    EXPECT_TRUE(Registered(handle));
    EXPECT_TRUE(Registered(reinterpret_cast<UbHandle>(static_cast<uintptr_t>(0x5A00))));
}

TEST_F(SpiChannels, FailedOpenRegistersNothing) {
    struct Case {
        uint32_t index;
        const char *failingEntryPoint;  // null: none
        StatusCode expected;
    };
    const Case cases[] = {
        {0, "UB_Open", UB_IO_ERROR},
        {0, "UB_CreateDeviceInfoList", UB_DEVICE_NOT_FOUND},
        {0, "UB_GetDeviceInfoList", UB_OTHER_ERROR},
        {4, nullptr, 1},  // no fifth channel
        {0xFFFFFFFF, nullptr, 1},
    };
    for (const Case &c : cases) {
        FakeDriver local;
        local.devices = fake.devices;
        if (c.failingEntryPoint != nullptr) {
            local.failNth(c.failingEntryPoint, 1, c.expected);
        }
        DeviceHandle handle = nullptr;
        EXPECT_EQ(SPI_OpenChannel(c.index, &handle), c.expected) << c.index;
        EXPECT_EQ(handle, nullptr) << c.index;
        EXPECT_FALSE(Registered(local.openHandle)) << c.index;
    }
}

}  // namespace

// A channel's traits come from its chip's row: the clocks SPI_InitChannel can program at the
// ends of its range, and the high lines. Nothing is opened; a failure writes nothing.
TEST(SpiChannelTraits, AreThoseOfTheChannelsChip) {
    struct Case {
        uint32_t type;
        uint32_t locationId;
        uint32_t fastestHz;
        uint8_t highLines;
    };
    const Case cases[] = {
        {UB_DEVICE_DUAL_FULL_SPEED, 0x41, 6000000, 0x0F},
        {UB_DEVICE_DUAL_HIGH_SPEED, 0x22, 30000000, 0xFF},
        {UB_DEVICE_QUAD_HIGH_SPEED, 0x31, 30000000, 0x00},
        {UB_DEVICE_SINGLE_HIGH_SPEED, 0x10, 30000000, 0xFF},
    };
    for (const Case &c : cases) {
        FakeDriver fake;
        fake.devices = {FakeDriver::Node(UB_DEVICE_SINGLE_UART, 0x11),
                        FakeDriver::Node(c.type, c.locationId)};
        SpiChannelTraits traits{};
        ASSERT_EQ(SPI_GetChannelTraits(0, &traits), 0u) << c.type;
        EXPECT_EQ(traits.deviceType, c.type);
        EXPECT_EQ(traits.fastestClockHz, c.fastestHz) << c.type;
        EXPECT_EQ(traits.slowestClockHz, 91u) << c.type;  // 6 MHz / 65536, rounded down
        EXPECT_EQ(traits.highLines, c.highLines) << c.type;
        EXPECT_EQ(fake.count("UB_Open"), 0);

        SpiChannelTraits untouched;
        std::memset(&untouched, 0xCC, sizeof untouched);
        SpiChannelTraits after = untouched;
        EXPECT_EQ(SPI_GetChannelTraits(1, &after), 1u);
        fake.failNth("UB_GetDeviceInfoList", 3, UB_IO_ERROR);
        EXPECT_EQ(SPI_GetChannelTraits(0, &after), static_cast<StatusCode>(UB_IO_ERROR));
        EXPECT_EQ(std::memcmp(&after, &untouched, sizeof after), 0);
    }
}
