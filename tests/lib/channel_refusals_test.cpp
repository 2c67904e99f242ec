// What every operation on a channel does before it reaches the chip: a null handle is reported
// and refused with 6, a handle never opened or already closed with 18, a channel not yet
// initialised with 260 and one out of step with 259 until SPI_InitChannel; none of them reaches
// the driver or waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "spi.h"
#include "state.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

struct Operation {
    const char *name;
    std::function<StatusCode(DeviceHandle)> call;
};

// Every exported operation that takes a channel, with arguments that pass its other checks.
std::vector<Operation> ChannelOperations() {
    static uint8_t buffer[4];
    static uint32_t count;
    static uint32_t clockHz;
    static SpiChannelConfig config;
    static const SpiSegment segment{nullptr, buffer, 4, XFER_CS_ASSERT | XFER_CS_RELEASE, 0};
    config = SpiChannelConfig{};
    config.clockHz = 1000000;
    config.options = CFG_CS_ACTIVE_LOW;
    return {
        {"SPI_InitChannel", [](DeviceHandle h) { return SPI_InitChannel(h, &config); }},
        {"SPI_CloseChannel", [](DeviceHandle h) { return SPI_CloseChannel(h); }},
        {"SPI_ChangeCS", [](DeviceHandle h) { return SPI_ChangeCS(h, CFG_CS_ACTIVE_LOW); }},
        {"SPI_ToggleCS", [](DeviceHandle h) { return SPI_ToggleCS(h, 1); }},
        {"SPI_ToggleCS", [](DeviceHandle h) { return SPI_ToggleCS(h, 0); }},
        {"SPI_IsBusy", [](DeviceHandle h) { return SPI_IsBusy(h, buffer); }},
        {"SPI_Read", [](DeviceHandle h) { return SPI_Read(h, buffer, 4, &count, 6); }},
        {"SPI_Read", [](DeviceHandle h) { return SPI_Read(h, buffer, 0, &count, XFER_BITS); }},
        {"SPI_Write", [](DeviceHandle h) { return SPI_Write(h, buffer, 0, &count, 0); }},
        {"SPI_ReadWrite",
         [](DeviceHandle h) { return SPI_ReadWrite(h, buffer, buffer, 9, &count, 7); }},
        {"SPI_Transfer",
         [](DeviceHandle h) { return SPI_Transfer(h, &segment, 1, nullptr, nullptr); }},
        {"SPI_GetClock", [](DeviceHandle h) { return SPI_GetClock(h, &clockHz, nullptr); }},
        {"GPIO_Write", [](DeviceHandle h) { return GPIO_Write(h, 0xFF, 0x00); }},
        {"GPIO_Read", [](DeviceHandle h) { return GPIO_Read(h, buffer); }},
    };
}

class ChannelRefusals : public ::testing::Test {
  protected:
    void SetUp() override {
        Registry_Clear();
        fake.devices = {FakeDriver::Node(UB_DEVICE_DUAL_HIGH_SPEED, 1)};
        fake.answerProbes();
    }
    void TearDown() override { ResetLibrary(); }

    FakeDriver fake;
    SleepRecorder sleeps;
};

TEST_F(ChannelRefusals, NullHandleIsReportedAndRefusedWithSix) {
    for (const Operation &op : ChannelOperations()) {
        testing::internal::CaptureStdout();
        const StatusCode status = op.call(nullptr);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 6u) << op.name;
        EXPECT_THAT(output, MatchesRegex(std::string("[a-z]+\\.cpp:[0-9]+:") + op.name +
                                         "\\(\\): NULL expression encountered\n"));
    }
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_THAT(sleeps.waits, IsEmpty());
}

TEST_F(ChannelRefusals, HandleNeverOpenedOrClosedIsRefusedWithEighteen) {
    DeviceHandle closed = nullptr;
    ASSERT_EQ(SPI_OpenChannel(0, &closed), 0u);
    SpiChannelConfig config{};
    config.clockHz = 1000000;
    ASSERT_EQ(SPI_InitChannel(closed, &config), 0u);
    ASSERT_EQ(SPI_CloseChannel(closed), 0u);
    const DeviceHandle neverOpened = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x7700));
    fake.calls.clear();
    sleeps.waits.clear();
    for (DeviceHandle handle : {neverOpened, closed}) {
        for (const Operation &op : ChannelOperations()) {
            testing::internal::CaptureStdout();
            const StatusCode status = op.call(handle);
            const std::string output = testing::internal::GetCapturedStdout();
            EXPECT_EQ(status, 18u) << op.name << " on " << handle;
            EXPECT_EQ(output, "") << op.name;
        }
    }
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_THAT(sleeps.waits, IsEmpty());
}

bool InitOrClose(const Operation &op) {
    return std::string(op.name) == "SPI_InitChannel" || std::string(op.name) == "SPI_CloseChannel";
}

// Open but not initialised, the chip is still a serial port: bytes would go out of it as
// serial data and a read would wait for answers that never come. Only initialising and closing
// are let through, and a close has no final state to drive yet.
TEST_F(ChannelRefusals, ChannelNotInitialisedRefusesAllButInitAndClose) {
    DeviceHandle handle = nullptr;
    ASSERT_EQ(SPI_OpenChannel(0, &handle), 0u);
    fake.calls.clear();
    for (const Operation &op : ChannelOperations()) {
        if (!InitOrClose(op)) {
            EXPECT_EQ(op.call(handle), CHANNEL_NOT_INITIALISED) << op.name;
        }
    }
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_THAT(sleeps.waits, IsEmpty());
    EXPECT_EQ(SPI_CloseChannel(handle), 0u);
    EXPECT_THAT(fake.names(), ElementsAre("UB_Close"));
}

// Once answers went astray, every call but SPI_InitChannel and SPI_CloseChannel is refused
// untouched, so none is handed bytes that belong to an earlier one; SPI_InitChannel brings the
// channel back.
TEST_F(ChannelRefusals, ChannelOutOfStepRefusesAllButInitAndCloseUntilInit) {
    DeviceHandle handle = nullptr;
    ASSERT_EQ(SPI_OpenChannel(0, &handle), 0u);
    SpiChannelConfig config{};
    config.clockHz = 1000000;
    config.options = CFG_CS_ACTIVE_LOW;
    config.pinWord = 0x0800;
    ASSERT_EQ(SPI_InitChannel(handle, &config), 0u);
    uint8_t byte = 0;
    uint32_t count = 99;
    ASSERT_EQ(SPI_Read(handle, &byte, 1, &count, 0), CHANNEL_OUT_OF_STEP);  // nothing answers
    EXPECT_EQ(count, 0u);
    fake.input = {0x42};  // the answer, late
    fake.calls.clear();
    sleeps.waits.clear();
    for (const Operation &op : ChannelOperations()) {
        if (std::string(op.name) != "SPI_InitChannel" &&
            std::string(op.name) != "SPI_CloseChannel") {
            EXPECT_EQ(op.call(handle), CHANNEL_OUT_OF_STEP) << op.name;
        }
    }
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_THAT(sleeps.waits, IsEmpty());

    // Initialisation drops the late answer with the rest of what was in flight.
    ASSERT_EQ(SPI_InitChannel(handle, &config), 0u);
    EXPECT_TRUE(fake.input.empty());
    fake.input = {0x24};
    ASSERT_EQ(SPI_Read(handle, &byte, 1, &count, 0), 0u);
    EXPECT_EQ(byte, 0x24);
    EXPECT_EQ(SPI_CloseChannel(handle), 0u);
}

}  // namespace
