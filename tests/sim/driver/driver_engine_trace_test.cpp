// UB_Write trace lines name the engine commands beside the raw bytes, after the unchanged fields.
#include <cstdio>
#include <fstream>
#include <string>

#include <gmock/gmock.h>

#include "driver_engine_fixture.h"
#include "scratch_folder.h"

namespace {

using ::testing::ElementsAre;

// Runs a simulator that traces to a scratch file, drives it through the fixture's calls, then
// reads the file back and compares its UB_Write lines in order. The file is removed before a
// simulator is built on it, since leftover lines would shift the results, and it is read while
// that simulator is still alive.
class EngineTrace : public DriverEngine {
  protected:
    EngineTrace() : path_(scratchPath("engine_trace.txt")) {
        std::remove(path_.c_str());  // traces append
    }

    void buildTraced(const nlohmann::json &config) {
        build(config, std::make_unique<Trace>(path_));
    }

    // The UB_Write lines written so far.
    std::vector<std::string> writeLines() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            // Matches only at the start of the line, so lines of other calls are skipped and
            // indexes into the result count writes alone.
            if (line.rfind("UB_Write ", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    std::string path_;
};

TEST_F(EngineTrace, ClockLinesShowTheRateTheChipRunsAt) {
    nlohmann::json config = oneChannel();
    config["devices"].push_back({{"type", 4}, {"locationId", 0x41}, {"serialNumber", "TS4A001"}});
    buildTraced(config);
    UbHandle high = engineAt(0);
    UbHandle full = engineAt(1);
    // The divisor comes low byte first. Divide by 5 on gives 6 MHz / (5 + 1) = 1 MHz; off, 30 MHz
    // / (3 + 1) = 7.5 MHz. The type 4 device gets 1 MHz from divisor 5 without a divide command.
    write(high, {0x8B, 0x86, 0x05, 0x00, 0x80, 0x08, 0x0B});
    write(high, {0x8A, 0x86, 0x03, 0x00});
    write(full, {0x86, 0x05, 0x00});
    EXPECT_THAT(
        writeLines(),
        ElementsAre("UB_Write TS6A001 status=0 n=7 sent=7 data=8b86050080080b | divide by 5 "
                    "on; clock divisor 5 (1000000 Hz); set low pins value 0x08 direction "
                    "0x0B",
                    "UB_Write TS6A001 status=0 n=4 sent=4 data=8a860300 | divide by 5 off; "
                    "clock divisor 3 (7500000 Hz)",
                    "UB_Write TS4A001 status=0 n=3 sent=3 data=860500 | clock divisor 5 "
                    "(1000000 Hz)"));
}

TEST_F(EngineTrace, CommandsAreNamedOnTheWriteThatCompletesThem) {
    buildTraced(oneChannel());
    UbHandle h = nullptr;
    ASSERT_EQ(sim->open(0, &h), UB_OK);
    write(h, {0x80, 0x08, 0x0B});  // reset mode: serial data
    ASSERT_EQ(sim->setBitMode(h, 0, UB_BITMODE_ENGINE), UB_OK);
    write(h, {0x82, 0x0F});
    // 0xFF is the direction byte that the 0x82 command still lacks, so that command is named here
    // and not on lines[1].
    write(h, {0xFF, 0xAA});
    // A long shifting command: named once, its data only in the raw field, one line.
    write(h, SpiFrames{}.duplex(Bytes(70000 % 65536 + 1, 0x00)));
    uint32_t failed = 0;
    // A null handle leads to no device: its line has a dash for the serial number and neither sent
    // nor data.
    EXPECT_EQ(sim->write(nullptr, nullptr, 0, &failed), UB_INVALID_HANDLE);
    const std::vector<std::string> lines = writeLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "UB_Write TS6A001 status=0 n=3 sent=3 data=80080b | serial data 3 bytes");
    EXPECT_EQ(lines[1], "UB_Write TS6A001 status=0 n=2 sent=2 data=820f");
    EXPECT_EQ(lines[2],
              "UB_Write TS6A001 status=0 n=2 sent=2 data=ffaa | set high pins value 0x0F "
              "direction 0xFF; bad command 0xAA");
    // 70000 % 65536 + 1 is 4465. Comparing from the separator on leaves out the long hex field.
    EXPECT_THAT(lines[3].substr(lines[3].find(" | ")),
                " | bytes out falling edge in rising edge MSB first 4465 bytes");
    EXPECT_EQ(lines[4], "UB_Write - status=" + std::to_string(UB_INVALID_HANDLE) + " n=0");
}

}  // namespace
