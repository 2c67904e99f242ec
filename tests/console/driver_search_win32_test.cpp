// Windows: the console takes the driver only from its own folder or the system folder, never
// from the current folder or PATH, where anyone could have planted one.
#include <direct.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "run_process.h"

#ifdef CONSOLE_SIM_DRIVER_DIR

namespace {

// Makes a folder the current one for as long as it lives.
class CurrentFolder {
  public:
    explicit CurrentFolder(const std::string &folder) {
        char *saved = _getcwd(nullptr, 0);
        saved_ = saved != nullptr ? saved : ".";
        free(saved);
        changed_ = _chdir(folder.c_str()) == 0;
    }
    ~CurrentFolder() {
        if (changed_) {
            (void)_chdir(saved_.c_str());
        }
    }
    CurrentFolder(const CurrentFolder &) = delete;
    CurrentFolder &operator=(const CurrentFolder &) = delete;
    bool Changed() const { return changed_; }

  private:
    std::string saved_;
    bool changed_ = false;
};

// The folder in the form Windows writes it, drive letter included, as PATH holds folders.
std::string WindowsFolder(const char *folder) {
    char full[_MAX_PATH];
    return _fullpath(full, folder, sizeof full) != nullptr ? full : folder;
}

TEST(ConsoleDriverSearch, IgnoresADriverInTheCurrentFolderOrOnThePath) {
    // The copy of the program in a folder without a driver, started from the simulated
    // driver's folder, which is also on PATH.
    CurrentFolder here(CONSOLE_SIM_DRIVER_DIR);
    ASSERT_TRUE(here.Changed());
    ProcessSpec spec;
    spec.program = std::string(CONSOLE_NO_DRIVER_DIR) + "/" + CONSOLE_PROGRAM_NAME;
    spec.environment["PATH"] = WindowsFolder(CONSOLE_SIM_DRIVER_DIR);
    spec.environment["USBBRIDGE_SIM_CONFIG"] = std::nullopt;
    spec.input = "0\n";
    ProcessResult result = RunProcess(spec);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.output,
                ::testing::MatchesRegex(
                    "infra\\.cpp:[0-9]+:Init_libSpiBridge\\(\\): NULL expression encountered\n"));
}

}  // namespace

#endif  // CONSOLE_SIM_DRIVER_DIR
