// Finding a channel by its serial number or description: exact matches against the driver's
// fixed-size fields, engine channels only, and the statuses for none, several and a driver that
// fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fake_driver.h"
#include "spi.h"

namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr uint32_t kUntouched = 0xC0FFEE;

// A record whose texts fill their fields to the last byte, with no NUL after them.
UbDeviceInfoNode FullTextNode() {
    UbDeviceInfoNode node = FakeDriver::Node(UB_DEVICE_SINGLE_HIGH_SPEED, 0);
    std::memset(node.serialNumber, 'S', sizeof node.serialNumber);
    std::memset(node.description, 'D', sizeof node.description);
    return node;
}

class ChannelFind : public ::testing::Test {
  protected:
    void SetUp() override {
        // Channels 0 to 4 are devices 1, 2, 3, 5 and 6. The UART chip shares the dual chip's
        // description and the quad chip's third interface (a plain serial port) has a serial
        // number of its own: neither is a channel, so neither may match.
        fake.devices = {
            FakeDriver::Node(UB_DEVICE_SINGLE_UART, 0x11, "U1", "Bridge"),
            FakeDriver::Node(UB_DEVICE_DUAL_HIGH_SPEED, 0x21, "A1", "Bridge"),
            FakeDriver::Node(UB_DEVICE_DUAL_HIGH_SPEED, 0x22, "A2", "Bridge"),
            FakeDriver::Node(UB_DEVICE_QUAD_HIGH_SPEED, 0x31, "Q1", "Quad"),
            FakeDriver::Node(UB_DEVICE_QUAD_HIGH_SPEED, 0x33, "Q3", "Quad Serial"),
            FullTextNode(),
            FakeDriver::Node(UB_DEVICE_DUAL_FULL_SPEED, 0x41, "A1x", ""),
        };
    }
    void TearDown() override { ResetLibrary(); }

    FakeDriver fake;
};

TEST_F(ChannelFind, MatchesWholeTextsOfEngineChannelsOnly) {
    const std::string fullSerial(16, 'S');
    const std::string fullDescription(64, 'D');
    const std::string longSerial = fullSerial + "S";
    const std::string shortSerial = fullSerial.substr(1);
    const std::string longDescription = fullDescription + "D";
    struct Case {
        const char *serial;
        const char *description;
        StatusCode status;
        uint32_t index;  // on success
    };
    const Case cases[] = {
        {"A1", nullptr, 0, 0},
        {"A2", nullptr, 0, 1},
        {nullptr, "Quad", 0, 2},
        {"A1x", nullptr, 0, 4},
        {nullptr, "", 0, 4},  // the empty text matches the one empty field
        {"A2", "Bridge", 0, 1},
        {fullSerial.c_str(), nullptr, 0, 3},
        {nullptr, fullDescription.c_str(), 0, 3},
        {fullSerial.c_str(), fullDescription.c_str(), 0, 3},
        {nullptr, "Bridge", CHANNEL_AMBIGUOUS, 0},  // two channels; the UART chip is none
        {"U1", nullptr, CHANNEL_NOT_FOUND, 0},      // no serial engine
        {"Q3", nullptr, CHANNEL_NOT_FOUND, 0},      // the quad chip's serial port
        {nullptr, "Quad Serial", CHANNEL_NOT_FOUND, 0},
        {"A2", "Quad", CHANNEL_NOT_FOUND, 0},  // each text of another channel
        {"a1", nullptr, CHANNEL_NOT_FOUND, 0},
        {"A", nullptr, CHANNEL_NOT_FOUND, 0},  // a prefix of two serial numbers
        {"A1 ", nullptr, CHANNEL_NOT_FOUND, 0},
        {"", nullptr, CHANNEL_NOT_FOUND, 0},
        {nullptr, "Qua", CHANNEL_NOT_FOUND, 0},
        {longSerial.c_str(), nullptr, CHANNEL_NOT_FOUND, 0},  // longer than the field
        {shortSerial.c_str(), nullptr, CHANNEL_NOT_FOUND, 0},
        {nullptr, longDescription.c_str(), CHANNEL_NOT_FOUND, 0},
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.serial ? c.serial : "(null)") + " / " +
                                 (c.description ? c.description : "(null)");
        fake.calls.clear();
        uint32_t index = kUntouched;
        EXPECT_EQ(SPI_FindChannel(c.serial, c.description, &index), c.status) << what;
        EXPECT_EQ(index, c.status == 0 ? c.index : kUntouched) << what;
        // One enumeration, and nothing opened.
        EXPECT_THAT(fake.names(), ElementsAre("UB_CreateDeviceInfoList", "UB_GetDeviceInfoList"))
            << what;
    }
}

// The index found is the one SPI_GetChannelInfo and SPI_OpenChannel take for that record.
TEST_F(ChannelFind, IndexNamesTheRecordFound) {
    for (const char *serial : {"A1", "A2", "Q1", "A1x"}) {
        uint32_t index = kUntouched;
        ASSERT_EQ(SPI_FindChannel(serial, nullptr, &index), 0u) << serial;
        DeviceInfoNode info{};
        ASSERT_EQ(SPI_GetChannelInfo(index, &info), 0u) << serial;
        EXPECT_STREQ(info.serialNumber, serial);
    }
}

TEST_F(ChannelFind, RefusesMissingArgumentsBeforeTheDriver) {
    uint32_t index = kUntouched;
    testing::internal::CaptureStdout();
    EXPECT_EQ(SPI_FindChannel("A1", nullptr, nullptr), 6u);
    EXPECT_EQ(SPI_FindChannel(nullptr, nullptr, &index), 6u);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                MatchesRegex("discovery\\.cpp:[0-9]+:SPI_FindChannel\\(\\): NULL expression "
                             "encountered\n"
                             "discovery\\.cpp:[0-9]+:SPI_FindChannel\\(\\): NULL expression "
                             "encountered\n"));
    EXPECT_EQ(index, kUntouched);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(ChannelFind, HandsBackTheDriversFailureAndAnEmptyList) {
    struct Case {
        const char *failingEntryPoint;  // null: no devices at all
        StatusCode status;
    };
    const Case cases[] = {
        {"UB_CreateDeviceInfoList", UB_DEVICE_LIST_NOT_READY},
        {"UB_GetDeviceInfoList", UB_IO_ERROR},
        {nullptr, CHANNEL_NOT_FOUND},
    };
    for (const Case &c : cases) {
        FakeDriver local;
        if (c.failingEntryPoint != nullptr) {
            local.devices = fake.devices;
            local.failNth(c.failingEntryPoint, 1, c.status);
        }
        uint32_t index = kUntouched;
        EXPECT_EQ(SPI_FindChannel("A1", nullptr, &index), c.status);
        EXPECT_EQ(index, kUntouched);
        EXPECT_EQ(local.count("UB_Open"), 0);
    }
}

// A driver that reports more records than it was given room for must not make the search read
// past the list (the sanitizer build catches any such read).
TEST_F(ChannelFind, LargerCountWrittenBackStaysWithinTheList) {
    fake.listCountWrittenBack = 1000;
    uint32_t index = kUntouched;
    EXPECT_EQ(SPI_FindChannel("A1x", nullptr, &index), 0u);
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(SPI_FindChannel("none", nullptr, &index), CHANNEL_NOT_FOUND);
}

}  // namespace
