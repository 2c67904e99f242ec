// The folder where a test program's files go: traces, waveforms, configurations written for a
// test. Each test process gets a folder of its own under the temporary folder, made on first use
// with a name no other process holds, so two clones or two builds can run their suites side by
// side without rewriting each other's files. At exit the folder goes when every test passed;
// when one failed it stays for a look, and its place is printed. The simulated driver's device
// locks go in it too (below).
#ifndef SPIBRIDGE_TESTS_SUPPORT_SCRATCH_FOLDER_H
#define SPIBRIDGE_TESTS_SUPPORT_SCRATCH_FOLDER_H

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace scratch_folder_detail {

inline int processId() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

class Folder {
  public:
    Folder() : owner_(processId()) {
        // Asked at exit whether the tests passed: made first, so it is destroyed after us.
        ::testing::UnitTest::GetInstance();
        const std::filesystem::path base(::testing::TempDir());
        // The process id keeps names apart on one machine; the random part covers an id reused
        // by a later process while a kept folder of an earlier one is still there.
        std::random_device device;
        std::mt19937 random(
            device() ^ static_cast<unsigned>(owner_) ^
            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate =
                base / ("spibridge-test-" + std::to_string(owner_) + "-" +
                        std::to_string(random() % 1000000));
            std::error_code error;
            // Creating the folder is the claim: it fails when another process holds the name.
            if (std::filesystem::create_directory(candidate, error)) {
                path_ = candidate;
                return;
            }
            if (error) {
                throw std::runtime_error("cannot make a folder for the test's files in " +
                                         base.string() + ": " + error.message());
            }
        }
        throw std::runtime_error("cannot find a free folder name for the test's files in " +
                                 base.string());
    }

    ~Folder() {
        // A forked child that ends through exit() runs this too; the folder is its parent's.
        if (processId() != owner_) {
            return;
        }
        if (!::testing::UnitTest::GetInstance()->Passed()) {
            std::fprintf(stderr, "The test files are kept in %s\n", path_.string().c_str());
            return;
        }
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        if (error) {
            std::fprintf(stderr, "Cannot remove the test files in %s: %s\n", path_.string().c_str(),
                         error.message().c_str());
        }
    }

    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    const std::filesystem::path &path() const { return path_; }

  private:
    int owner_;
    std::filesystem::path path_;
};

}  // namespace scratch_folder_detail

// The path of the file `name` in this process's own folder; `name` may hold subfolders, which
// are not made.
inline std::string scratchPath(const std::string &name) {
    static const scratch_folder_detail::Folder folder;
    return (folder.path() / name).string();
}

namespace scratch_folder_detail {

// The simulated driver refuses a device that another process holds open. Tests that ctest runs
// side by side open the same devices, so each test process keeps its device locks in its own
// folder: set before main, before any driver loads, and inherited by the programs a test starts,
// which so share the test's devices.
inline const bool lockFolderSet = [] {
    const std::string folder = scratchPath("locks");
#ifdef _WIN32
    return _putenv_s("USBBRIDGE_SIM_LOCKS", folder.c_str()) == 0;
#else
    return setenv("USBBRIDGE_SIM_LOCKS", folder.c_str(), 1) == 0;
#endif
}();

}  // namespace scratch_folder_detail

#endif  // SPIBRIDGE_TESTS_SUPPORT_SCRATCH_FOLDER_H
