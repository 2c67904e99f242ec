// What every program on the library shares as its user meets it: one form for a command line
// it cannot take, in every program and command alike, and one way to stop when asked (Ctrl-C,
// a termination request, a closed output pipe) with the channel closed and chip select
// released. The real programs as child processes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

#include "run_process.h"
#include "scratch_folder.h"

namespace {

struct Program {
    const char *name;
    const char *path;
};
const Program kCli{"spibridge", FRONT_END_CLI};
const Program kFlash{"spibridge-flash", FRONT_END_FLASH};
const Program kCheck{"spibridge-check", FRONT_END_CHECK};
const Program kGyro{"spibridge-gyro", FRONT_END_GYRO};

// An unknown option, an option without its value and an option given twice: the error line
// first, then the usage, exit status 2, nothing on standard output, and no driver looked for
// (there is none on this path). The console's own wording stays as it is specified.
TEST(FrontEnd, EveryToolRefusesAnUnknownMissingOrRepeatedOption) {
    struct Case {
        const Program &program;
        std::vector<std::string> arguments;
        std::string error;  // after "<program>: "
    };
    const Case cases[] = {
        // Typos that once ran with exit status 0 against the wrong mode, clock or device.
        {kCli, {"xfer", "--cs", "1", "--mdoe", "3", "01", "0203"}, "unknown option '--mdoe'"},
        {kCli, {"xfer", "--speed", "30M", "8f00"}, "unknown option '--speed'"},
        {kCli, {"xfer", "--chip-select", "1", "8f00"}, "unknown option '--chip-select'"},
        {kCli,
         {"xfer", "--cs", "1", "--mode", "3", "--bogus", "8f00", "0102"},
         "unknown option '--bogus'"},
        {kCli, {"--bogus", "list"}, "unknown option '--bogus'"},
        {kCli, {"list", "--channel", "0"}, "unknown option '--channel'"},
        {kCli, {"gpio", "--mode", "1"}, "unknown option '--mode'"},
        {kCli, {"clock", "--cs", "1", "--clock", "1M"}, "unknown option '--cs'"},
        {kCli, {"xfer", "00", "--cs"}, "'--cs' needs a value"},
        {kCli, {"xfer", "00", "--gpio"}, "'--gpio' needs a value"},
        {kCli, {"gpio", "--serial"}, "'--serial' needs a value"},
        {kCli, {"clock", "--clock"}, "'--clock' needs a value"},
        {kCli, {"list", "--json", "--json"}, "'--json' given twice"},
        {kCli, {"xfer", "--mode", "0", "--mode", "3", "00"}, "'--mode' given twice"},
        {kCli, {"--verbose", "xfer", "--verbose", "00"}, "'--verbose' given twice"},
        {kCli, {"gpio", "--description", "A", "--description", "B"}, "'--description' given twice"},
        {kCli, {"clock", "--clock", "1M", "--clock", "2M"}, "'--clock' given twice"},
        {kFlash, {"id", "--frob"}, "unknown option '--frob'"},
        {kFlash, {"--speed", "1M", "id"}, "unknown option '--speed'"},
        {kFlash, {"id", "--cs"}, "'--cs' needs a value"},
        {kFlash, {"read", "f", "--offset"}, "'--offset' needs a value"},
        {kFlash, {"id", "--clock", "1M", "--clock", "1M"}, "'--clock' given twice"},
        {kFlash, {"--quiet", "erase", "--all", "--quiet"}, "'--quiet' given twice"},
        {kCheck, {"--frob"}, "unknown option '--frob'"},
        {kCheck, {"--cs", "1"}, "unknown option '--cs'"},
        {kCheck, {"--serial"}, "'--serial' needs a value"},
        {kCheck, {"--quick", "--quick"}, "'--quick' given twice"},
        {kCheck, {"--verbose", "--verbose"}, "'--verbose' given twice"},
        {kGyro, {"--frob"}, "unknown argument '--frob'"},
        {kGyro, {"--channel", "0"}, "unknown argument '--channel'"},
    };
    for (const Case &c : cases) {
        const std::string what = c.program.name + (" " + ::testing::PrintToString(c.arguments));
        ProcessSpec spec = DriverProgramSpec(c.program.path, FRONT_END_NO_DRIVER_DIR);
        spec.arguments = c.arguments;
        const ProcessResult result = RunProcess(spec);
        EXPECT_FALSE(result.timedOut) << what;
        EXPECT_EQ(result.exitStatus, 2) << what;
        EXPECT_EQ(result.output, "") << what;
        EXPECT_EQ(result.errors.rfind(std::string(c.program.name) + ": " + c.error + "\n" +
                                          "Usage: " + c.program.name + " ",
                                      0),
                  0u)
            << what << ": " << result.errors;
    }
}

#ifdef FRONT_END_SIM_DRIVER_DIR
// A bridge with a repeating pattern on chip select 0 and a 4 MiB flash on chip select 1 of
// channel 0, and a wire from data out to data in on channel 1; real timing.
// `text` as a JSON string's contents: a Windows path's backslashes doubled.
std::string JsonText(const std::string &text) {
    std::string escaped;
    for (char c : text) {
        escaped += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
    }
    return escaped;
}

std::string WriteRig() {
    const std::string flash = scratchPath("rig-flash.bin");
    std::ofstream(flash, std::ios::binary) << std::string(4 << 20, '\xff');
    const std::string config = scratchPath("rig.json");
    std::ofstream(config) << R"({ "timing": "real", "devices": [
        { "type": 8, "locationId": "0x50", "serialNumber": "SG8S01A", "flags": 2,
          "spi": [ { "device": "pattern", "cs": 0, "mode": 0, "activeLow": true,
                     "bytes": ["0xDE", "0xAD"], "repeat": true },
                   { "device": "flash", "cs": 1, "size": 4194304, "file": ")"
                          << JsonText(flash) << R"(" } ] },
        { "type": 8, "locationId": "0x60", "serialNumber": "SG8S01B", "flags": 2,
          "spi": [ { "device": "wire" } ] } ] })";
    return config;
}

std::string ReadText(const std::string &path) {
    std::ifstream text(path);
    return std::string((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
}

// --gpio DIR:VALUE in each tool that drives a channel: the high byte is set after every
// initialisation of the channel (which resets it; the check initialises once a row) and
// nothing sets it again before the close.
TEST(FrontEnd, GpioIsSetAfterEachInitialisationAndHeld) {
    const std::string config = WriteRig();
    struct Case {
        const Program &program;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {kCli, {"xfer", "--gpio", "0x81:0x01", "00"}},
        {kFlash, {"--cs", "1", "--gpio", "0x81:0x01", "id"}},
        {kCheck, {"--channel", "1", "--quick", "--gpio", "0x81:0x01"}},
    };
    for (const Case &c : cases) {
        const std::string trace = scratchPath("gpio.trace");
        std::remove(trace.c_str());
        ProcessSpec spec = DriverProgramSpec(c.program.path, FRONT_END_SIM_DRIVER_DIR);
        spec.environment["USBBRIDGE_SIM_CONFIG"] = config;
        spec.environment["USBBRIDGE_SIM_TRACE"] = trace;
        spec.arguments = c.arguments;
        const ProcessResult result = RunProcess(spec);
        EXPECT_EQ(result.exitStatus, 0) << c.program.name << ": " << result.errors;
        const std::string lines = ReadText(trace);
        size_t resets = 0;
        size_t at = 0;
        // Each reset is followed, before any other high-byte command, by the one asked for.
        while ((at = lines.find("\nUB_ResetDevice", at)) != std::string::npos) {
            ++resets;
            const size_t high = lines.find("set high pins", at);
            ASSERT_NE(high, std::string::npos) << c.program.name;
            const std::string asked = "set high pins value 0x01 direction 0x81";
            EXPECT_EQ(lines.compare(high, asked.size(), asked), 0)
                << c.program.name << ": " << lines.substr(high, 60);
            at = high;
        }
        EXPECT_GE(resets, 1u) << c.program.name;
        EXPECT_EQ(lines.find("set high pins", lines.rfind("set high pins value 0x01") + 1),
                  std::string::npos)
            << c.program.name << ": the high byte was set again";
    }
}
#endif

#if !defined(_WIN32) && defined(FRONT_END_SIM_DRIVER_DIR)
// A run stopped while it works: SIGINT, SIGTERM, or standard output closed (as `| head` does),
// each once the program has shown it is under way. Each tool ends with the status a shell
// shows for that signal (130, 143, 141), after the channel's close, whose pin command leaves
// chip select released.
TEST(FrontEnd, EveryToolStopsOnSignalsWithTheChannelClosed) {
    const std::string config = WriteRig();
    struct Tool {
        const Program &program;
        std::vector<std::string> arguments;
        std::string after;  // on standard output once it is under way
        int chipSelectBit;  // of the low byte, driven high (released) by the close; 0: none
    };
    const Tool tools[] = {
        {kCli, {"xfer", "--clock", "30M", "--read", "4294967295"}, "de ad", 0x08},
        {kFlash, {"--cs", "1", "read", "-"}, "\xff\xff", 0x10},
        {kCheck, {"--channel", "1"}, "\n   0  ", 0},
    };
    struct Stop {
        int signal;  // 0: standard output closed
        int exitStatus;
    };
    const Stop stops[] = {{SIGINT, 130}, {SIGTERM, 143}, {0, 141}};
    for (const Tool &tool : tools) {
        for (const Stop &stop : stops) {
            const std::string what =
                std::string(tool.program.name) + " stopped by " + std::to_string(stop.signal);
            const std::string trace = scratchPath("signals.trace");
            std::remove(trace.c_str());
            ProcessSpec spec = DriverProgramSpec(tool.program.path, FRONT_END_SIM_DRIVER_DIR);
            spec.environment["USBBRIDGE_SIM_CONFIG"] = config;
            spec.environment["USBBRIDGE_SIM_TRACE"] = trace;
            spec.arguments = tool.arguments;
            spec.steps = {{stop.signal, tool.after, 1}};
            spec.timeoutMs = 60000;
            const ProcessResult result = RunProcess(spec);
            EXPECT_FALSE(result.timedOut) << what;
            EXPECT_EQ(result.exitStatus, stop.exitStatus) << what << ": " << result.errors;

            const std::string lines = ReadText(trace);
            const size_t close = lines.rfind("\nUB_Close ");
            ASSERT_NE(close, std::string::npos) << what << ": the channel was never closed";
            EXPECT_NE(lines.find("status=0", close), std::string::npos) << what;
            if (tool.chipSelectBit != 0) {
                const std::regex pins("set low pins value 0x([0-9A-Fa-f]{2})");
                std::string last;
                for (auto it = std::sregex_iterator(lines.begin(), lines.end(), pins);
                     it != std::sregex_iterator(); ++it) {
                    last = (*it)[1];
                }
                ASSERT_FALSE(last.empty()) << what;
                EXPECT_NE(std::stoi(last, nullptr, 16) & tool.chipSelectBit, 0) << what << last;
            }
        }
    }
}
#endif

}  // namespace
