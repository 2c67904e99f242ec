// The library without a loaded driver, and what releasing the driver does to the channels
// opened through it: every operation refuses with a status of its own instead of calling
// through a missing or stale entry point.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "infra.h"
#include "spi.h"
#include "state.h"

namespace {

using ::testing::MatchesRegex;

const DeviceHandle kHandle = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x5A00));

struct Operation {
    const char *name;
    std::function<StatusCode()> call;
};

// Every exported operation that reaches the driver, with arguments that pass its checks.
std::vector<Operation> DriverOperations() {
    static uint8_t buffer[4];
    static uint32_t count;
    static DeviceInfoNode info;
    static DeviceHandle opened;
    static SpiChannelConfig config;
    config = SpiChannelConfig{};
    config.clockHz = 1000000;
    config.options = CFG_CS_ACTIVE_LOW;
    return {
        {"SPI_GetNumChannels", [] { return SPI_GetNumChannels(&count); }},
        {"SPI_GetChannelInfo", [] { return SPI_GetChannelInfo(0, &info); }},
        {"SPI_OpenChannel", [] { return SPI_OpenChannel(0, &opened); }},
        {"SPI_FindChannel", [] { return SPI_FindChannel("A1", nullptr, &count); }},
        {"SPI_InitChannel", [] { return SPI_InitChannel(kHandle, &config); }},
        {"SPI_CloseChannel", [] { return SPI_CloseChannel(kHandle); }},
        {"SPI_ChangeCS", [] { return SPI_ChangeCS(kHandle, CFG_CS_ACTIVE_LOW); }},
        {"SPI_ToggleCS assert", [] { return SPI_ToggleCS(kHandle, 1); }},
        {"SPI_ToggleCS release", [] { return SPI_ToggleCS(kHandle, 0); }},
        {"SPI_IsBusy", [] { return SPI_IsBusy(kHandle, buffer); }},
        {"SPI_Read", [] { return SPI_Read(kHandle, buffer, 4, &count, 6); }},
        {"SPI_Read of no bits", [] { return SPI_Read(kHandle, buffer, 0, &count, XFER_BITS); }},
        {"SPI_Write", [] { return SPI_Write(kHandle, buffer, 4, &count, 6); }},
        {"SPI_ReadWrite", [] { return SPI_ReadWrite(kHandle, buffer, buffer, 9, &count, 7); }},
        {"GPIO_Write", [] { return GPIO_Write(kHandle, 0xFF, 0x00); }},
        {"GPIO_Read", [] { return GPIO_Read(kHandle, buffer); }},
    };
}

class WithoutDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetLibrary();
        sleeps.emplace();
    }
    void TearDown() override { ResetLibrary(); }

    std::optional<SleepRecorder> sleeps;  // from a library as at process start
};

// Before any load the table is all null: an operation that called through it would crash.
TEST_F(WithoutDriver, BeforeAnyLoadEveryOperationRefusesWithThree) {
    for (const Operation &op : DriverOperations()) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(op.call(), static_cast<StatusCode>(UB_DEVICE_NOT_OPENED)) << op.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << op.name;
    }
    EXPECT_TRUE(sleeps->waits.empty());  // not even the wait before a release
}

// After a clean-up the table still holds the released driver's entry points; none is called.
TEST_F(WithoutDriver, AfterCleanupNoEntryPointIsReached) {
    FakeDriver fake;
    fake.answerProbes();
    DeviceHandle handle = nullptr;
    ASSERT_EQ(SPI_OpenChannel(0, &handle), 1u);  // no channel: the driver is reached
    EXPECT_FALSE(fake.calls.empty());
    fake.calls.clear();
    Cleanup_libSpiBridge();
    for (const Operation &op : DriverOperations()) {
        EXPECT_EQ(op.call(), static_cast<StatusCode>(UB_DEVICE_NOT_OPENED)) << op.name;
    }
    EXPECT_TRUE(fake.calls.empty());
}

// A null argument is still reported first: it says more about the caller's mistake.
TEST_F(WithoutDriver, NullArgumentsAreReportedBeforeTheMissingDriver) {
    uint32_t count = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(SPI_Write(kHandle, nullptr, 1, &count, 0), 6u);
    EXPECT_EQ(SPI_GetNumChannels(nullptr), 6u);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                MatchesRegex("spi\\.cpp:[0-9]+:SPI_Write\\(\\): NULL expression encountered\n"
                             "discovery\\.cpp:[0-9]+:SPI_GetNumChannels\\(\\): NULL expression "
                             "encountered\n"));
}

// A reloaded driver may hand out the very handle values of the released one, for other
// devices: the handles of a released driver are unknown until a channel is opened under the
// same value again, which the old copy then names.
TEST_F(WithoutDriver, HandlesOfAReleasedDriverAreUnknownAfterAReload) {
    DeviceHandle handle = nullptr;
    {
        FakeDriver first;
        first.devices = {FakeDriver::Node(UB_DEVICE_DUAL_HIGH_SPEED, 1)};
        ASSERT_EQ(SPI_OpenChannel(0, &handle), 0u);
        Cleanup_libSpiBridge();
    }
    FakeDriver reloaded;  // hands out the same handle value
    ASSERT_EQ(reloaded.openHandle, handle);
    const uint8_t data[1] = {0x5A};
    uint32_t count = 99;
    EXPECT_EQ(SPI_CloseChannel(handle), 18u);
    EXPECT_EQ(SPI_Write(handle, data, 1, &count, 0), 18u);
    EXPECT_EQ(SPI_ToggleCS(handle, 1), 18u);
    EXPECT_TRUE(reloaded.calls.empty());
    EXPECT_EQ(count, 99u);

    reloaded.devices = {FakeDriver::Node(UB_DEVICE_DUAL_HIGH_SPEED, 1)};
    DeviceHandle reopened = nullptr;
    ASSERT_EQ(SPI_OpenChannel(0, &reopened), 0u);
    EXPECT_EQ(reopened, handle);
    EXPECT_EQ(SPI_CloseChannel(handle), 0u);
}

TEST(InfraTestFunction, NullResultIsReportedAndRefused) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Infra_TestFunction(1, nullptr), 6u);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                MatchesRegex("infra\\.cpp:[0-9]+:Infra_TestFunction\\(\\): NULL expression "
                             "encountered\n"));
}

}  // namespace
