// The gyro console as its operator meets it: binding the driver, the channel listing, reading
// the typed channel number, setting up the channel and the gyro, the sample lines, and every
// way the program ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "run_process.h"
#include "scratch_folder.h"

namespace {

using ::testing::MatchesRegex;

// What the program prints when the driver cannot be bound: one report line and nothing else.
const char kBindingReport[] =
    "infra\\.cpp:([0-9]+):Init_libSpiBridge\\(\\): NULL expression encountered\n";

ProcessSpec ConsoleSpec(const std::string &libraryPath, const char *config,
                        const std::string &input, bool closeInput,
                        const std::string &tracePath = "") {
#ifdef _WIN32
    // Each driver directory holds a copy of the program.
    ProcessSpec spec = DriverProgramSpec(libraryPath + "/" + CONSOLE_PROGRAM_NAME, libraryPath);
#else
    ProcessSpec spec = DriverProgramSpec(CONSOLE_PROGRAM, libraryPath);
#endif
    if (config != nullptr) {
        spec.environment["USBBRIDGE_SIM_CONFIG"] = std::string(CONSOLE_TEST_DATA) + "/" + config;
    } else {
        spec.environment["USBBRIDGE_SIM_CONFIG"] = std::nullopt;  // the simulator's default set
    }
    if (!tracePath.empty()) {
        spec.environment["USBBRIDGE_SIM_TRACE"] = tracePath;
    }
    spec.input = input;
    spec.closeInput = closeInput;
    return spec;
}

ProcessResult RunConsole(const std::string &libraryPath, const char *config,
                         const std::string &input, bool closeInput,
                         const std::string &tracePath = "") {
    return RunProcess(ConsoleSpec(libraryPath, config, input, closeInput, tracePath));
}

// Without a complete driver the program ends at once with the binding's report; the report's
// line number is the only thing telling which check failed, so each failure has its own.
TEST(ConsoleBinding, RefusesAMissingOrIncompleteDriver) {
    struct Case {
        const char *what;
        const char *libraryPath;
    };
    const Case cases[] = {
        {"no driver on the library path", CONSOLE_NO_DRIVER_DIR},
        {"driver without its first entry point", CONSOLE_DRIVER_WITHOUT_FIRST},
        {"driver without its last entry point", CONSOLE_DRIVER_WITHOUT_LAST},
    };
    std::set<std::string> lines;
    for (const Case &c : cases) {
        ProcessResult result = RunConsole(c.libraryPath, nullptr, "0\n", true);
        EXPECT_FALSE(result.timedOut) << c.what;
        EXPECT_EQ(result.exitStatus, 1) << c.what;
        EXPECT_THAT(result.output, MatchesRegex(kBindingReport)) << c.what;
        std::smatch match;
        if (std::regex_match(result.output, match, std::regex(kBindingReport))) {
            lines.insert(match[1]);
        }
    }
    EXPECT_EQ(lines.size(), std::size(cases));
}

// Arguments are answered before the driver is bound (there is none on this library path), and
// only --help and --version are known; the dialogue never starts.
TEST(ConsoleArguments, AnswersHelpAndVersionAndRefusesAnythingElse) {
    const std::string usage = "Usage: spibridge-gyro [--help | --version]\n";
    struct Case {
        std::vector<std::string> arguments;
        int exitStatus;
        const char *outputPattern;  // the whole of standard output
        std::string errors;
    };
    const Case cases[] = {
        {{"--help"},
         0,
         R"(Usage: spibridge-gyro \[--help \| --version\]\n[\s\S]*--version[\s\S]*\n)",
         ""},
        {{"--version"}, 0, R"(spibridge-gyro )" CONSOLE_VERSION R"(\n)", ""},
        {{"--verbose"}, 2, "", "spibridge-gyro: unknown argument '--verbose'\n" + usage},
        // A channel number is typed at the prompt, never given on the command line.
        {{"0"}, 2, "", "spibridge-gyro: unknown argument '0'\n" + usage},
        {{""}, 2, "", "spibridge-gyro: unknown argument ''\n" + usage},
        {{"--version", "--help"}, 2, "", "spibridge-gyro: unexpected argument '--help'\n" + usage},
        {{"--help", "0"}, 2, "", "spibridge-gyro: unexpected argument '0'\n" + usage},
    };
    for (const Case &c : cases) {
        const std::string what = ::testing::PrintToString(c.arguments);
        ProcessSpec spec = ConsoleSpec(CONSOLE_NO_DRIVER_DIR, nullptr, "0\n", true);
        spec.arguments = c.arguments;
        ProcessResult result = RunProcess(spec);
        EXPECT_FALSE(result.timedOut) << what;
        EXPECT_EQ(result.exitStatus, c.exitStatus) << what;
        EXPECT_TRUE(std::regex_match(result.output, std::regex(c.outputPattern)))
            << what << ": " << result.output;
        EXPECT_EQ(result.errors, c.errors) << what;
    }
}

// The driver's texts are fixed-size fields; one that fills its field has no NUL, and the
// listing prints the field and no byte beyond it.
TEST(ConsoleListing, PrintsTextsThatFillTheirFieldsUpToTheFieldsEnd) {
    ProcessResult result = RunConsole(CONSOLE_DRIVER_FULL_TEXTS, nullptr, "0\n", false);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.output,
              "There are 1 channels available.\n"
              "\n"
              "Channel number: 0\n"
              "Description: Bridge whose description takes up each of the sixty-four places!\n"
              "Serial Number: QB6B0123456789AB\n"
              "\n"
              "Enter a channel number to use: "
              "Error while initializing the SPI channel.\n");
    EXPECT_EQ(result.exitStatus, 1);
}

// Every sample line decodes low byte first, two's complement, byte 0 ignored; an answer shorter
// than the frame is a failed read, not a line of zeros that never arrived.
TEST(ConsoleSampling, PrintsEachAnswerAndStopsAtAShortOne) {
    ProcessResult result = RunConsole(CONSOLE_DRIVER_SCRIPTED_GYRO, nullptr, "0\n", false);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.output,
              "There are 1 channels available.\n"
              "\n"
              "Channel number: 0\n"
              "Description: Scripted Gyro Bridge\n"
              "Serial Number: QB6G01A\n"
              "\n"
              "Enter a channel number to use: "
              "x =     +0,  y =     +0,  z =     +0\n"
              "x = -32768,  y = +32767,  z =     -1\n"
              "x =     +1,  y =     -2,  z = +12345\n"
              "Error while reading from the gyro.\n");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errors, "");
}

#ifdef CONSOLE_SIM_DRIVER_DIR

const std::string kListing =
    "There are 2 channels available.\n"
    "\n"
    "Channel number: 0\n"
    "Description: Dual High-Speed Bridge A\n"
    "Serial Number: UB6B01A\n"
    "Channel number: 1\n"
    "Description: Dual High-Speed Bridge B\n"
    "Serial Number: UB6B01B\n"
    "\n"
    "Enter a channel number to use: ";
const std::string kOpenFailed = kListing + "Error while opening the SPI channel.\n";
const std::string kInitFailed = kListing + "Error while initializing the SPI channel.\n";

// Opens the default device set and fails the first write of channel set-up, so an opened
// channel ends the run at once, before the chip's engine is needed.
const char kInitWriteFails[] = "init_write_fails.json";

struct DialogueCase {
    const char *what;
    const char *config;  // null: the simulator's default device set
    const char *input;
    // Standard input stays open after the input: a program that reads one character more than
    // it was given would wait, and the timeout would show it.
    bool keepInputOpen;
    std::string output;
    int exitStatus;
};

// An opened channel goes on to its set-up, which the injected fault ends.
const DialogueCase kDialogueCases[] = {
    {"first channel", kInitWriteFails, "0\n", true, kInitFailed, 1},
    {"second channel", kInitWriteFails, "1\n", true, kInitFailed, 1},
    {"a letter opens channel 0", kInitWriteFails, "x\n", true, kInitFailed, 1},
    {"end of input opens channel 0", kInitWriteFails, "", false, kInitFailed, 1},
    {"only white space, then the end", kInitWriteFails, " \n\t\n", false, kInitFailed, 1},
    // The failing opens show that the number was read: channel 0 would have opened.
    {"white space, line ends and a sign before the number", nullptr, " \n\t+2\n", true, kOpenFailed,
     1},
    {"a negative number", nullptr, "-1\n", true, kOpenFailed, 1},
    {"the number after the last channel", nullptr, "2\n", true, kOpenFailed, 1},
    {"the largest int", nullptr, "2147483647\n", true, kOpenFailed, 1},
    {"the smallest int", nullptr, "-2147483648\n", true, kOpenFailed, 1},
    // Beyond the int range no number names a channel, not even one whose low bits would.
    {"2^31", nullptr, "2147483648\n", true, kOpenFailed, 1},
    {"2^32, which wraps to 0", nullptr, "4294967296\n", true, kOpenFailed, 1},
    {"2^32 + 1, which wraps to 1", nullptr, "4294967297\n", true, kOpenFailed, 1},
    {"-2^32, which wraps to 0", nullptr, "-4294967296\n", true, kOpenFailed, 1},
    {"far beyond any integer type", nullptr, "100000000000000000000000000001\n", true, kOpenFailed,
     1},
    {"the driver refuses the open", "open_fails.json", "0\n", true, kOpenFailed, 1},
    {"one channel", "one_channel.json", "0\n", true,
     "There are 1 channels available.\n"
     "\n"
     "Channel number: 0\n"
     "Description: Single High-Speed Bridge\n"
     "Serial Number: UB8S0C3\n"
     "\n"
     "Enter a channel number to use: "
     "Error while initializing the SPI channel.\n",
     1},
    {"no channel", "no_channel.json", "\n", true, "Error: no SPI channels are available.\n", 1},
    {"no channel, end of input", "no_channel.json", "", false,
     "Error: no SPI channels are available.\n", 1},
    {"counting fails", "count_fails.json", "\n", true,
     "Error while checking the number of available SPI channels.\n", 1},
    {"describing fails", "details_fails.json", "\n", true,
     "There are 2 channels available.\n\nError while getting details for an SPI channel.\n", 1},
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const DialogueCase &c, std::ostream *os) {
    *os << c.what;
}

class ConsoleDialogue : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(ConsoleDialogue, PrintsAndEndsAsExpected) {
    const DialogueCase &c = GetParam();
    ProcessResult result = RunConsole(CONSOLE_SIM_DRIVER_DIR, c.config, c.input, !c.keepInputOpen);
    EXPECT_FALSE(result.timedOut) << "the program waited for more input";
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.errors, "");
}

std::string CaseName(const ::testing::TestParamInfo<DialogueCase> &info) {
    std::string name;
    for (const char *p = info.param.what; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleDialogue, ::testing::ValuesIn(kDialogueCases), CaseName);

// The sample lines between the listing with its prompt and `ending`, or a failure when the
// output is not shaped that way.
std::vector<std::string> SampleLines(const std::string &output, const std::string &listing,
                                     const std::string &ending) {
    if (output.size() < listing.size() + ending.size() || output.rfind(listing, 0) != 0 ||
        output.compare(output.size() - ending.size(), ending.size(), ending) != 0) {
        ADD_FAILURE() << "unexpected output:\n" << output;
        return {};
    }
    const std::string samples =
        output.substr(listing.size(), output.size() - listing.size() - ending.size());
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < samples.size()) {
        const size_t next = samples.find('\n', at);
        if (next == std::string::npos) {
            ADD_FAILURE() << "unterminated sample line in:\n" << output;
            break;
        }
        lines.push_back(samples.substr(at, next - at));
        at = next + 1;
    }
    return lines;
}

const std::string kOneChannelListing =
    "There are 1 channels available.\n"
    "\n"
    "Channel number: 0\n"
    "Description: Dual High-Speed Bridge A\n"
    "Serial Number: UB6B01A\n"
    "\n"
    "Enter a channel number to use: ";

const char kReadFailed[] = "Error while reading from the gyro.\n";

// The default rig: a gyro turning gently on channel 0. The fourth sample's request fails, so
// exactly three lines come out, each in the console's format.
TEST(ConsoleSamplingOnTheSimulator, PrintsSamplesUntilAReadFails) {
    ProcessResult result =
        RunConsole(CONSOLE_SIM_DRIVER_DIR, "sample_write_fails.json", "0\n", false);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errors, "");
    const std::vector<std::string> lines = SampleLines(result.output, kListing, kReadFailed);
    EXPECT_EQ(lines.size(), 3u);
    const std::regex format(
        "x = [ ]*[+-][0-9]{1,5},  y = [ ]*[+-][0-9]{1,5},  z = [ ]*[+-][0-9]{1,5}");
    for (const std::string &line : lines) {
        EXPECT_TRUE(std::regex_match(line, format)) << line;
        EXPECT_EQ(line.size(), std::string("x = +00000,  y = +00000,  z = +00000").size()) << line;
    }
}

// Constant rates give known raw counts: 8.75 and -0.0875 degrees per second at the 250 full
// scale the configuration frame selects are +1000 and -10 counts; 1000 is beyond the range and
// reads as the largest count.
TEST(ConsoleSamplingOnTheSimulator, ConstantRatesPrintTheirRawCounts) {
    ProcessResult result = RunConsole(CONSOLE_SIM_DRIVER_DIR, "constant_rates.json", "0\n", false);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.output, kOneChannelListing +
                                 "x =  +1000,  y =    -10,  z = +32767\n"
                                 "x =  +1000,  y =    -10,  z = +32767\n"
                                 "Error while reading from the gyro.\n");
    EXPECT_EQ(result.exitStatus, 1);
}

// After power-on the gyro's outputs are invalid for its start-up time: the console reads the
// status until a sample is there (real timing, where the start-up takes its 10 ms), so no start-up
// zeros are printed as rates; a device whose status never shows one ends the run.
TEST(ConsoleSamplingOnTheSimulator, WaitsForTheFirstSampleAfterPowerOn) {
    struct Case {
        const char *config;
        std::string output;
    };
    const Case cases[] = {
        {"starts_up.json", kOneChannelListing +
                               "x =  +1000,  y =    -10,  z = +32767\n"
                               "x =  +1000,  y =    -10,  z = +32767\n" +
                               kReadFailed},
        {"never_samples.json",
         kOneChannelListing + "Error: the gyro reported no sample after power-on.\n"},
    };
    for (const Case &c : cases) {
        ProcessResult result = RunConsole(CONSOLE_SIM_DRIVER_DIR, c.config, "0\n", false);
        EXPECT_FALSE(result.timedOut) << c.config;
        EXPECT_EQ(result.output, c.output) << c.config;
        EXPECT_EQ(result.exitStatus, 1) << c.config;
    }
}

// A chip that loses an answer byte delivers a short sample: it ends the run as a failed read
// instead of printing a line from bytes that never came.
TEST(ConsoleSamplingOnTheSimulator, ShortAnswerIsAFailedRead) {
    ProcessResult result =
        RunConsole(CONSOLE_SIM_DRIVER_DIR, "answer_loses_a_byte.json", "0\n", false);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1);
    for (const std::string &line : SampleLines(result.output, kOneChannelListing, kReadFailed)) {
        EXPECT_EQ(line, "x =  +1000,  y =    -10,  z = +32767");
    }
}

TEST(ConsoleSamplingOnTheSimulator, FailedGyroConfigurationEndsTheRun) {
    ProcessResult result =
        RunConsole(CONSOLE_SIM_DRIVER_DIR, "gyro_config_fails.json", "0\n", false);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.output, kListing + "Error while configuring the gyro.\n");
    EXPECT_EQ(result.exitStatus, 1);
}

// What the console asks of the chip, read from the simulator's trace: latency 75 ms, the clock
// at 1 MHz, mode 0 with chip select on line 0 active low (released value 0x08, direction 0x0B),
// the configuration frame written once, the status read until it shows a sample, and the sample
// request over and over, each framed by chip select.
TEST(ConsoleSamplingOnTheSimulator, ConfiguresTheChannelAndTheGyroWithTheirFixedValues) {
    const std::string tracePath = scratchPath("console_fixed_values.trace");
    std::remove(tracePath.c_str());
    ProcessResult result =
        RunConsole(CONSOLE_SIM_DRIVER_DIR, "constant_rates.json", "0\n", false, tracePath);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1);

    std::ifstream trace(tracePath);
    ASSERT_TRUE(trace.is_open()) << tracePath;
    std::vector<std::string> latencies;
    std::vector<std::string> clocks;
    std::vector<std::string> written;  // the data of each successful write, from the pins on
    const std::regex writeLine("UB_Write UB6B01A status=0 .* data=([0-9a-f]*)( \\| (.*))?");
    std::string line;
    while (std::getline(trace, line)) {
        std::smatch match;
        if (line.rfind("UB_SetLatencyTimer ", 0) == 0) {
            latencies.push_back(line.substr(line.find("latency=")));
        } else if (std::regex_match(line, match, writeLine)) {
            if (match[3].str().rfind("clock divisor", 0) == 0) {
                clocks.push_back(match[3]);
            }
            if (!written.empty() || match[1] == "80080b") {
                written.push_back(match[1]);
            }
        }
    }
    trace.close();

    EXPECT_THAT(latencies, ::testing::ElementsAre("latency=75"));
    EXPECT_THAT(clocks, ::testing::ElementsAre("clock divisor 5 (1000000 Hz)"));
    const std::vector<std::string> sample = {"80000b", "310600", "e8000000000000", "80080b"};
    std::vector<std::string> expected = {"80080b", "80000b", "110500", "607f29080000", "80080b",
                                         "80000b", "310100", "a700",   "80080b"};
    expected.insert(expected.end(), sample.begin(), sample.end());
    expected.insert(expected.end(), sample.begin(), sample.end());
    expected.insert(expected.end(), {"80000b", "310600"});  // the third request's data fails
    EXPECT_EQ(written, expected);
}

#ifndef _WIN32

// An interrupt, a termination request or a closed output pipe (`spibridge-gyro | head`) while
// sampling ends the run between two samples: every request sent was answered (and printed,
// while there was somewhere to print), the channel is closed (its final pin state, chip select
// released, is the last command the chip gets) and the status tells the signal (a closed pipe
// as the pipe's signal). A close that fails is reported instead.
TEST(ConsoleStop, ClosesTheChannelBetweenSamplesAndTellsTheSignal) {
    const std::string sampleLine = "x =  +1000,  y =    -10,  z = +32767";
    struct Case {
        const char *what;
        int signal;
        const char *config;
        std::string ending;  // after the last sample line
        int exitStatus;
        const char *closeStatus;
        bool closeOutput = false;
    };
    const Case cases[] = {
        {"interrupt", SIGINT, "steady_rates.json", "", 130, "0"},
        {"termination request", SIGTERM, "steady_rates.json", "", 143, "0"},
        {"interrupt, the close fails", SIGINT, "close_fails.json",
         "Error while closing the SPI channel.\n", 1, "4"},
        {"output pipe closed", SIGPIPE, "steady_rates.json", "", 141, "0", true},
    };
    for (const Case &c : cases) {
        const std::string tracePath =
            scratchPath("stop-" + std::to_string(c.signal) + "-" + c.config + ".trace");
        std::remove(tracePath.c_str());  // traces append
        // Input stays open: a program that read on after the signal would wait and time out.
        ProcessSpec spec = ConsoleSpec(CONSOLE_SIM_DRIVER_DIR, c.config, "0\n", false, tracePath);
        spec.steps = {{c.closeOutput ? 0 : c.signal, sampleLine, 3}};
        ProcessResult result = RunProcess(spec);
        EXPECT_FALSE(result.timedOut) << c.what;
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.what;
        EXPECT_EQ(result.errors, "") << c.what;
        const std::vector<std::string> lines =
            SampleLines(result.output, kOneChannelListing, c.ending);
        EXPECT_GE(lines.size(), 3u) << c.what;
        for (const std::string &line : lines) {
            ASSERT_EQ(line, sampleLine) << c.what;
        }

        std::ifstream trace(tracePath);
        ASSERT_TRUE(trace.is_open()) << c.what;
        const std::regex writeLine("UB_Write UB6B01A status=0 .* data=([0-9a-f]*)( \\| .*)?");
        std::vector<std::string> calls;  // the writes' data, the other calls by name
        std::string closeStatus;
        size_t requests = 0;
        std::string line;
        while (std::getline(trace, line)) {
            std::smatch match;
            if (std::regex_match(line, match, writeLine)) {
                calls.push_back(match[1]);
                requests += match[1] == "e8000000000000";
            } else {
                calls.push_back(line.substr(0, line.find(' ')));
                if (calls.back() == "UB_Close" &&
                    std::regex_search(line, match, std::regex("status=([0-9]+)"))) {
                    closeStatus = match[1];
                }
            }
        }
        if (!c.closeOutput) {
            EXPECT_EQ(requests, lines.size()) << c.what << ": every request was printed";
        }
        // The last sample's request, its answer and chip select's release; then the close.
        ASSERT_GE(calls.size(), 6u) << c.what;
        EXPECT_THAT(std::vector<std::string>(calls.end() - 6, calls.end()),
                    ::testing::ElementsAre("310600", "e8000000000000", "UB_Read", "80080b",
                                           "80080b", "UB_Close"))
            << c.what;
        EXPECT_EQ(closeStatus, c.closeStatus) << c.what;
    }
}

// Started with interrupts ignored, as in the background or under nohup, the console keeps them
// ignored: an interrupt while sampling does nothing, and a termination request still stops it
// with the channel closed.
TEST(ConsoleStop, KeepsAnInterruptThatWasIgnoredAtItsStartIgnored) {
    const std::string sampleLine = "x =  +1000,  y =    -10,  z = +32767";
    ProcessSpec spec = ConsoleSpec(CONSOLE_SIM_DRIVER_DIR, "steady_rates.json", "0\n", false);
    spec.ignoredSignals = {SIGINT};
    spec.steps = {{SIGINT, sampleLine, 3}, {SIGTERM, sampleLine, 6}};
    ProcessResult result = RunProcess(spec);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 143);
    EXPECT_EQ(result.errors, "");
    const std::vector<std::string> lines = SampleLines(result.output, kOneChannelListing, "");
    EXPECT_GE(lines.size(), 6u);
}

#endif  // _WIN32

#endif  // CONSOLE_SIM_DRIVER_DIR

#ifndef _WIN32

// A second interrupt while the channel's close hangs ends the program by that signal, as an
// interrupt ends any program, instead of waiting on a driver that never returns.
TEST(ConsoleStop, ASecondInterruptWhileTheCloseHangsEndsTheProgram) {
    ProcessSpec spec = ConsoleSpec(CONSOLE_DRIVER_CLOSE_HANGS, nullptr, "0\n", false);
    spec.steps = {{SIGINT, "x = ", 2}, {SIGINT, "stub driver: close hangs\n", 1}};
    spec.timeoutMs = 5000;
    ProcessResult result = RunProcess(spec);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, -SIGINT);
    EXPECT_THAT(result.output, ::testing::EndsWith("stub driver: close hangs\n"));
}

#endif  // _WIN32

}  // namespace
