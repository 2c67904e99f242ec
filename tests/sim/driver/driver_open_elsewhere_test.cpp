// A device that another process holds open, as the built driver shows it: refused to this
// process and marked opened in its device list until the other closes it or dies, and only on
// the same machine (configuration) and serial number. POSIX only: the other process is a fork
// that loads the driver itself.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_folder.h"
#include "usbbridge.h"

#ifdef USBBRIDGE_SIM_DRIVER_DIR

namespace {

namespace fs = std::filesystem;

const std::string kDriver = std::string(USBBRIDGE_SIM_DRIVER_DIR) + "/libusbbridge.so";
const std::string kDefaultConfig = std::string(USBBRIDGE_SIM_CONFIGS) + "/default.json";
constexpr int32_t kGyroChannel = 1;  // UB6B01A in the default set and in default.json
constexpr int32_t kOtherChannel = 2;

// One load of the driver, unloaded when it goes out of scope.
class Driver {
  public:
    Driver() : module_(dlopen(kDriver.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Driver() {
        if (module_) {
            dlclose(module_);
        }
    }
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    UbStatus open(int32_t index, UbHandle *handle) {
        return get<UbOpenFn>("UB_Open")(index, handle);
    }
    UbStatus close(UbHandle handle) { return get<UbCloseFn>("UB_Close")(handle); }

    // The records of a fresh snapshot, empty when it fails.
    std::vector<UbDeviceInfoNode> list() {
        uint32_t n = 0;
        if (get<UbCreateDeviceInfoListFn>("UB_CreateDeviceInfoList")(&n) != UB_OK) {
            return {};
        }
        std::vector<UbDeviceInfoNode> nodes(n);
        if (n > 0 &&
            get<UbGetDeviceInfoListFn>("UB_GetDeviceInfoList")(nodes.data(), &n) != UB_OK) {
            return {};
        }
        return nodes;
    }

  private:
    template <typename Fn>
    Fn get(const char *name) {
        return reinterpret_cast<Fn>(dlsym(module_, name));
    }
    void *module_;
};

// Another process with one device open: a fork made before this process loads the driver, so it
// shares nothing with it. It holds the device until told to close it, or until it is killed.
class Holder {
  public:
    explicit Holder(int32_t index) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            serve(index, toChild[0], fromChild[1]);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        commands_ = toChild[1];
        answers_ = fromChild[0];
        opened_ = answer();
    }
    ~Holder() {
        ::close(commands_);  // the child ends at the end of its input
        ::close(answers_);
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
        }
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    // The status of its open.
    UbStatus opened() const { return opened_; }

    // Closes the device there; the status of the close.
    UbStatus release() {
        const char c = 'c';
        return write(commands_, &c, 1) == 1 ? answer() : static_cast<UbStatus>(UB_OTHER_ERROR);
    }

    void kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFSIGNALED(status));
        pid_ = -1;
    }

  private:
    [[noreturn]] static void serve(int32_t index, int commands, int answers) {
        UbStatus status = UB_OTHER_ERROR;
        {
            Driver d;
            UbHandle h = nullptr;
            status = d.open(index, &h);
            (void)!write(answers, &status, sizeof status);
            char c;
            while (read(commands, &c, 1) == 1) {
                status = d.close(h);
                (void)!write(answers, &status, sizeof status);
            }
        }
        _exit(0);
    }

    UbStatus answer() {
        UbStatus status = UB_OTHER_ERROR;
        return read(answers_, &status, sizeof status) == sizeof status
                   ? status
                   : static_cast<UbStatus>(UB_OTHER_ERROR);
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
    UbStatus opened_ = UB_OTHER_ERROR;
};

bool openedFlag(const UbDeviceInfoNode &node) {
    return (node.flags & UB_FLAG_OPENED) != 0;
}

// Each test sets the variables it needs, for itself and for the processes it forks; the test
// process's own are put back after it.
class OpenElsewhere : public ::testing::Test {
  protected:
    OpenElsewhere() {
        for (const char *name : {"USBBRIDGE_SIM_CONFIG", "USBBRIDGE_SIM_TRACE", "USBBRIDGE_SIM_VCD",
                                 "USBBRIDGE_SIM_LOCKS", "XDG_RUNTIME_DIR", "TMPDIR"}) {
            const char *value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        unsetenv("USBBRIDGE_SIM_CONFIG");
        unsetenv("USBBRIDGE_SIM_TRACE");
        unsetenv("USBBRIDGE_SIM_VCD");
    }
    ~OpenElsewhere() override {
        for (const auto &[name, value] : saved_) {
            set(name.c_str(), value);
        }
    }

    static void set(const char *name, const std::optional<std::string> &value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

// Refused and shown opened (with no handle of ours) while the other holds it; the other devices
// stay free; once it closes, ours to open, and then refused to the other in turn.
TEST_F(OpenElsewhere, RefusedWhileHeldAndFreeAfterTheClose) {
    Holder holder(kGyroChannel);
    ASSERT_EQ(holder.opened(), UB_OK);
    {
        Driver d;
        std::vector<UbDeviceInfoNode> nodes = d.list();
        ASSERT_EQ(nodes.size(), 3u);
        EXPECT_TRUE(openedFlag(nodes[kGyroChannel]));
        EXPECT_EQ(nodes[kGyroChannel].deviceHandle, nullptr);
        EXPECT_EQ(nodes[kGyroChannel].flags, UB_FLAG_OPENED | UB_FLAG_HIGH_SPEED);
        EXPECT_FALSE(openedFlag(nodes[kOtherChannel]));
        UbHandle h = nullptr;
        EXPECT_EQ(d.open(kGyroChannel, &h), UB_DEVICE_NOT_OPENED);
        EXPECT_EQ(h, nullptr);
        UbHandle other = nullptr;
        EXPECT_EQ(d.open(kOtherChannel, &other), UB_OK);

        ASSERT_EQ(holder.release(), UB_OK);
        EXPECT_FALSE(openedFlag(d.list()[kGyroChannel]));
        ASSERT_EQ(d.open(kGyroChannel, &h), UB_OK);
        EXPECT_EQ(Holder(kGyroChannel).opened(), UB_DEVICE_NOT_OPENED);
        EXPECT_EQ(d.close(h), UB_OK);
        EXPECT_EQ(Holder(kGyroChannel).opened(), UB_OK);
    }
}

// A process killed while it holds the device leaves it free: the lock goes with the process.
TEST_F(OpenElsewhere, AKilledHolderLeavesTheDeviceFree) {
    Holder holder(kGyroChannel);
    ASSERT_EQ(holder.opened(), UB_OK);
    holder.kill();
    Driver d;
    EXPECT_FALSE(openedFlag(d.list()[kGyroChannel]));
    UbHandle h = nullptr;
    EXPECT_EQ(d.open(kGyroChannel, &h), UB_OK);
}

// The device is one when the configuration is one file, by whatever name; the same serial in
// another file, or in the default set, is another machine's device.
TEST_F(OpenElsewhere, OnlyTheSameConfigurationsDeviceIsRefused) {
    const std::string link = scratchPath("default-link.json");
    const std::string copy = scratchPath("default-copy.json");
    fs::remove(link);
    fs::create_symlink(kDefaultConfig, link);
    fs::copy_file(kDefaultConfig, copy, fs::copy_options::overwrite_existing);
    struct Case {
        std::optional<std::string> holderConfig, ourConfig;
        UbStatus expected;
    } cases[] = {
        {std::nullopt, std::nullopt, UB_DEVICE_NOT_OPENED},
        {kDefaultConfig, link, UB_DEVICE_NOT_OPENED},
        {kDefaultConfig, copy, UB_OK},
        {std::nullopt, kDefaultConfig, UB_OK},
    };
    for (const Case &c : cases) {
        const std::string what =
            c.holderConfig.value_or("default set") + " then " + c.ourConfig.value_or("default set");
        set("USBBRIDGE_SIM_CONFIG", c.holderConfig);
        Holder holder(kGyroChannel);
        ASSERT_EQ(holder.opened(), UB_OK) << what;
        set("USBBRIDGE_SIM_CONFIG", c.ourConfig);
        Driver d;
        EXPECT_EQ(openedFlag(d.list()[kGyroChannel]), c.expected != UB_OK) << what;
        UbHandle h = nullptr;
        EXPECT_EQ(d.open(kGyroChannel, &h), c.expected) << what;
    }
}

// Without a folder named, the locks go to the user's runtime folder, else to one of the user's
// own in the temporary folder; either is made private.
TEST_F(OpenElsewhere, TheLockFolderIsMadePrivate) {
    const std::string base = scratchPath("places");
    fs::create_directories(base + "/runtime");
    fs::create_directories(base + "/temp");
    struct Case {
        std::optional<std::string> locks, runtime, temp;
        std::string expected;
    } cases[] = {
        {base + "/named", base + "/runtime", base + "/temp", base + "/named"},
        {std::nullopt, base + "/runtime", base + "/temp", base + "/runtime/usbbridge-sim"},
        {std::nullopt, std::nullopt, base + "/temp",
         base + "/temp/usbbridge-sim-" + std::to_string(geteuid())},
    };
    for (const Case &c : cases) {
        set("USBBRIDGE_SIM_LOCKS", c.locks);
        set("XDG_RUNTIME_DIR", c.runtime);
        set("TMPDIR", c.temp);
        Holder holder(kGyroChannel);
        ASSERT_EQ(holder.opened(), UB_OK) << c.expected;
        struct stat st;
        ASSERT_EQ(lstat(c.expected.c_str(), &st), 0) << c.expected;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.expected;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.expected;
        Driver d;
        UbHandle h = nullptr;
        EXPECT_EQ(d.open(kGyroChannel, &h), UB_DEVICE_NOT_OPENED) << c.expected;
    }
}

// A folder another user could plant files in or remove them from is not used: one line says so,
// and devices are not kept from other processes (the simulator goes on without the locks).
TEST_F(OpenElsewhere, AFolderOthersControlIsNotUsed) {
    const std::string base = scratchPath("unsafe");
    struct Case {
        std::string name, why;
        void (*make)(const std::string &path, const std::string &base);
    } cases[] = {
        {"world-writable", "others may write to it",
         [](const std::string &path, const std::string &) {
             fs::create_directories(path);
             fs::permissions(path, fs::perms::all);
         }},
        {"group-writable", "others may write to it",
         [](const std::string &path, const std::string &) {
             fs::create_directories(path);
             fs::permissions(path, fs::perms::owner_all | fs::perms::group_all);
         }},
        {"a link", "a symbolic link",
         [](const std::string &path, const std::string &in) {
             fs::create_directories(in + "/target");
             fs::permissions(in + "/target", fs::perms::owner_all);
             fs::create_directory_symlink(in + "/target", path);
         }},
        {"another's", "owned by another user",
         [](const std::string &path, const std::string &) {
             fs::create_directories(path);
             fs::permissions(path, fs::perms::owner_all);
             if (chown(path.c_str(), geteuid() == 0 ? 65534 : 0, static_cast<gid_t>(-1)) != 0) {
                 ADD_FAILURE() << "cannot give " << path << " away";
             }
         }},
    };
    fs::create_directories(base);
    for (const Case &c : cases) {
        if (c.name == "another's" && geteuid() != 0) {
            continue;  // only the superuser can give a folder away
        }
        const std::string path = base + "/" + c.name;
        c.make(path, base);
        set("USBBRIDGE_SIM_LOCKS", path);
        ::testing::internal::CaptureStderr();
        Holder holder(kGyroChannel);
        EXPECT_EQ(holder.opened(), UB_OK) << c.name;
        {
            Driver d;
            EXPECT_FALSE(openedFlag(d.list()[kGyroChannel])) << c.name;
            UbHandle h = nullptr;
            EXPECT_EQ(d.open(kGyroChannel, &h), UB_OK) << c.name;
        }
        // Once from each process.
        const std::string line = "usbbridge simulator: lock folder " + path + ": " + c.why +
                                 "; a device open in another process is not refused\n";
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line) << c.name;
        const fs::path used = fs::canonical(path);
        EXPECT_TRUE(fs::is_empty(used)) << c.name;
    }
}

}  // namespace

#endif  // USBBRIDGE_SIM_DRIVER_DIR
