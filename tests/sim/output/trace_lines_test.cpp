// The call trace: one line per call in the documented form, which outside tools parse.
#include <cstdio>
#include <fstream>
#include <string>

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/simulator.h"
#include "scratch_folder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Makes calls on a simulator that writes its trace to a scratch file, then reads the file back and
// compares its lines. Each simulator lives in an inner block or loop body, so it and its trace are
// gone before the file is read and no line can still sit in a buffer. The fixture removes the file
// first, since the expected lists cover the whole file. The test of an unopenable file builds a
// Trace alone and checks the exception's message.
std::vector<std::string> lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    // For a missing file the loop does not run and the result is empty, so the caller's comparison
    // fails.
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

class TraceLines : public ::testing::Test {
  protected:
    // path is set by now, as members are initialised before the constructor body runs, though it
    // is declared further down.
    TraceLines() { std::remove(path.c_str()); }  // traces append

    Simulator make(std::vector<FaultRule> faults = {}) {
        SimConfig c = defaultConfig();
        c.timing = Timing::Instant;
        c.faults = std::move(faults);
        return Simulator(std::move(c), std::make_unique<Trace>(path));
    }

    const std::string path = scratchPath("trace_lines.txt");
};

TEST_F(TraceLines, EveryEntryPointWritesOneLineWithItsFields) {
    {
        Simulator sim = make();
        uint32_t u = 0, v = 0;
        UbHandle h = nullptr;
        UbDeviceInfoNode nodes[3];
        char serial[UB_DEVICE_INFO_TEXT_SIZE], description[UB_DEVICE_INFO_TEXT_SIZE];
        sim.getLibraryVersion(&u);
        sim.createDeviceInfoList(&u);
        sim.getDeviceInfoList(nodes, &u);
        sim.open(1, &h);
        sim.resetDevice(h);
        sim.purge(h, 3);
        sim.setUsbParameters(h, 65536, 65536);
        sim.setChars(h, 0, 0, 0, 0);
        sim.setTimeouts(h, 5000, 5000);
        sim.setLatencyTimer(h, 16);
        sim.setBitMode(h, 0, 2);
        const uint8_t cmd[] = {0x80, 0x08, 0x0B};
        sim.write(h, cmd, 3, &u);
        const uint8_t answer[] = {0xFA, 0xAB};
        sim.channel(1)->deliverToHost(answer, 2);
        sim.getQueueStatus(h, &u);
        uint8_t buf[4];
        // Asks for four bytes with two queued, so n and got differ in the line and the data holds
        // just the two received.
        sim.read(h, buf, 4, &u);
        sim.getDeviceInfo(h, &u, &v, serial, description, nullptr);
        sim.close(h);
    }
    EXPECT_THAT(
        lines(path),
        ElementsAre("UB_GetLibraryVersion - status=0 version=0x10000",
                    "UB_CreateDeviceInfoList - status=0 count=3",
                    "UB_GetDeviceInfoList - status=0 count=3",
                    "UB_Open UB6B01A status=0 index=1 handle=0xb10001",
                    "UB_ResetDevice UB6B01A status=0", "UB_Purge UB6B01A status=0 mask=3",
                    "UB_SetUSBParameters UB6B01A status=0 in=65536 out=65536",
                    "UB_SetChars UB6B01A status=0 event=0 eventEnable=0 error=0 errorEnable=0",
                    "UB_SetTimeouts UB6B01A status=0 read=5000 write=5000",
                    "UB_SetLatencyTimer UB6B01A status=0 latency=16",
                    "UB_SetBitMode UB6B01A status=0 mask=0 mode=2",
                    "UB_Write UB6B01A status=0 n=3 sent=3 data=80080b | set low pins value 0x08 "
                    "direction 0x0B",
                    "UB_GetQueueStatus UB6B01A status=0 queued=2",
                    "UB_Read UB6B01A status=0 n=4 got=2 data=faab",
                    "UB_GetDeviceInfo UB6B01A status=0 type=6 id=0xb006",
                    "UB_Close UB6B01A status=0 handle=0xb10001"));
}

TEST_F(TraceLines, FailedCallsShowTheirArgumentsButNoResults) {
    {
        Simulator sim = make({{EntryPoint::Write, 1, std::nullopt, UB_IO_ERROR, false}});
        UbHandle h = nullptr;
        uint32_t u = 0;
        const uint8_t b[] = {0x87};
        // The default configuration lists three devices, so index 5 does not exist and the line
        // has no serial number to show.
        sim.open(5, &h);
        sim.open(0, &h);
        sim.write(h, b, 1, &u);
        // 0x42 is not a handle this simulator gave out, so this line lacks a serial number too.
        sim.read(reinterpret_cast<UbHandle>(uintptr_t{0x42}), nullptr, 0, &u);
        sim.open(-2, &h);
    }
    // The first open that succeeds gets handle 0xb10001 whether its index is 0, as here, or 1, as
    // above, and the failed open before it does not change that. The failing write keeps n, its
    // argument, but shows neither sent nor data.
    EXPECT_THAT(lines(path), ElementsAre("UB_Open - status=2 index=5",
                                         "UB_Open UB5U001 status=0 index=0 handle=0xb10001",
                                         "UB_Write UB5U001 status=4 n=1", "UB_Read - status=1 n=0",
                                         "UB_Open - status=2 index=-2"));
}

TEST_F(TraceLines, TraceAppendsToAnExistingFile) {
    for (int i = 0; i < 2; ++i) {
        Simulator sim = make();
        uint32_t u = 0;
        sim.createDeviceInfoList(&u);
    }
    // One line from each simulator; a trace that truncated the file would leave 1. Creating and
    // destroying a simulator adds no line of its own.
    EXPECT_EQ(lines(path).size(), 2u);
}

// The name is escaped as in every message of the simulator: a line end in it stays on the line.
TEST_F(TraceLines, UnopenableFileIsRefusedWithItsName) {
    // Nothing here creates this folder, so a file in it cannot be opened.
    const std::string folder = scratchPath("no_such_dir");
    try {
        Trace t(folder + "/tr\nace.txt");
        FAIL() << "opened";
    } catch (const std::runtime_error &e) {
        EXPECT_THAT(e.what(), HasSubstr(folder + "/tr\\nace.txt: cannot be opened"));
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
}

// A driver waits without a limit until timeouts are set; the simulator ends such a wait after
// its own limit and says so on the call's line.
TEST_F(TraceLines, AnUnlimitedWaitThatTheSimulatorEndsIsMarked) {
    {
        SimConfig c = defaultConfig();
        c.timing = Timing::Real;
        // The limit for a wait without a timeout. The first read runs into it, and its line
        // reports it as waitEndedMs=30.
        c.unlimitedWait = std::chrono::milliseconds(30);
        Simulator sim(std::move(c), std::make_unique<Trace>(path));
        UbHandle h = nullptr;
        ASSERT_EQ(sim.open(1, &h), UB_OK);
        uint8_t out[2];
        uint32_t got = 9;
        ASSERT_EQ(sim.read(h, out, 2, &got), UB_OK);
        EXPECT_EQ(got, 0u);
        ASSERT_EQ(sim.setTimeouts(h, 0, 0), UB_OK);
        ASSERT_EQ(sim.read(h, out, 2, &got), UB_OK);
    }
    // Both reads return status 0 and no bytes; the mark alone tells the wait that the simulator
    // cut off from the read made after timeouts were set.
    EXPECT_THAT(lines(path), ElementsAre("UB_Open UB6B01A status=0 index=1 handle=0xb10001",
                                         "UB_Read UB6B01A status=0 n=2 got=0 data= waitEndedMs=30",
                                         "UB_SetTimeouts UB6B01A status=0 read=0 write=0",
                                         "UB_Read UB6B01A status=0 n=2 got=0 data="));
}

}  // namespace
