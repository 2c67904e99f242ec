// The built driver as a program that loads it sees it: its exports, its configuration from the
// environment, and unloading and loading it again.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_process.h"
#include "scratch_folder.h"
#include "usbbridge.h"

#ifdef USBBRIDGE_SIM_DRIVER_DIR

namespace {

using ::testing::HasSubstr;

// Loads the built shared library with dlopen, looks its functions up by name and checks what they
// do. The environment is the input: a test sets or clears the variables first and then creates a
// Driver, whose lifetime spans one load and unload. Results come back through the entry points,
// the trace file or standard error.
const std::string kDriver = std::string(USBBRIDGE_SIM_DRIVER_DIR) + "/libusbbridge.so";

const std::set<std::string> kEntryPoints = {
    "UB_GetLibraryVersion",
    "UB_CreateDeviceInfoList",
    "UB_GetDeviceInfoList",
    "UB_Open",
    "UB_Close",
    "UB_ResetDevice",
    "UB_Purge",
    "UB_SetUSBParameters",
    "UB_SetChars",
    "UB_SetTimeouts",
    "UB_SetLatencyTimer",
    "UB_SetBitMode",
    "UB_GetQueueStatus",
    "UB_Read",
    "UB_Write",
    "UB_GetDeviceInfo",
};

// One load of the driver, unloaded when it goes out of scope.
class Driver {
  public:
    // RTLD_NOW makes an unresolved symbol fail the load here instead of at a later call;
    // RTLD_LOCAL keeps the driver's symbols out of the lookup of libraries loaded afterwards.
    Driver() : module_(dlopen(kDriver.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Driver() {
        if (module_) {
            dlclose(module_);
        }
    }
    // A copy would call dlclose a second time for one dlopen.
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    bool loaded() const { return module_ != nullptr; }

    template <typename Fn>
    Fn get(const char *name) {
        // Fn is taken on the caller's word, as dlsym knows no signatures. The pointer is good only
        // while this Driver lives.
        return reinterpret_cast<Fn>(dlsym(module_, name));
    }

    uint32_t deviceCount() {
        uint32_t n = 0;
        EXPECT_EQ(get<UbCreateDeviceInfoListFn>("UB_CreateDeviceInfoList")(&n), UB_OK);
        return n;
    }

  private:
    void *module_;
};

class DriverLibrary : public ::testing::Test {
  protected:
    // The environment belongs to the whole process, so it is cleared before each test, against
    // values from outside, and after it, for the tests that follow.
    DriverLibrary() {
        unsetenv("USBBRIDGE_SIM_CONFIG");
        unsetenv("USBBRIDGE_SIM_TRACE");
    }
    ~DriverLibrary() override {
        unsetenv("USBBRIDGE_SIM_CONFIG");
        unsetenv("USBBRIDGE_SIM_TRACE");
    }
};

TEST_F(DriverLibrary, ExportsExactlyTheSixteenEntryPoints) {
    ProcessSpec nm;
    nm.program = "nm";
    // Only dynamic symbols the library defines itself are listed; those it imports would otherwise
    // break the exact comparison.
    nm.arguments = {"-D", "--defined-only", kDriver};
    const ProcessResult listed = RunProcess(nm);
    ASSERT_EQ(listed.exitStatus, 0) << listed.errors;
    std::set<std::string> exported;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        std::string address, kind, name;
        if (std::istringstream(line) >> address >> kind >> name) {
            exported.insert(name);
        }
    }
    EXPECT_EQ(exported, kEntryPoints);
}

TEST_F(DriverLibrary, DefaultSetWithoutConfiguration) {
    Driver d;
    ASSERT_TRUE(d.loaded()) << dlerror();
    for (const std::string &name : kEntryPoints) {
        EXPECT_NE(d.get<void *>(name.c_str()), nullptr) << name;
    }
    ASSERT_EQ(d.deviceCount(), 3u);
    // The assertion on the count above ends the test unless it is 3, so the list fits this array.
    UbDeviceInfoNode nodes[3];
    uint32_t n = 0;
    ASSERT_EQ(d.get<UbGetDeviceInfoListFn>("UB_GetDeviceInfoList")(nodes, &n), UB_OK);
    EXPECT_STREQ(nodes[1].serialNumber, "UB6B01A");
}

TEST_F(DriverLibrary, ReloadingReadsTheEnvironmentAfresh) {
    setenv("USBBRIDGE_SIM_CONFIG", USBBRIDGE_SIM_TEST_DATA "/custom.json", 1);
    {
        // The inner scope unloads the driver before the check that it is gone.
        Driver d;
        ASSERT_TRUE(d.loaded()) << dlerror();
        EXPECT_EQ(d.deviceCount(), 2u);
    }
    // Really unloaded, not pinned in memory.
    EXPECT_EQ(dlopen(kDriver.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    unsetenv("USBBRIDGE_SIM_CONFIG");
    Driver d;
    // Three devices again, not the two of custom.json: no configuration survives the unload.
    EXPECT_EQ(d.deviceCount(), 3u);
}

TEST_F(DriverLibrary, FaultsAndTraceComeFromTheEnvironment) {
    const std::string trace = scratchPath("library_trace.txt");
    // Traces append, so an old file would supply the wrong first line.
    std::remove(trace.c_str());
    setenv("USBBRIDGE_SIM_CONFIG", USBBRIDGE_SIM_TEST_DATA "/custom.json", 1);
    setenv("USBBRIDGE_SIM_TRACE", trace.c_str(), 1);
    {
        Driver d;
        UbHandle h = nullptr;
        ASSERT_EQ(d.get<UbOpenFn>("UB_Open")(0, &h), UB_OK);
        auto write = d.get<UbWriteFn>("UB_Write");
        const uint8_t cmd[] = {0x80, 0x08, 0x0B};
        uint32_t sent = 0;
        EXPECT_EQ(write(h, cmd, 3, &sent), UB_OK);
        EXPECT_EQ(write(h, cmd, 1, &sent), UB_OK);  // another size: not counted
        // The second write of three bytes fails; the one-byte write between them does not bring
        // the fault forward.
        EXPECT_EQ(write(h, cmd, 3, &sent), UB_IO_ERROR);
    }
    std::ifstream in(trace);
    std::string first, line, last;
    std::getline(in, first);
    while (std::getline(in, line)) {
        last = line;
    }
    EXPECT_EQ(first, "UB_Open TS8H001 status=0 index=0 handle=0xb10001");
    // The handle is never closed, and unloading adds no line after the failed write. A failed
    // write is traced without sent and data.
    EXPECT_EQ(last, "UB_Write TS8H001 status=4 n=3");
}

TEST_F(DriverLibrary, BadConfigurationFailsEveryCallWithOneMessage) {
    const std::string path = scratchPath("library_bad.json");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // driver reads it.
    std::ofstream(path) << R"({"devices": [{"type": 6, "locationId": 1, "serialNumbr": "A"}]})";
    setenv("USBBRIDGE_SIM_CONFIG", path.c_str(), 1);
    Driver d;
    // A bad configuration does not stop the load; the calls report it.
    ASSERT_TRUE(d.loaded());
    ::testing::internal::CaptureStderr();
    uint32_t n = 99;
    UbHandle h = nullptr;
    EXPECT_EQ(d.get<UbCreateDeviceInfoListFn>("UB_CreateDeviceInfoList")(&n), UB_OTHER_ERROR);
    EXPECT_EQ(d.get<UbGetLibraryVersionFn>("UB_GetLibraryVersion")(&n), UB_OTHER_ERROR);
    EXPECT_EQ(d.get<UbOpenFn>("UB_Open")(0, &h), UB_OTHER_ERROR);
    // Even a null handle gets the configuration's error, as in the other calls.
    EXPECT_EQ(d.get<UbCloseFn>("UB_Close")(h), UB_OTHER_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 99u);
    EXPECT_EQ(h, nullptr);
    EXPECT_THAT(err, HasSubstr(path));
    EXPECT_THAT(err, HasSubstr("devices[0].serialNumbr: unknown key"));
    // The first newline must also be the last character, so four failing calls print one line.
    // Empty output would pass this too, as npos equals size() - 1 at size 0, but it fails the two
    // checks above.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line, once
}

}  // namespace

#endif  // USBBRIDGE_SIM_DRIVER_DIR
