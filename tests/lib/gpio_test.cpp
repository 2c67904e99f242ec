// Raw access to the high GPIO byte: the frames sent, the sampled byte, and what a failing or
// silent driver hands back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_driver.h"
#include "spibridge.h"
#include "state.h"

namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using Bytes = std::vector<uint8_t>;

const DeviceHandle kHandle = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x6B00));

class Gpio : public ::testing::Test {
  protected:
    void SetUp() override {
        Registry_Clear();
        ASSERT_EQ(Registry_Add(kHandle), 0u);
        FakeDriver::MarkInitialised(kHandle);
    }
    void TearDown() override { ResetLibrary(); }

    FakeDriver fake;

    // The chip answers a high-byte sample with `levels`.
    void AnswerSampleWith(uint8_t levels) {
        fake.onWrite = [levels](FakeDriver &chip, const Bytes &data) {
            if (data == Bytes{0x83, 0x87}) {
                chip.input.push_back(levels);
            }
        };
    }
};

TEST_F(Gpio, WriteSendsValueBeforeDirection) {
    EXPECT_EQ(GPIO_Write(kHandle, 0xFF, 0x0F), 0u);
    EXPECT_THAT(fake.writes(), ElementsAre(Bytes{0x82, 0x0F, 0xFF}));
    EXPECT_THAT(fake.names(), ElementsAre("UB_Write"));
    EXPECT_EQ(fake.calls[0].handle, kHandle);
}

TEST_F(Gpio, WriteHandsBackTheDriversStatus) {
    fake.failNth("UB_Write", 1, UB_INVALID_HANDLE);
    EXPECT_EQ(GPIO_Write(kHandle, 0x00, 0x00), UB_INVALID_HANDLE);
}

TEST_F(Gpio, ReadSamplesTheHighByte) {
    AnswerSampleWith(0x5A);
    uint8_t value = 0;
    EXPECT_EQ(GPIO_Read(kHandle, &value), 0u);
    EXPECT_EQ(value, 0x5A);
    EXPECT_THAT(fake.writes(), ElementsAre(Bytes{0x83, 0x87}));
    EXPECT_THAT(fake.names(), ElementsAre("UB_Write", "UB_Read"));
    EXPECT_EQ(fake.calls[1].args, std::vector<uint32_t>{1});
    EXPECT_EQ(fake.calls[1].handle, kHandle);
}

// No byte within the read timeout: the sample may still come, and must not pass for the answer
// to the next call.
TEST_F(Gpio, ReadWithNoByteStoresZeroAndLeavesTheChannelOutOfStep) {
    uint8_t value = 0xEE;
    EXPECT_EQ(GPIO_Read(kHandle, &value), CHANNEL_OUT_OF_STEP);
    EXPECT_EQ(value, 0);
    fake.input = {0x5A};  // the late sample
    fake.calls.clear();
    value = 0xEE;
    EXPECT_EQ(GPIO_Read(kHandle, &value), CHANNEL_OUT_OF_STEP);
    EXPECT_EQ(value, 0xEE);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Gpio, ReadFailuresLeaveTheValueAlone) {
    struct {
        const char *entryPoint;
        UbStatus status;
        std::vector<std::string> calls;
    } const cases[] = {
        {"UB_Write", UB_INVALID_HANDLE, {"UB_Write"}},
        {"UB_Read", UB_IO_ERROR, {"UB_Write", "UB_Read"}},
    };
    for (const auto &c : cases) {
        FakeDriver chip;
        Registry_Clear();
        ASSERT_EQ(Registry_Add(kHandle), 0u);
        FakeDriver::MarkInitialised(kHandle);
        chip.input = {0x5A};
        chip.failNth(c.entryPoint, 1, c.status);
        uint8_t value = 0xEE;
        EXPECT_EQ(GPIO_Read(kHandle, &value), c.status) << c.entryPoint;
        EXPECT_EQ(value, 0xEE) << c.entryPoint;
        EXPECT_EQ(chip.names(), c.calls) << c.entryPoint;
    }
}

// The quad high-speed chip's engine channels have no high GPIO byte: both calls are refused
// before the driver, and the channel stays in step. The others have one (the dual full-speed
// chip's with four lines).
TEST_F(Gpio, QuadChipHasNoHighByte) {
    struct Case {
        uint32_t deviceType;
        StatusCode status;
        size_t calls;
    };
    const Case cases[] = {
        {UB_DEVICE_QUAD_HIGH_SPEED, UB_NOT_SUPPORTED, 0},
        {UB_DEVICE_DUAL_FULL_SPEED, 0, 3},
        {UB_DEVICE_DUAL_HIGH_SPEED, 0, 3},
        {UB_DEVICE_SINGLE_HIGH_SPEED, 0, 3},
    };
    Library_SetSleepHook([](uint32_t) {});
    for (const Case &c : cases) {
        FakeDriver chip;
        chip.answerProbes();
        chip.deviceType = c.deviceType;
        Registry_Clear();
        ASSERT_EQ(Registry_Add(kHandle), 0u);
        SpiChannelConfig config{};
        config.clockHz = 1000000;
        ASSERT_EQ(SPI_InitChannel(kHandle, &config), 0u);
        chip.calls.clear();
        chip.input = {0x05};
        uint8_t value = 0xEE;
        EXPECT_EQ(GPIO_Write(kHandle, 0x0F, 0x05), c.status) << c.deviceType;
        EXPECT_EQ(GPIO_Read(kHandle, &value), c.status) << c.deviceType;
        EXPECT_EQ(value, c.status == 0 ? 0x05 : 0xEE) << c.deviceType;
        EXPECT_EQ(chip.calls.size(), c.calls) << c.deviceType;
        EXPECT_EQ(SPI_ToggleCS(kHandle, 1), 0u) << c.deviceType;
    }
}

TEST_F(Gpio, ReadRejectsANullValue) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(GPIO_Read(kHandle, nullptr), 6u);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                MatchesRegex("gpio\\.cpp:[0-9]+:GPIO_Read\\(\\): NULL expression encountered\n"));
    EXPECT_TRUE(fake.calls.empty());
}

}  // namespace
