// The spibridge command as its user meets it: the command line, a missing driver, and each
// command on the simulated bridge with a device set written for the test (an echo, patterns and
// a wire from data out to data in, on chips of every kind), on a driver whose first channel
// another program holds (a stub's, and the simulated bridge's held by the test), and on one whose
// texts fill their fields; judged by what it prints and its exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_process.h"
#include "scratch_folder.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/resource.h>

#include "usbbridge.h"
#endif

namespace {

using ::testing::HasSubstr;

ProcessSpec CliSpec(const std::string &driverDir, const std::optional<std::string> &config,
                    const std::vector<std::string> &arguments, const std::string &input = "") {
#ifdef _WIN32
    ProcessSpec process = DriverProgramSpec(driverDir + "/" + CLI_PROGRAM_NAME, driverDir);
#else
    ProcessSpec process = DriverProgramSpec(CLI_PROGRAM, driverDir);
#endif
    process.environment["USBBRIDGE_SIM_CONFIG"] = config;
    process.arguments = arguments;
    process.input = input;
    return process;
}

ProcessResult RunWithoutDriver(const std::vector<std::string> &arguments,
                               const std::string &input = "") {
    return RunProcess(CliSpec(CLI_NO_DRIVER_DIR, std::nullopt, arguments, input));
}

// Help and version are answered, and every command line it cannot take refused with one line
// and the command's usage, before any driver is looked for (there is none on this path).
TEST(CliArguments, AnswersHelpAndVersion) {
    struct Case {
        std::vector<std::string> arguments;
        const char *outputPattern;  // the whole of standard output
    };
    const Case cases[] = {
        {{"--help"}, R"(Usage: spibridge \[--verbose\] COMMAND [\s\S]*Exit status[\s\S]*)"},
        {{"--version"}, "spibridge " CLI_VERSION "\n"},
        {{"list", "--help"}, R"(Usage: spibridge list [\s\S]*--json[\s\S]*)"},
        {{"xfer", "--help"}, R"(Usage: spibridge xfer [\s\S]*--bits[\s\S]*--serial[\s\S]*)"},
        {{"gpio", "--help"}, R"(Usage: spibridge gpio [\s\S]*write[\s\S]*--description[\s\S]*)"},
        {{"clock", "--help"}, R"(Usage: spibridge clock [\s\S]*divisor[\s\S]*--channel[\s\S]*)"},
    };
    for (const Case &c : cases) {
        const std::string what = ::testing::PrintToString(c.arguments);
        const ProcessResult result = RunWithoutDriver(c.arguments);
        EXPECT_EQ(result.exitStatus, 0) << what;
        EXPECT_TRUE(std::regex_match(result.output, std::regex(c.outputPattern)))
            << what << ": " << result.output;
        EXPECT_EQ(result.errors, "") << what;
    }
}

TEST(CliArguments, RefusesWhatItCannotTakeWithStatusTwo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;    // the first line, after "spibridge: "
        std::string command;  // whose usage follows; empty: the program's
        std::string input = "";
    };
    const Case cases[] = {
        {{}, "no command", ""},
        {{"frob"}, "unknown command 'frob'", ""},
        {{"--frob"}, "unknown option '--frob'", ""},
        {{"--help", "list"}, "'--help' stands alone", ""},
        {{"--version", "--verbose"}, "'--version' stands alone", ""},
        {{"list", "--channel", "0"}, "unknown option '--channel'", "list"},
        {{"list", "--json", "--json"}, "'--json' given twice", "list"},
        {{"list", "extra"}, "unexpected argument 'extra'", "list"},
        {{"list", "--help", "--json"}, "'--help' stands alone", "list"},
        {{"xfer"}, "no frame to send", "xfer"},
        {{"xfer", "zz"}, "bad hex frame 'zz'", "xfer"},
        {{"xfer", "8"}, "bad hex frame '8'", "xfer"},
        {{"xfer", "8f0"}, "bad hex frame '8f0'", "xfer"},
        {{"xfer", "0x"}, "bad hex frame '0x'", "xfer"},
        {{"xfer", ""}, "bad hex frame ''", "xfer"},
        {{"xfer", "8f", "0x0g"}, "bad hex frame '0x0g'", "xfer"},
        {{"xfer", "8f 0 0"}, "bad hex frame '8f 0 0'", "xfer"},
        {{"xfer", "-"}, "bad hex frame on standard input", "xfer", "8f\nzz\n"},
        {{"xfer", "-"}, "bad hex frame on standard input", "xfer", "\n"},
        {{"xfer", "--raw", "-"}, "no bytes on standard input", "xfer", ""},
        {{"xfer", "--bits", "8f"}, "bad bit frame '8f'", "xfer"},
        {{"xfer", "--bits", "4:1f"}, "bad bit frame '4:1f'", "xfer"},  // more than 4 bits
        {{"xfer", "--bits", "0:0"}, "bad bit frame '0:0'", "xfer"},
        {{"xfer", "--bits", ":1"}, "bad bit frame ':1'", "xfer"},
        {{"xfer", "--bits", "4:"}, "bad bit frame '4:'", "xfer"},
        {{"xfer", "--bits", "-"}, "bad bit frame on standard input", "xfer", "12:\n"},
        {{"xfer", "--raw", "--bits", "4:1"}, "'--raw' and '--bits' do not go together", "xfer"},
        {{"xfer", "-", "-"}, "'-' given twice: standard input holds one frame", "xfer"},
        {{"xfer", "--cs", "5", "00"}, "bad chip-select line (0 to 4) '5'", "xfer"},
        {{"xfer", "--mode", "4", "00"}, "bad SPI mode (0 to 3) '4'", "xfer"},
        {{"xfer", "--clock", "fast", "00"}, "bad clock 'fast'", "xfer"},
        {{"xfer", "--clock", "1.5", "00"}, "bad clock '1.5'", "xfer"},  // no whole Hz
        {{"xfer", "--clock", "4294967296", "00"}, "bad clock '4294967296'", "xfer"},
        {{"xfer", "--read", "0"}, "bad count to read '0'", "xfer"},
        {{"xfer", "--read", "4294967296"}, "bad count to read '4294967296'", "xfer"},
        {{"xfer", "--gpio", "0x81", "00"}, "bad GPIO setting (DIR:VALUE) '0x81'", "xfer"},
        {{"xfer", "--gpio", "0x81:256", "00"}, "bad GPIO setting (DIR:VALUE) '0x81:256'", "xfer"},
        {{"xfer", "--delay", "x", "00"}, "bad delay (0 to 60000000 us) 'x'", "xfer"},
        {{"xfer", "00", "--read"}, "'--read' needs a value", "xfer"},
        {{"xfer", "--channel", "-1", "00"}, "bad channel number '-1'", "xfer"},
        {{"xfer", "--channel", "1", "--serial", "X", "00"},
         "'--channel' does not go with '--serial' or '--description'",
         "xfer"},
        {{"xfer", "--cs", "1", "--cs", "2", "00"}, "'--cs' given twice", "xfer"},
        {{"xfer", "--json", "00"}, "unknown option '--json'", "xfer"},
        {{"gpio", "flip"}, "unknown action 'flip'", "gpio"},
        {{"gpio", "write", "0xff"}, "'write' needs DIRECTION and VALUE", "gpio"},
        {{"gpio", "write", "0x100", "0"}, "bad direction byte '0x100'", "gpio"},
        {{"gpio", "write", "0x0ff", "0"}, "bad direction byte '0x0ff'", "gpio"},  // two digits
        {{"gpio", "write", "0xff", "256"}, "bad value byte '256'", "gpio"},
        {{"gpio", "read", "more"}, "unexpected argument 'more'", "gpio"},
        {{"gpio", "--cs", "1"}, "unknown option '--cs'", "gpio"},
        {{"gpio", "--clock", "1M"}, "unknown option '--clock'", "gpio"},
        {{"clock"}, "'clock' needs '--clock HZ'", "clock"},
        {{"clock", "--clock", "1M", "00"}, "unexpected argument '00'", "clock"},
    };
    for (const Case &c : cases) {
        const std::string what = ::testing::PrintToString(c.arguments);
        const ProcessResult result = RunWithoutDriver(c.arguments, c.input);
        EXPECT_FALSE(result.timedOut) << what;
        EXPECT_EQ(result.exitStatus, 2) << what;
        EXPECT_EQ(result.output, "") << what;
        const std::string usage =
            "Usage: spibridge " + (c.command.empty() ? "[--verbose]" : c.command + " ");
        EXPECT_EQ(result.errors.rfind("spibridge: " + c.error + "\n" + usage, 0), 0u)
            << what << ": " << result.errors;
    }
}

// Without a driver the command says so in one line, with the loader's own words, and ends.
TEST(CliDriver, MissingDriverIsOneLineAndStatusOne) {
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"list"}, std::vector<std::string>{"xfer", "00"}}) {
        const ProcessResult result = RunWithoutDriver(arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_TRUE(std::regex_match(
            result.errors, std::regex("spibridge: cannot load the bridge driver \\(driver library "
                                      "absent\\): [^\n]+\n")))
            << result.errors;
    }
}

nlohmann::json ListJson(const ProcessResult &result) {
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    return nlohmann::json::parse(result.output, nullptr, false);
}

// Another program holds the first channel: the list says so, and opening it fails with the
// driver's status, named as the channel in use, whichever way the channel is chosen.
TEST(CliInUse, ListShowsTheChannelInUseAndOpeningItFails) {
    const ProcessResult list = RunProcess(CliSpec(CLI_DRIVER_IN_USE, std::nullopt, {"list"}));
    EXPECT_EQ(list.exitStatus, 0);
    EXPECT_EQ(list.output,
              "index  serial number     type                  location  state   description\n"
              "    0  BUSY01A              6 dual high-speed   0x21      in use  Busy Bridge A\n"
              "    1  BUSY01B              6 dual high-speed   0x22      free    Busy Bridge B\n");
    const nlohmann::json json =
        ListJson(RunProcess(CliSpec(CLI_DRIVER_IN_USE, std::nullopt, {"list", "--json"})));
    ASSERT_TRUE(json.is_array() && json.size() == 2) << json;
    EXPECT_EQ(json[0]["inUse"], true);
    EXPECT_EQ(json[0]["flags"], 3);
    EXPECT_EQ(json[1]["inUse"], false);

    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"xfer", "00"},
          std::vector<std::string>{"gpio", "--serial", "BUSY01A"},
          std::vector<std::string>{"clock", "--description", "Busy Bridge A", "--clock", "1M"}}) {
        const ProcessResult result =
            RunProcess(CliSpec(CLI_DRIVER_IN_USE, std::nullopt, arguments));
        EXPECT_EQ(result.exitStatus, 1) << arguments[0];
        EXPECT_EQ(result.output, "") << arguments[0];
        EXPECT_EQ(result.errors,
                  "spibridge: cannot open channel 0 (in use): status 3 (device not opened, or no "
                  "driver loaded)\n")
            << arguments[0];
    }
}

// Every line of the library's driver-call log: an entry point, its arguments and the status.
const std::regex kLogLine(R"(UB_[A-Za-z]+\([^\n]*\) = [0-9]+[^\n]*\n)");
const std::regex kClockLine(
    R"(spibridge: channel [0-9]+ runs at [0-9]+ Hz \(at most [0-9]+ Hz asked\)\n)");

// The lines of a verbose run's standard error, each checked to be a whole log line.
std::vector<std::string> LogLines(const std::string &errors) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < errors.size();) {
        const size_t end = errors.find('\n', start);
        lines.push_back(errors.substr(start, end == std::string::npos ? end : end + 1 - start));
        // Besides the log, the one line that tells the clock the channel runs at.
        EXPECT_TRUE(std::regex_match(lines.back(), kLogLine) ||
                    std::regex_match(lines.back(), kClockLine))
            << lines.back();
        start = end == std::string::npos ? errors.size() : end + 1;
    }
    return lines;
}

// --verbose asks the library for its driver-call log: SPIBRIDGE_LOG is 1 when the driver is
// loaded (this driver shows that in a description), the log's lines go to standard error and
// the output is the same; without the option the variable is not set and nothing is logged.
TEST(CliInUse, VerboseSetsTheLogVariableBeforeTheDriverLoads) {
    struct Case {
        std::vector<std::string> arguments;
        const char *description;
        bool logged;
    };
    const Case cases[] = {
        {{"list", "--json"}, "Busy Bridge B", false},
        {{"list", "--json", "--verbose"}, "Busy Bridge B, log", true},
        {{"--verbose", "list", "--json"}, "Busy Bridge B, log", true},
    };
    for (const Case &c : cases) {
        const std::string what = ::testing::PrintToString(c.arguments);
        const ProcessResult result =
            RunProcess(CliSpec(CLI_DRIVER_IN_USE, std::nullopt, c.arguments));
        EXPECT_EQ(result.exitStatus, 0) << what << result.errors;
        const nlohmann::json json = nlohmann::json::parse(result.output, nullptr, false);
        ASSERT_TRUE(json.is_array() && json.size() == 2) << what << json;
        EXPECT_EQ(json[1]["description"], c.description) << what << json;
        if (!c.logged) {
            EXPECT_EQ(result.errors, "") << what;
            continue;
        }
        // The list's enumerations, and nothing else: no channel is opened.
        const std::vector<std::string> lines = LogLines(result.errors);
        ASSERT_FALSE(lines.empty()) << what;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i], i % 2 == 0 ? "UB_CreateDeviceInfoList() = 0, count=2\n"
                                           : "UB_GetDeviceInfoList(count=2) = 0, count=2\n")
                << what;
        }
    }
}

// Texts that fill their fields without a NUL are listed whole, and nothing past them.
TEST(CliList, TextsThatFillTheirFields) {
    const std::string serial = "QB6B0123456789AB";
    const std::string description =
        "Bridge whose description takes up each of the sixty-four places!";
    const nlohmann::json json =
        ListJson(RunProcess(CliSpec(CLI_DRIVER_FULL_TEXTS, std::nullopt, {"list", "--json"})));
    ASSERT_TRUE(json.is_array() && json.size() == 1) << json;
    EXPECT_EQ(json[0]["serialNumber"], serial);
    EXPECT_EQ(json[0]["description"], description);
    const ProcessResult text = RunProcess(CliSpec(CLI_DRIVER_FULL_TEXTS, std::nullopt, {"list"}));
    EXPECT_THAT(text.output,
                HasSubstr("    0  " + serial + "     6 dual high-speed   0x21      free    " +
                          description + "\n"));
}

#ifdef CLI_SIM_DRIVER_DIR

// Channel 0: an echo on chip select 0, patterns on 1, on 2 (in SPI mode 1) and on 4 (selected
// high). Channels 1 to 3, a second dual high-speed interface sharing the first one's
// description, a quad high-speed and a dual full-speed chip, each with a pattern on chip
// select 1. Channel 4: a wire from data out to data in. The UART chip in front is no channel.
const char kRig[] = R"({"timing": "instant", "faults": FAULTS, "devices": [
  {"type": 5, "locationId": "0x11", "serialNumber": "CL5U001", "description": "Plain UART"},
  {"type": 6, "locationId": "0x21", "serialNumber": "CL6D01A", "description": "Lab Bridge",
   "flags": 2, "inputs": {"high": "0xA5"},
   "spi": [{"device": "echo", "cs": 0, "firstAnswer": "0x5C"},
           {"device": "pattern", "cs": 1, "bytes": ["0xDE", "0xAD", "0xBE", "0xEF"]},
           {"device": "pattern", "cs": 2, "mode": 1, "bytes": ["0xDE", "0xAD"]},
           {"device": "pattern", "cs": 4, "activeLow": false, "bytes": ["0x4C", "0x0A"]}]},
  {"type": 6, "locationId": "0x22", "serialNumber": "CL6D01B", "description": "Lab Bridge",
   "flags": 2, "spi": [{"device": "pattern", "cs": 1, "bytes": ["0xB0", "0xB1"]}]},
  {"type": 7, "locationId": "0x31", "serialNumber": "CL7Q01A", "description": "Quad Bridge",
   "flags": 2, "spi": [{"device": "pattern", "cs": 1, "bytes": ["0x70", "0x71"]}]},
  {"type": 4, "locationId": "0x41", "serialNumber": "CL4F01A", "description": "Slow Bridge",
   "inputs": {"high": "0x5A"}, "spi": [{"device": "pattern", "cs": 1, "bytes": ["0x40", "0x41"]}]},
  {"type": 8, "locationId": "0x50", "serialNumber": "CL8S01A", "description": "Wire Bridge",
   "flags": 2, "spi": [{"device": "wire"}]}]})";

std::string WriteRig(const std::string &name, const std::string &faults = "[]") {
    std::string text = kRig;
    text.replace(text.find("FAULTS"), 6, faults);
    const std::string path = scratchPath(name + ".json");
    std::ofstream(path) << text;
    return path;
}

class CliOnSimulator : public ::testing::Test {
  protected:
    ProcessResult Run(const std::vector<std::string> &arguments, const std::string &input = "") {
        return RunProcess(CliSpec(CLI_SIM_DRIVER_DIR, rig_, arguments, input));
    }

    // Runs a command that must succeed and returns its standard output.
    std::string Output(const std::vector<std::string> &arguments, const std::string &input = "") {
        const ProcessResult result = Run(arguments, input);
        EXPECT_EQ(result.exitStatus, 0) << ::testing::PrintToString(arguments) << result.errors;
        EXPECT_EQ(result.errors, "") << ::testing::PrintToString(arguments);
        return result.output;
    }

    // Runs a command that must fail with status 1 and one line on standard error.
    std::string Error(const std::vector<std::string> &arguments) {
        const ProcessResult result = Run(arguments);
        EXPECT_EQ(result.exitStatus, 1) << ::testing::PrintToString(arguments);
        EXPECT_EQ(result.output, "") << ::testing::PrintToString(arguments);
        return result.errors;
    }

    std::string rig_ = WriteRig("rig");
};

TEST_F(CliOnSimulator, ListsTheEngineChannels) {
    EXPECT_EQ(Output({"list"}),
              "index  serial number     type                  location  state   description\n"
              "    0  CL6D01A              6 dual high-speed   0x21      free    Lab Bridge\n"
              "    1  CL6D01B              6 dual high-speed   0x22      free    Lab Bridge\n"
              "    2  CL7Q01A              7 quad high-speed   0x31      free    Quad Bridge\n"
              "    3  CL4F01A              4 dual full-speed   0x41      free    Slow Bridge\n"
              "    4  CL8S01A              8 single high-speed 0x50      free    Wire Bridge\n");
    const nlohmann::json json = ListJson(Run({"list", "--json"}));
    const nlohmann::json expected = nlohmann::json::parse(R"([
      {"index": 0, "serialNumber": "CL6D01A", "description": "Lab Bridge", "type": 6, "typeName": "dual high-speed",
       "locationId": 33, "flags": 2, "inUse": false},
      {"index": 1, "serialNumber": "CL6D01B", "description": "Lab Bridge", "type": 6, "typeName": "dual high-speed",
       "locationId": 34, "flags": 2, "inUse": false},
      {"index": 2, "serialNumber": "CL7Q01A", "description": "Quad Bridge", "type": 7, "typeName": "quad high-speed",
       "locationId": 49, "flags": 2, "inUse": false},
      {"index": 3, "serialNumber": "CL4F01A", "description": "Slow Bridge", "type": 4, "typeName": "dual full-speed",
       "locationId": 65, "flags": 0, "inUse": false},
      {"index": 4, "serialNumber": "CL8S01A", "description": "Wire Bridge", "type": 8, "typeName": "single high-speed",
       "locationId": 80, "flags": 2, "inUse": false}])");
    EXPECT_EQ(json, expected) << json.dump(2);
}

#ifndef _WIN32
// The simulated driver loaded into the test itself, with the rig's device at `index` open: to
// the command, a channel another program holds.
class HeldHere {
  public:
    HeldHere(const std::string &rig, int32_t index) {
        setenv("USBBRIDGE_SIM_CONFIG", rig.c_str(), 1);
        unsetenv("USBBRIDGE_SIM_TRACE");
        unsetenv("USBBRIDGE_SIM_VCD");
        driver_ = dlopen(CLI_SIM_DRIVER_DIR "/libusbbridge.so", RTLD_NOW | RTLD_LOCAL);
        if (!driver_) {
            ADD_FAILURE() << dlerror();
            return;
        }
        EXPECT_EQ(fn<UbOpenFn>("UB_Open")(index, &handle_), UB_OK);
    }
    ~HeldHere() {
        if (driver_) {
            release();
            dlclose(driver_);
        }
        unsetenv("USBBRIDGE_SIM_CONFIG");
    }
    HeldHere(const HeldHere &) = delete;
    HeldHere &operator=(const HeldHere &) = delete;

    void release() {
        if (handle_) {
            EXPECT_EQ(fn<UbCloseFn>("UB_Close")(handle_), UB_OK);
            handle_ = nullptr;
        }
    }

  private:
    template <typename Fn>
    Fn fn(const char *name) {
        return reinterpret_cast<Fn>(dlsym(driver_, name));
    }
    void *driver_ = nullptr;
    UbHandle handle_ = nullptr;
};

// A channel another process holds on the simulated bridge is listed in use and cannot be
// opened, until that process closes it.
TEST_F(CliOnSimulator, AChannelAnotherProcessHoldsIsInUse) {
    HeldHere held(rig_, 2);  // channel 1, CL6D01B
    EXPECT_THAT(
        Output({"list"}),
        HasSubstr(
            "    1  CL6D01B              6 dual high-speed   0x22      in use  Lab Bridge\n"
            "    2  CL7Q01A              7 quad high-speed   0x31      free    Quad Bridge\n"));
    const nlohmann::json json = ListJson(Run({"list", "--json"}));
    ASSERT_TRUE(json.is_array() && json.size() == 5) << json;
    EXPECT_EQ(json[1]["inUse"], true);
    EXPECT_EQ(json[1]["flags"], 3);
    EXPECT_EQ(json[0]["inUse"], false);
    EXPECT_EQ(Error({"xfer", "--serial", "CL6D01B", "00"}),
              "spibridge: cannot open channel 1 (in use): status 3 (device not opened, or no "
              "driver loaded)\n");
    held.release();
    EXPECT_THAT(
        Output({"list"}),
        HasSubstr(
            "    1  CL6D01B              6 dual high-speed   0x22      free    Lab Bridge\n"));
    EXPECT_EQ(Output({"xfer", "--serial", "CL6D01B", "--cs", "1", "--read", "2"}), "b0 b1\n");
}
#endif

TEST(CliList, NoChannels) {
    const std::string path = scratchPath("no-devices.json");
    std::ofstream(path) << R"({"timing": "instant", "devices": []})";
    EXPECT_EQ(RunProcess(CliSpec(CLI_SIM_DRIVER_DIR, path, {"list"})).output,
              "No channels attached.\n");
    EXPECT_EQ(ListJson(RunProcess(CliSpec(CLI_SIM_DRIVER_DIR, path, {"list", "--json"}))),
              nlohmann::json::array());
}

// Each argument is a frame of its own: the echo answers a selection's first byte with 0x5C and
// every later one with the byte before it, so each line starting 5c shows a fresh selection.
// All frames go in one transaction: one write, and one read of all six answers.
TEST_F(CliOnSimulator, EachFrameIsOneSelectionAndAllGoInOneTransaction) {
    const std::string trace = scratchPath("frames.trace");
    ProcessSpec spec = CliSpec(CLI_SIM_DRIVER_DIR, rig_, {"xfer", "01", "0x0203", "04 05\t06"});
    spec.environment["USBBRIDGE_SIM_TRACE"] = trace;
    const ProcessResult result = RunProcess(spec);
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(result.output, "5c\n5c 02\n5c 04 05\n");
    std::ifstream in(trace);
    std::vector<std::string> calls;  // the driver's writes and reads
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("UB_Write", 0) == 0 || line.rfind("UB_Read", 0) == 0) {
            calls.push_back(line);
        }
    }
    const auto clocking = [](const std::string &line) {
        return line.find("bytes out") != std::string::npos;
    };
    ASSERT_EQ(std::count_if(calls.begin(), calls.end(), clocking), 1)
        << ::testing::PrintToString(calls);
    const auto transaction = std::find_if(calls.begin(), calls.end(), clocking);
    for (const char *frame : {"1 byte", "2 bytes", "3 bytes"}) {
        EXPECT_THAT(*transaction, HasSubstr(std::string("MSB first ") + frame + "; set low pins"));
    }
    ASSERT_EQ(calls.end() - transaction, 3) << ::testing::PrintToString(calls);
    EXPECT_THAT(transaction[1], HasSubstr("UB_Read CL6D01A status=0 n=6 got=6 data=5c5c025c0405"));
    // The close: chip select 0 released and an output, every other line an input.
    EXPECT_THAT(transaction[2], HasSubstr("set low pins value 0x08 direction 0x08"));
}

// The sample board: a flash on line 0 and the gyro in mode 3 on line 1 of one channel, each
// reached by its own line, mode and clock.
TEST_F(CliOnSimulator, TheSampleBoardsDevicesEachOnTheirLine) {
    rig_ = CLI_SAMPLE_BOARD;
    EXPECT_EQ(Output({"xfer", "--cs", "1", "--mode", "3", "--clock", "10M", "8f00"}), "ff d3\n");
    EXPECT_EQ(Output({"xfer", "--cs", "0", "--clock", "30M", "9f000000"}), "ff a5 5a 16\n");
}

// --keep holds chip select across the frames (the echo, never released, answers each frame
// with the byte before it, not with its first answer); --delay pauses between frames, which
// ends the transaction's stream there (the clocking goes in two writes).
TEST_F(CliOnSimulator, KeepAndDelayShapeTheFrames) {
    EXPECT_EQ(Output({"xfer", "--keep", "01", "0203"}), "5c\n01 02\n");
    const std::string trace = scratchPath("delay.trace");
    ProcessSpec spec = CliSpec(CLI_SIM_DRIVER_DIR, rig_, {"xfer", "--delay", "2000", "01", "0203"});
    spec.environment["USBBRIDGE_SIM_TRACE"] = trace;
    const ProcessResult result = RunProcess(spec);
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(result.output, "5c\n5c 02\n");
    std::ifstream in(trace);
    int clocking = 0;
    for (std::string line; std::getline(in, line);) {
        clocking += line.rfind("UB_Write", 0) == 0 && line.find("bytes out") != std::string::npos;
    }
    EXPECT_EQ(clocking, 2);
}

// --verbose on a transfer: the output is the same, and standard error holds the log of every
// driver call, from the enumeration to the close, the transaction's bytes among them.
TEST_F(CliOnSimulator, VerboseLogsTheDriverCalls) {
    const ProcessResult result = Run({"--verbose", "xfer", "01", "0203"});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(result.output, "5c\n5c 02\n");
    const std::vector<std::string> lines = LogLines(result.errors);
    ASSERT_GE(lines.size(), 4u) << result.errors;
    EXPECT_EQ(lines.front(), "UB_CreateDeviceInfoList() = 0, count=6\n");
    EXPECT_THAT(lines.back(), ::testing::StartsWith("UB_Close(handle=0x"));
    // Channel 0 is the driver's device 1: the UART chip comes first.
    EXPECT_THAT(result.errors, HasSubstr("UB_Open(index=1) = 0, handle=0x"));
    // The transaction: two frames clocked full duplex and a flush, one read of their answers.
    EXPECT_THAT(
        result.errors,
        HasSubstr("out: 80 00 0b 31 00 00 01 80 08 0b 80 00 0b 31 01 00 02 03 80 08 0b 87\n"));
    EXPECT_THAT(result.errors, HasSubstr(", read=3, in: 5c 5c 02\n"));
    // The default run logs nothing.
    EXPECT_EQ(Run({"xfer", "01", "0203"}).errors, "");
}

// Every way to choose a channel reaches it: each has its own pattern on chip select 1.
TEST_F(CliOnSimulator, ChoosesTheChannelByIndexSerialNumberOrDescription) {
    struct Case {
        std::vector<std::string> selector;
        const char *answer;
    };
    const Case cases[] = {
        {{}, "de ad\n"},
        {{"--channel", "1"}, "b0 b1\n"},
        {{"--serial", "CL7Q01A"}, "70 71\n"},
        {{"--description", "Slow Bridge"}, "40 41\n"},
        {{"--serial", "CL6D01B", "--description", "Lab Bridge"}, "b0 b1\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> arguments = {"xfer", "--cs", "1", "--read", "2"};
        arguments.insert(arguments.end(), c.selector.begin(), c.selector.end());
        EXPECT_EQ(Output(arguments), c.answer) << ::testing::PrintToString(c.selector);
    }
    EXPECT_EQ(Output({"gpio", "--serial", "CL4F01A"}), "0x0a\n");
    EXPECT_EQ(Output({"clock", "--description", "Slow Bridge", "--clock", "30M"}),
              "6000000 Hz, divisor 0\n");
}

TEST_F(CliOnSimulator, ChannelsNotFoundAmbiguousOrAbsent) {
    struct Case {
        std::vector<std::string> selector;
        const char *error;
    };
    const Case cases[] = {
        {{"--serial", "NOPE"},
         "cannot find the channel with serial number 'NOPE': status 261 (no channel matches)"},
        {{"--serial", "CL5U001"},  // a chip without a serial engine
         "cannot find the channel with serial number 'CL5U001': status 261 (no channel matches)"},
        {{"--description", "lab bridge"},
         "cannot find the channel with description 'lab bridge': status 261 (no channel "
         "matches)"},
        {{"--description", "Lab Bridge"},
         "cannot find the channel with description 'Lab Bridge': status 262 (several channels "
         "match)"},
        {{"--serial", "CL6D01A", "--description", "Quad Bridge"},
         "cannot find the channel with serial number 'CL6D01A' and description 'Quad Bridge': "
         "status 261 (no channel matches)"},
        {{"--channel", "5"},
         "cannot open channel 5: status 1 (invalid handle, or no channel with that index)"},
    };
    for (const Case &c : cases) {
        for (const char *command : {"xfer", "gpio"}) {
            std::vector<std::string> arguments = {command};
            arguments.insert(arguments.end(), c.selector.begin(), c.selector.end());
            if (std::string(command) == "xfer") {
                arguments.push_back("00");
            }
            EXPECT_EQ(Error(arguments), std::string("spibridge: ") + c.error + "\n")
                << ::testing::PrintToString(arguments);
        }
    }
}

// --read clocks more bytes (0xFF out) into the last frame, or makes a frame of its own; the
// mode and the polarity of chip select are the device's to match.
TEST_F(CliOnSimulator, ReadModeAndChipSelectPolarity) {
    struct Case {
        std::vector<std::string> arguments;
        const char *output;
    };
    const Case cases[] = {
        {{"--cs", "1", "00", "00", "--read", "2"}, "de\nde ad be\n"},
        {{"--cs", "1", "--read", "5"}, "de ad be ef ff\n"},
        {{"--cs", "2", "--mode", "1", "--read", "2"}, "de ad\n"},
        {{"--cs", "2", "--read", "2"},
         "ef 56\n"},  // mode 0 on a mode-1 device: its bits come shifted
        {{"--cs", "4", "--cs-high", "--read", "2"}, "4c 0a\n"},
        {{"--cs", "4", "--read", "2"}, "ff ff\n"},  // asserted low: deselected meanwhile
    };
    for (const Case &c : cases) {
        std::vector<std::string> arguments = {"xfer"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(Output(arguments), c.output) << ::testing::PrintToString(c.arguments);
    }
}

// Frames counted in bits go out most significant bit first and come back the same way: the
// wire returns each as it went, and the pattern's first bits read as a number.
TEST_F(CliOnSimulator, FramesInBits) {
    struct Case {
        std::vector<std::string> arguments;
        const char *output;
        std::string input = "";
    };
    const Case cases[] = {
        {{"--channel", "4", "12:abc", "3:5", "1:1", "13:0x1abc", "16:00ff", "9:0"},
         "abc\n5\n1\n1abc\n00ff\n000\n"},
        {{"--channel", "4", "9:0", "--read", "3"}, "007\n"},  // the read clocks out ones
        {{"--channel", "4", "-"}, "1abc\n", " 13:1abc\n"},
        {{"--cs", "1", "12:0"}, "dea\n"},
        {{"--cs", "1", "4:0", "--read", "8"}, "dea\n"},
        {{"--cs", "1", "--read", "20"}, "deadb\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> arguments = {"xfer", "--bits"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(Output(arguments, c.input), c.output) << ::testing::PrintToString(c.arguments);
    }
}

// A frame from standard input, in hex or raw, and raw output: every byte the wire returns,
// line ends and zeros included, and nothing else.
TEST_F(CliOnSimulator, StandardInputAndRawOutput) {
    // Zero, line end, 0xFF and the byte that ends text input on Windows; a carriage return,
    // but not before a line end: the runner reads a Windows program's output as text.
    const std::string bytes("\x00\x0a\xff\x1a\x8f\x0d", 6);
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {{"-"}, "8f 00\n0a\r\n", "8f 00 0a\n"},
        {{"01", "-", "02"}, "0x0304", "01\n03 04\n02\n"},
        {{"--raw", "-"}, bytes, bytes},
        {{"--raw", "-", "4142"}, bytes, bytes + "AB"},
        {{"--raw", "41", "42", "--read", "1"}, "", "AB\xff"},
        {{"0XAF", "Ff"}, "", "af\nff\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> arguments = {"xfer", "--channel", "4"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(Output(arguments, c.input), c.output) << ::testing::PrintToString(c.arguments);
    }
}

// The rate the divider makes at or below the one asked for, and the divisor, as the library
// tells them: 30 MHz / (n + 1) or 6 MHz / (n + 1); the full-speed chip only the latter.
TEST_F(CliOnSimulator, ClockTellsTheRateAndDivisor) {
    struct Case {
        const char *channel;
        const char *clock;
        const char *output;
    };
    const Case cases[] = {
        {"0", "30M", "30000000 Hz, divisor 0\n"},  {"0", "7M", "6000000 Hz, divisor 4\n"},
        {"0", "2.5M", "2500000 Hz, divisor 11\n"}, {"0", "1000000", "1000000 Hz, divisor 5\n"},
        {"0", "400k", "400000 Hz, divisor 14\n"},  {"0", "100", "100 Hz, divisor 59999\n"},
        {"3", "30M", "6000000 Hz, divisor 0\n"},   {"3", "1M", "1000000 Hz, divisor 5\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Output({"clock", "--channel", c.channel, "--clock", c.clock}), c.output)
            << c.channel << " " << c.clock;
    }
}

// The clock is a ceiling: above a chip's fastest rate it runs at that rate (and says so with
// --verbose), on every chip; below the slowest, or 0, it is a usage error naming the chip's
// range, for every command that opens a channel.
TEST_F(CliOnSimulator, ClockIsACeilingAndItsFloorAUsageError) {
    struct Case {
        std::vector<std::string> arguments;
        const char *output;
    };
    const Case ceilings[] = {
        {{"clock", "--clock", "40M"}, "30000000 Hz, divisor 0\n"},
        {{"clock", "--clock", "4294967295"}, "30000000 Hz, divisor 0\n"},
        {{"clock", "--channel", "3", "--clock", "20M"}, "6000000 Hz, divisor 0\n"},
        {{"clock", "--channel", "3", "--clock", "31M"}, "6000000 Hz, divisor 0\n"},
        {{"clock", "--clock", "92"}, "91 Hz, divisor 65217\n"},  // 30 MHz / 65218
    };
    for (const Case &c : ceilings) {
        EXPECT_EQ(Output(c.arguments), c.output) << ::testing::PrintToString(c.arguments);
    }
    const ProcessResult verbose = Run({"clock", "--channel", "3", "--clock", "50M", "--verbose"});
    EXPECT_EQ(verbose.exitStatus, 0);
    EXPECT_THAT(verbose.errors,
                HasSubstr("spibridge: channel 3 runs at 6000000 Hz (at most 50000000 Hz asked)\n"));
    const Case floors[] = {
        {{"clock", "--clock", "0"}, "0"},
        {{"clock", "--channel", "3", "--clock", "91"}, "91"},
        {{"xfer", "--clock", "50", "00"}, "50"},
        {{"gpio", "--clock", "50"}, nullptr},  // gpio takes no clock: refused before the driver
    };
    for (const Case &c : floors) {
        const ProcessResult result = Run(c.arguments);
        const std::string what = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(result.exitStatus, 2) << what;
        EXPECT_EQ(result.output, "") << what;
        if (c.output != nullptr) {
            const std::string channel = c.arguments[1] == "--channel" ? "3" : "0";
            const std::string fastest = channel == "3" ? "6 MHz" : "30 MHz";
            EXPECT_EQ(result.errors.rfind("spibridge: clock " + std::string(c.output) +
                                              " Hz is below the slowest rate of channel " +
                                              channel + ": its chip makes 92 Hz to " + fastest +
                                              "\nUsage: spibridge " + c.arguments[0] + " ",
                                          0),
                      0u)
                << what << ": " << result.errors;
        }
    }
}

TEST_F(CliOnSimulator, GpioReadsAndWritesTheHighByte) {
    // Only the lines the chip has: the full-speed chip's four.
    EXPECT_EQ(Output({"gpio"}), "0xa5\n");
    EXPECT_EQ(Output({"gpio", "read", "--channel", "3"}), "0x0a\n");
    EXPECT_EQ(Error({"gpio", "--channel", "2"}),
              "spibridge: cannot read the high GPIO byte of channel 2: status 17 (not supported, "
              "or no high GPIO byte on this chip)\n");
    EXPECT_EQ(Error({"gpio", "--channel", "2", "write", "0xff", "0"}),
              "spibridge: cannot set the high GPIO byte of channel 2: status 17 (not supported, "
              "or no high GPIO byte on this chip)\n");
    for (const std::vector<std::string> &bytes :
         {std::vector<std::string>{"0xf0", "0x30"}, std::vector<std::string>{"240", "48"}}) {
        const std::string trace = scratchPath("gpio-" + bytes[0] + ".trace");
        ProcessSpec spec = CliSpec(CLI_SIM_DRIVER_DIR, rig_, {"gpio", "write", bytes[0], bytes[1]});
        spec.environment["USBBRIDGE_SIM_TRACE"] = trace;
        const ProcessResult result = RunProcess(spec);
        EXPECT_EQ(result.exitStatus, 0) << result.errors;
        EXPECT_EQ(result.output, "");
        std::ifstream in(trace);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        EXPECT_THAT(text, HasSubstr("set high pins value 0x30 direction 0xF0")) << bytes[0];
    }
}

// A driver's failure is one line naming the call's status: an open the driver refuses (not
// marked in use in the list), a transaction whose read fails, and a close that fails after the
// transfer printed what came back.
TEST(CliFailures, DriverStatusesAreNamed) {
    struct Case {
        const char *faults;
        std::vector<std::string> arguments;
        const char *error;
        const char *output = "";
    };
    const Case cases[] = {
        {R"([{"call": "UB_Open", "nth": 1, "status": 3}])",
         {"xfer", "00"},
         "spibridge: cannot open channel 0: status 3 (device not opened, or no driver loaded)\n"},
        {R"([{"call": "UB_Read", "size": 7, "nth": 1, "status": 4}])",
         {"xfer", "01020304050607"},
         "spibridge: the transfer on channel 0 failed: status 4 (i/o error)\n"},
        {R"([{"call": "UB_Close", "nth": 1, "status": 4}])",
         {"xfer", "00"},
         "spibridge: cannot close channel 0: status 4 (i/o error)\n",
         "5c\n"},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string rig = WriteRig("faults-" + std::to_string(++n), c.faults);
        const ProcessResult result = RunProcess(CliSpec(CLI_SIM_DRIVER_DIR, rig, c.arguments));
        EXPECT_EQ(result.exitStatus, 1) << c.faults;
        EXPECT_EQ(result.output, c.output) << c.faults;
        EXPECT_EQ(result.errors, c.error) << c.faults;
    }
}

#ifndef _WIN32
// The largest resident size of the children waited for so far, in KiB.
long ChildrenPeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

// Counts up to 2^32 - 1 stream: the answers are written out as they arrive, so a read of
// 32 MiB takes the memory one of 1 MiB takes (the children's peak grows by less than 2 MiB),
// and a count of bits whose size in bytes once wrapped in 32 bits runs, ended here by a closed
// output after its first answers.
TEST_F(CliOnSimulator, LargeCountsStreamInConstantMemory) {
    // In a sanitized build the allocator holds freed memory back for a while: none is held here,
    // so what is measured is what the program keeps.
    const char *sanitizer = std::getenv("ASAN_OPTIONS");
    const auto read = [&](const char *count) {
        ProcessSpec spec =
            CliSpec(CLI_SIM_DRIVER_DIR, rig_, {"xfer", "--raw", "--clock", "30M", "--read", count});
        spec.environment["ASAN_OPTIONS"] =
            std::string(sanitizer != nullptr ? sanitizer : "") +
            ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        // 32 MiB through the simulated chip takes a thread-sanitized build about half a minute
        // on a busy machine: the timeout is there for a hang only.
        spec.timeoutMs = 180000;
        return RunProcess(spec);
    };
    ProcessResult result = read("1048576");
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(result.output.size(), 1048576u);
    const long small = ChildrenPeakKiB();
    result = read("33554432");
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(result.output.size(), 33554432u);
    EXPECT_LT(ChildrenPeakKiB(), small + 2048);

    ProcessSpec spec =
        CliSpec(CLI_SIM_DRIVER_DIR, rig_, {"xfer", "--bits", "--read", "4294967295"});
    spec.steps = {{0, "", 1}};
    result = RunProcess(spec);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 141) << result.errors;
    EXPECT_EQ(result.errors, "");
}
#endif

#endif  // CLI_SIM_DRIVER_DIR

}  // namespace
