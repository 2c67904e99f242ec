// The driver binding: the self-test export, releasing the driver, and the
// forwarders that fill in the arguments the library always passes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "infra.h"
#include "platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const DeviceHandle kHandle = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x77));

TEST(InfraTestFunction, AddsOneHundredModuloTwoToThe32) {
    struct Case {
        uint32_t value;
        uint32_t expected;
    };
    const Case cases[] = {{5, 105}, {0, 100}, {4294967195u, 4294967295u}, {4294967295u, 99}};
    for (const Case &c : cases) {
        uint32_t result = 0;
        EXPECT_EQ(Infra_TestFunction(c.value, &result), 0u) << c.value;
        EXPECT_EQ(result, c.expected) << c.value;
    }
}

TEST(CleanupLibSpiBridge, WithoutALoadedDriverDoesNothing) {
    FakeDriver fake;  // a table with entry points but no module, as before any load
    const DriverTable before = g_driver;
    Cleanup_libSpiBridge();
    EXPECT_EQ(g_driver.module, nullptr);
    EXPECT_EQ(g_driver.Open, before.Open);
    EXPECT_EQ(g_driver.Write, before.Write);
    EXPECT_TRUE(fake.calls.empty());
}

#ifdef _WIN32
constexpr char kAnyLibrary[] = "kernel32.dll";
#else
constexpr char kAnyLibrary[] = "libc.so.6";
#endif

// A clean-up releases the module once: a second one must not hand the loader a module that is
// no longer ours. The entry points stay as they were.
TEST(CleanupLibSpiBridge, ReleasesTheLoadedModuleOnlyOnce) {
    FakeDriver fake;
    g_driver.module = Platform_LoadModule(kAnyLibrary);
    ASSERT_NE(g_driver.module, nullptr);
    const DriverTable before = g_driver;
    Cleanup_libSpiBridge();
    EXPECT_EQ(g_driver.module, nullptr);
    EXPECT_EQ(g_driver.Open, before.Open);
    EXPECT_EQ(g_driver.Write, before.Write);
    Cleanup_libSpiBridge();
    EXPECT_EQ(g_driver.module, nullptr);
    EXPECT_TRUE(fake.calls.empty());
}

// Each forwarder makes exactly one driver call, with the library's fixed arguments, and hands
// the driver's status back unchanged.
struct ForwarderCase {
    const char *entryPoint;
    std::function<StatusCode()> call;
    std::vector<uint32_t> driverArgs;
};

std::vector<ForwarderCase> ForwarderCases() {
    return {
        {"UB_Close", [] { return Drv_Close(kHandle); }, {}},
        {"UB_ResetDevice", [] { return Drv_ResetDevice(kHandle); }, {}},
        {"UB_Purge", [] { return Drv_Purge(kHandle); }, {3}},
        {"UB_SetUSBParameters",
         [] { return Drv_SetUSBParameters(kHandle, 65536, 4096); },
         {65536, 4096}},
        {"UB_SetChars", [] { return Drv_SetChars(kHandle, 1, 2, 3, 4); }, {1, 2, 3, 4}},
        {"UB_SetTimeouts", [] { return Drv_SetTimeouts(kHandle, 5000, 700); }, {5000, 700}},
        {"UB_SetLatencyTimer", [] { return Drv_SetLatencyTimer(kHandle, 255); }, {255}},
        {"UB_SetBitMode", [] { return Drv_ResetBitMode(kHandle); }, {0, 0}},
        {"UB_SetBitMode", [] { return Drv_EnableEngine(kHandle); }, {0, 2}},
        {"UB_Write",
         [] {
             const uint8_t bytes[] = {0x80, 0x08, 0x0B};
             uint32_t sent = 0;
             return Drv_Write(kHandle, sizeof bytes, bytes, &sent);
         },
         {3}},
        {"UB_Read",
         [] {
             uint8_t buffer[4] = {};
             uint32_t got = 0;
             return Drv_Read(kHandle, sizeof buffer, buffer, &got);
         },
         {4}},
    };
}

TEST(Forwarders, MakeOneCallWithTheFixedArguments) {
    for (const ForwarderCase &c : ForwarderCases()) {
        FakeDriver fake;
        EXPECT_EQ(c.call(), 0u) << c.entryPoint;
        ASSERT_EQ(fake.calls.size(), 1u) << c.entryPoint;
        EXPECT_EQ(fake.calls[0].name, c.entryPoint);
        EXPECT_EQ(fake.calls[0].handle, kHandle) << c.entryPoint;
        EXPECT_THAT(fake.calls[0].args, ElementsAreArray(c.driverArgs)) << c.entryPoint;
    }
}

TEST(Forwarders, HandTheDriversFailureBackUnchanged) {
    for (const ForwarderCase &c : ForwarderCases()) {
        FakeDriver fake;
        fake.failNth(c.entryPoint, 1, UB_DEVICE_NOT_OPENED);
        EXPECT_EQ(c.call(), static_cast<StatusCode>(UB_DEVICE_NOT_OPENED)) << c.entryPoint;
        EXPECT_EQ(fake.calls.size(), 1u) << c.entryPoint;  // no retry
    }
}

// Size comes before the buffer at the forwarder and after it at the driver; the driver's count
// lands in the caller's out-parameter, whatever it says.
TEST(Forwarders, ReadAndWritePassBufferSizeAndCountThrough) {
    FakeDriver fake;
    fake.input = {0x11, 0x22, 0x33};
    uint8_t buffer[8] = {};
    uint32_t got = 99;
    EXPECT_EQ(Drv_Read(kHandle, sizeof buffer, buffer, &got), 0u);
    EXPECT_EQ(got, 3u);  // fewer than asked
    EXPECT_THAT(std::vector<uint8_t>(buffer, buffer + 4), ElementsAre(0x11, 0x22, 0x33, 0x00));

    fake.writeCountReported = 1;
    const uint8_t bytes[] = {0x31, 0x06, 0x00};
    uint32_t sent = 0;
    EXPECT_EQ(Drv_Write(kHandle, sizeof bytes, bytes, &sent), 0u);
    EXPECT_EQ(sent, 1u);
    EXPECT_THAT(fake.written(), ElementsAre(0x31, 0x06, 0x00));
}

// A write is whole only when the driver says it took every byte; any other count, fewer or
// more, leaves the chip's view of the stream unknown.
TEST(InfraWrite, ChecksTheCountTheDriverReports) {
    struct Case {
        std::optional<uint32_t> reported;  // none: the count asked
        bool fails;
        StatusCode status;
        uint32_t taken;
    };
    const Case cases[] = {
        {std::nullopt, false, 0, 3},          {1, false, CHANNEL_OUT_OF_STEP, 1},
        {0, false, CHANNEL_OUT_OF_STEP, 0},   {4, false, CHANNEL_OUT_OF_STEP, 4},
        {std::nullopt, true, UB_IO_ERROR, 0},  // the driver's status; its count is not written
    };
    const uint8_t bytes[] = {0x80, 0x08, 0x0B};
    for (const Case &c : cases) {
        FakeDriver fake;
        fake.writeCountReported = c.reported;
        if (c.fails) {
            fake.failNth("UB_Write", 1, UB_IO_ERROR);
        }
        uint32_t taken = 99;
        EXPECT_EQ(Infra_Write(kHandle, bytes, sizeof bytes, &taken), c.status);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(Infra_SendCommand(kHandle, bytes, sizeof bytes), c.fails ? 0u : c.status);
    }
}

// A load that fails (no driver of that name where the loader looks: the unit tests run with an
// empty library path) leaves the driver already in use as it was: its entry points answer and
// it still counts as loaded.
TEST(InfraLoadDriver, AFailedLoadKeepsTheDriverInUse) {
    FakeDriver fake;
    const DriverTable before = g_driver;
    char message[256] = "untouched";
    const StatusCode status = Infra_LoadDriver(message, sizeof message);
    if (status == 0) {
        GTEST_SKIP() << "a driver library is on this test's library path";
    }
    EXPECT_EQ(status, LOAD_DRIVER_ABSENT) << message;
    EXPECT_STRNE(message, "untouched");
    EXPECT_TRUE(g_driver.loaded);
    EXPECT_EQ(g_driver.module, before.module);
    EXPECT_EQ(g_driver.Open, before.Open);
    EXPECT_EQ(g_driver.Write, before.Write);
    uint32_t count = 99;
    EXPECT_EQ(SPI_GetNumChannels(&count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(fake.count("UB_CreateDeviceInfoList"), 1);
}

}  // namespace
