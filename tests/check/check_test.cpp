// spibridge-check as its user meets it: the command line, a missing driver, and runs on the
// simulated bridge with a sound wire from data out to data in, with each fault a wire can have,
// with no wire at all, and with calls that fail, judged by the table, the verdict and the exit
// status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "run_process.h"
#include "scratch_folder.h"

namespace {

using ::testing::HasSubstr;

const std::string kUsage =
    "Usage: spibridge-check [--channel N | --serial TEXT | --description TEXT] [--quick]\n"
    "                       [--gpio DIR:VALUE] [--verbose]\n"
    "       spibridge-check --help | --version\n";

ProcessSpec CheckSpec(const std::string &driverDir, const std::optional<std::string> &config,
                      const std::vector<std::string> &arguments) {
#ifdef _WIN32
    ProcessSpec process = DriverProgramSpec(driverDir + "/" + CHECK_PROGRAM_NAME, driverDir);
#else
    ProcessSpec process = DriverProgramSpec(CHECK_PROGRAM, driverDir);
#endif
    process.environment["USBBRIDGE_SIM_CONFIG"] = config;
    process.arguments = arguments;
    return process;
}

// Arguments are answered before the driver is loaded (there is none on this library path).
TEST(CheckArguments, AnswersHelpAndVersionAndRefusesTheRest) {
    struct Case {
        std::vector<std::string> arguments;
        int exitStatus;
        const char *outputPattern;  // the whole of standard output
        std::string errors;
    };
    const Case cases[] = {
        {{"--help"},
         0,
         R"(Usage: spibridge-check [\s\S]*low byte line 1[\s\S]*Exit status[\s\S]*)",
         ""},
        {{"--version"}, 0, "spibridge-check " CHECK_VERSION "\n", ""},
        {{"--frob"}, 2, "", "spibridge-check: unknown option '--frob'\n" + kUsage},
        {{"0"}, 2, "", "spibridge-check: unexpected argument '0'\n" + kUsage},
        {{"--channel"}, 2, "", "spibridge-check: '--channel' needs a value\n" + kUsage},
        {{"--channel", "1", "--serial", "S"},
         2,
         "",
         "spibridge-check: '--channel' does not go with '--serial' or '--description'\n" + kUsage},
        {{"--channel", "one"}, 2, "", "spibridge-check: bad channel number 'one'\n" + kUsage},
        {{"--channel", "-1"}, 2, "", "spibridge-check: bad channel number '-1'\n" + kUsage},
        {{"--channel", ""}, 2, "", "spibridge-check: bad channel number ''\n" + kUsage},
        {{"--channel", "4294967296"},
         2,
         "",
         "spibridge-check: bad channel number '4294967296'\n" + kUsage},
        {{"--quick", "--quick"}, 2, "", "spibridge-check: '--quick' given twice\n" + kUsage},
        {{"--channel", "0", "--quick", "--channel", "1"},
         2,
         "",
         "spibridge-check: '--channel' given twice\n" + kUsage},
        {{"--help", "--quick"}, 2, "", "spibridge-check: '--help' stands alone\n" + kUsage},
        {{"--quick", "--version"}, 2, "", "spibridge-check: '--version' stands alone\n" + kUsage},
    };
    for (const Case &c : cases) {
        const std::string what = ::testing::PrintToString(c.arguments);
        const ProcessResult result =
            RunProcess(CheckSpec(CHECK_NO_DRIVER_DIR, std::nullopt, c.arguments));
        EXPECT_FALSE(result.timedOut) << what;
        EXPECT_EQ(result.exitStatus, c.exitStatus) << what;
        EXPECT_TRUE(std::regex_match(result.output, std::regex(c.outputPattern)))
            << what << ": " << result.output;
        EXPECT_EQ(result.errors, c.errors) << what;
    }
}

// Without a driver the check says so in one line, with the loader's own words, and ends.
TEST(CheckDriver, MissingDriverIsOneLineAndStatusOne) {
    const ProcessResult result = RunProcess(CheckSpec(CHECK_NO_DRIVER_DIR, std::nullopt, {}));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_TRUE(std::regex_match(
        result.errors,
        std::regex("spibridge-check: cannot load the bridge driver \\(driver library absent\\): "
                   "[^\n]+\n")))
        << result.errors;
}

#ifdef CHECK_SIM_DRIVER_DIR

// One row of the table.
struct Row {
    int mode;
    std::string clock;
    uint64_t checked;
    uint64_t errors;
    std::string note;  // a failed call, if any
};

std::vector<Row> TableRows(const std::string &output) {
    const std::regex row(
        "^ *([0-3])  +([0-9.]+ [kM]Hz|-)  +([0-9]+)  +([0-9]+)  +([0-9.]+ us|-)"
        "  +([0-9.]+ [kM]B/s|-)  +([0-9.]+|-)(  (.*))?$");
    std::vector<Row> rows;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        end = end == std::string::npos ? output.size() : end;
        const std::string line = output.substr(at, end - at);
        std::smatch m;
        if (std::regex_match(line, m, row)) {
            rows.push_back(Row{std::stoi(m[1]), m[2], std::stoull(m[3]), std::stoull(m[4]), m[9]});
        }
        at = end + 1;
    }
    return rows;
}

// A device set in instant timing: one chip of `type` whose channel carries `spi`, and `more`
// devices after it.
std::string WriteRig(const std::string &name, const std::string &spi, int type = 6,
                     const std::string &faults = "[]", const std::string &more = "") {
    const std::string path = scratchPath(name + ".json");
    std::ofstream(path) << R"({"timing": "instant", "faults": )" << faults
                        << R"(, "devices": [{"type": )" << type
                        << R"(, "locationId": "0x21", "serialNumber": "CK1",)"
                        << R"( "description": "Check Bridge", "spi": )" << spi << "}" << more
                        << "]}";
    return path;
}

ProcessResult RunCheck(const std::string &config, std::vector<std::string> arguments = {}) {
    arguments.push_back("--quick");
    return RunProcess(CheckSpec(CHECK_SIM_DRIVER_DIR, config, arguments));
}

const char kWire[] = R"([{"device": "wire"}])";

// Every mode at the chip's fastest clock and at 1 MHz, every byte back as it went out; the
// fastest is 30 MHz, and 6 MHz on the dual full-speed chip.
TEST(CheckOnAWire, PassesEveryModeAtEachClock) {
    struct Case {
        int type;
        const char *fastest;
        const char *limit;
    };
    const Case cases[] = {{6, "30.000 MHz", "30 MHz"}, {4, "6.000 MHz", "6 MHz"}};
    for (const Case &c : cases) {
        const ProcessResult result =
            RunCheck(WriteRig("wire-" + std::to_string(c.type), kWire, c.type));
        EXPECT_EQ(result.exitStatus, 0) << c.type;
        EXPECT_EQ(result.errors, "") << c.type;
        EXPECT_EQ(
            result.output.rfind("Channel 0: Check Bridge, serial number CK1, device type " +
                                    std::to_string(c.type) + ", clock up to " + c.limit + ".\n",
                                0),
            0u)
            << result.output;
        const std::vector<Row> rows = TableRows(result.output);
        ASSERT_EQ(rows.size(), 8u) << result.output;
        uint64_t checked = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].mode, static_cast<int>(i / 2)) << result.output;
            EXPECT_EQ(rows[i].clock, i % 2 == 0 ? c.fastest : "1.000 MHz") << result.output;
            EXPECT_GT(rows[i].checked, 1000u) << result.output;
            EXPECT_EQ(rows[i].errors, 0u) << result.output;
            EXPECT_EQ(rows[i].note, "") << result.output;
            checked += rows[i].checked;
        }
        EXPECT_THAT(result.output,
                    HasSubstr("\nPASSED: 4 modes at 2 clocks each, " + std::to_string(checked) +
                              " bytes checked, no errors.\n"));
    }
}

// Each fault spoils every row, and the verdict tells what it saw: a stuck line looks like no
// wire at all, an inverting one is named, a flipping one is counted, about one byte in n.
TEST(CheckOnAWire, CountsWhatEachFaultSpoils) {
    const std::string wireMessage =
        "Wire data out \\(low byte line 1\\) to data in \\(low byte line 2\\) of channel 0, with "
        "nothing else driving data in, and run the check again\\.\n";
    struct Case {
        const char *name;
        const char *fault;
        std::string verdict;  // the text after the table's blank line, as a pattern
        uint64_t flipEvery;   // 0: every byte may be wrong
    };
    const Case cases[] = {
        {"stuck-low", R"({"stuck": 0})",
         "FAILED: nothing came back, every bit read low \\(0x00\\)\\.\n" + wireMessage, 0},
        {"stuck-high", R"({"stuck": 1})",
         "FAILED: nothing came back, every bit read high \\(0xFF\\)\\.\n" + wireMessage, 0},
        {"inverted", R"({"inverted": true})",
         "FAILED: ([0-9]+) of \\1 bytes wrong or missing, failed calls: 0, every bit came back "
         "inverted; first: mode 0 at 30\\.000 MHz, SPI_ReadWrite: byte 0 came back .*\\.\n",
         0},
        {"flip", R"({"flipEvery": 40})",
         "FAILED: [0-9]+ of [0-9]+ bytes wrong or missing, failed calls: 0; first: mode 0 at "
         "30\\.000 MHz, SPI_ReadWrite: byte 39 came back .*\\.\n",
         40},
    };
    for (const Case &c : cases) {
        const std::string spi = std::string(R"([{"device": "wire", "fault": )") + c.fault + "}]";
        const ProcessResult result = RunCheck(WriteRig(c.name, spi));
        EXPECT_EQ(result.exitStatus, 1) << c.name;
        const std::vector<Row> rows = TableRows(result.output);
        ASSERT_EQ(rows.size(), 8u) << result.output;
        uint64_t checked = 0, errors = 0;
        for (const Row &row : rows) {
            EXPECT_GT(row.errors, 0u) << c.name << "\n" << result.output;
            checked += row.checked;
            errors += row.errors;
        }
        if (c.flipEvery != 0) {
            EXPECT_GE(errors, checked / c.flipEvery / 2) << result.output;
            EXPECT_LE(errors, 2 * checked / c.flipEvery) << result.output;
        }
        const size_t blank = result.output.find("\n\n", result.output.find("mode "));
        ASSERT_NE(blank, std::string::npos) << result.output;
        const std::string verdict = result.output.substr(blank + 2);
        EXPECT_TRUE(std::regex_match(verdict, std::regex(c.verdict))) << c.name << ": " << verdict;
    }
}

// Nothing on data in: every byte reads high, and the check says what to wire, on the channel
// it checked.
TEST(CheckWithoutAWire, SaysWhatToWire) {
    const std::string second =
        R"(, {"type": 6, "locationId": "0x22", "serialNumber": "CK2", "spi": []})";
    const ProcessResult result =
        RunCheck(WriteRig("no-wire", kWire, 6, "[]", second), {"--channel", "1"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(TableRows(result.output).size(), 8u) << result.output;
    EXPECT_THAT(result.output,
                HasSubstr("\n\nFAILED: nothing came back, every bit read high (0xFF).\n"
                          "Wire data out (low byte line 1) to data in (low byte line 2) of "
                          "channel 1, with nothing else driving data in, and run the check "
                          "again.\n"));
}

TEST(CheckChannel, RefusesAChannelThatIsNotThere) {
    const ProcessResult result = RunCheck(WriteRig("one-channel", kWire), {"--channel", "1"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, "spibridge-check: no channel 1 (channels attached: 1)\n");
}

// A call that fails shows in its row and in the verdict, the bytes it did not bring back counted
// as missing. A failed set-up ends the run there; a failed transfer spoils its row only, as the
// next row sets the channel up afresh.
TEST(CheckCalls, AFailedCallShowsInItsRowAndTheVerdict) {
    const std::string ioError = "returned 4 (i/o error)";
    struct Case {
        const char *name;
        const char *fault;
        size_t rows;
        size_t failedRow;
        uint64_t missing;  // the failed row's errors
        std::string note;
        std::string first;
    };
    const Case cases[] = {
        {"set-up-fails", R"({"call": "UB_SetLatencyTimer", "nth": 1, "status": 4})", 1, 0, 0,
         "SPI_InitChannel " + ioError, "mode 0, SPI_InitChannel " + ioError},
        // The answers of the first row's bulk transaction, its last call, in the one read of
        // 29296 bytes (30 MHz / 1024) the quick check makes.
        {"bulk-read-fails", R"({"call": "UB_Read", "nth": 1, "size": 29296, "status": 4})", 8, 0,
         29296, "SPI_Transfer (bulk) " + ioError,
         "mode 0 at 30.000 MHz, SPI_Transfer (bulk) " + ioError},
    };
    for (const Case &c : cases) {
        const ProcessResult result =
            RunCheck(WriteRig(c.name, kWire, 6, std::string("[") + c.fault + "]"));
        EXPECT_EQ(result.exitStatus, 1) << c.name;
        const std::vector<Row> rows = TableRows(result.output);
        ASSERT_EQ(rows.size(), c.rows) << result.output;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].note, i == c.failedRow ? c.note : "") << result.output;
            EXPECT_EQ(rows[i].errors, i == c.failedRow ? c.missing : 0u) << result.output;
        }
        EXPECT_THAT(result.output, HasSubstr(", failed calls: 1; first: " + c.first + ".\n"));
    }
}

// The shipped example rig in real timing: the quick check passes there too, its rates measured.
TEST(CheckOnAWire, PassesInRealTiming) {
    const ProcessResult result = RunCheck(std::string(CHECK_SIM_CONFIGS) + "/wire.json");
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    const std::vector<Row> rows = TableRows(result.output);
    EXPECT_EQ(rows.size(), 8u) << result.output;
    EXPECT_THAT(result.output, HasSubstr("\nPASSED: 4 modes at 2 clocks each, "));
}

#endif  // CHECK_SIM_DRIVER_DIR

}  // namespace
