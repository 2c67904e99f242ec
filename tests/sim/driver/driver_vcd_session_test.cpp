// The waveform of a short session: a scope per engine channel with its sixteen wires, and a
// chip-select frame with its clock edges, from a simulator built in the test and from the loaded
// driver of a process that ends through exit() without closing anything.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <gmock/gmock.h>

#include "driver_engine_fixture.h"
#include "scratch_folder.h"
#include "vcd_dump.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The chip-select frame of one byte: CS0 falls, the clock makes 16 edges, CS0 rises again.
void expectOneByteFrame(Dump &d, const std::string &scope) {
    const auto &cs = d.of(scope, "CS0");
    ASSERT_GE(cs.size(), 2u);
    const Change fall = cs[cs.size() - 2], rise = cs.back();
    EXPECT_EQ(fall.value, 0);
    EXPECT_EQ(rise.value, 1);
    ASSERT_LT(fall.t, rise.t);
    int edges = 0;
    for (const Change &c : d.of(scope, "SCLK")) {
        edges += c.t > fall.t && c.t <= rise.t ? 1 : 0;
    }
    EXPECT_EQ(edges, 16);
}

TEST_F(DriverEngine, WaveformHasAScopePerChannelAndTheFrame) {
    const std::string path = scratchPath("session.vcd");
    nlohmann::json config = oneChannel();
    config["devices"].push_back({{"type", 6}, {"locationId", 0x22}, {"serialNumber", "TS6B001"}});
    config["devices"].push_back({{"type", 5}, {"locationId", 0x11}, {"serialNumber", "TS5U001"}});
    build(config, nullptr, std::make_unique<VcdWriter>(path));
    UbHandle a = engineAt(0);
    engineAt(1);
    UbHandle uart = nullptr;
    ASSERT_EQ(sim->open(2, &uart), UB_OK);
    exchange(a, SpiFrames{0, 0}, {0x8F});
    sim.reset();

    Dump d = parse(path);
    ASSERT_EQ(d.scopes.size(), 2u);  // no scope for the interface without an engine
    for (const char *scope : {"TS6A001", "TS6B001"}) {
        SCOPED_TRACE(scope);
        EXPECT_THAT(d.wires[scope],
                    ::testing::UnorderedElementsAre(
                        "SCLK", "MOSI", "MISO", "CS0", "CS1", "CS2", "CS3", "CS4", "GPIOH0",
                        "GPIOH1", "GPIOH2", "GPIOH3", "GPIOH4", "GPIOH5", "GPIOH6", "GPIOH7"));
    }
    expectOneByteFrame(d, "TS6A001");
    for (const Change &c : d.of("TS6B001", "CS0")) {
        EXPECT_EQ(c.value, 1) << "at " << c.t;
    }
}

#ifndef _WIN32

// A channel's scope needs a spool file. When none can be made (here: no file descriptor left),
// the open fails and the device stays closed, so a later open succeeds and still gets its scope.
TEST_F(DriverEngine, AScopeThatCannotBeMadeFailsTheOpenAndLeavesTheDeviceClosed) {
    const std::string path = scratchPath("no-spool.vcd");
    build(oneChannel(), nullptr, std::make_unique<VcdWriter>(path));
    {
        // The sanitizers check a type on first sight and need a file descriptor for it, so the
        // scope's types are seen once before none is left.
        VcdWriter seen(scratchPath("no-spool-seen.vcd"));
        seen.addScope("SEEN");
    }
    std::remove(scratchPath("no-spool-seen.vcd").c_str());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    UbHandle h = nullptr;
    UbStatus failed = UB_OK;
    try {
        failed = sim->open(0, &h);
    } catch (...) {
        failed = UB_OK;  // an exception is no status: the open must report the failure itself
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(failed, UB_OTHER_ERROR);
    EXPECT_EQ(h, nullptr);

    UbHandle a = engineAt(0);
    exchange(a, SpiFrames{0, 0}, {0x8F});
    sim.reset();
    Dump d = parse(path);
    expectOneByteFrame(d, "TS6A001");
}

#endif

#if defined(USBBRIDGE_SIM_DRIVER_DIR) && !defined(_WIN32)

const std::string kDriver = std::string(USBBRIDGE_SIM_DRIVER_DIR) + "/libusbbridge.so";

template <typename Fn>
Fn entry(void *module, const char *name) {
    return reinterpret_cast<Fn>(dlsym(module, name));
}

// As the console ends: exit() with the channels still open and the driver still loaded. With
// one channel the file was streamed; with two it is written whole as the process ends.
TEST(DriverWaveform, ProcessEndingThroughExitLeavesACompleteFile) {
    for (int channels = 1; channels <= 2; ++channels) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const std::string path = scratchPath("exit.vcd");
        std::remove(path.c_str());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            unsetenv("USBBRIDGE_SIM_CONFIG");
            unsetenv("USBBRIDGE_SIM_TRACE");
            setenv("USBBRIDGE_SIM_VCD", path.c_str(), 1);
            void *module = dlopen(kDriver.c_str(), RTLD_NOW | RTLD_LOCAL);
            const SpiFrames spi{0, 0};
            const Bytes bytes = spi.release() + spi.frame({0x8F});
            bool ok = module != nullptr;
            // Devices 1 and 2 of the list: the two engine channels.
            for (uint32_t device = 1; ok && device <= static_cast<uint32_t>(channels); ++device) {
                UbHandle h = nullptr;
                uint32_t sent = 0;
                ok = entry<UbOpenFn>(module, "UB_Open")(device, &h) == UB_OK &&
                     entry<UbSetBitModeFn>(module, "UB_SetBitMode")(h, 0, UB_BITMODE_ENGINE) ==
                         UB_OK &&
                     entry<UbWriteFn>(module, "UB_Write")(
                         h, bytes.data(), static_cast<uint32_t>(bytes.size()), &sent) == UB_OK;
            }
            std::exit(ok ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        Dump d = parse(path);
        EXPECT_EQ(d.scopes.size(), static_cast<size_t>(channels));
        expectOneByteFrame(d, "UB6B01A");
        if (channels == 2) {
            expectOneByteFrame(d, "UB6B01B");
        }
    }
}

TEST(DriverWaveform, UnusablePathFailsEveryCallWithOneMessage) {
    const std::string path = "/nonexistent-dir-for-usbbridge/wave.vcd";
    unsetenv("USBBRIDGE_SIM_CONFIG");
    setenv("USBBRIDGE_SIM_VCD", path.c_str(), 1);
    void *module = dlopen(kDriver.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    ::testing::internal::CaptureStderr();
    uint32_t n = 99;
    EXPECT_EQ(entry<UbCreateDeviceInfoListFn>(module, "UB_CreateDeviceInfoList")(&n),
              UB_OTHER_ERROR);
    EXPECT_EQ(entry<UbCreateDeviceInfoListFn>(module, "UB_CreateDeviceInfoList")(&n),
              UB_OTHER_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    dlclose(module);
    unsetenv("USBBRIDGE_SIM_VCD");
    EXPECT_EQ(n, 99u);
    EXPECT_THAT(err, HasSubstr(path));
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

#endif

}  // namespace
