// A waveform left by a process that ends without finishing its dump. POSIX only: the process is
// a fork that ends through _exit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bus/spi_bus.h"
#include "output/vcd_writer.h"
#include "scratch_folder.h"
#include "vcd_dump.h"

namespace {

// One channel streams to the file as it goes, so a process killed before finishing still leaves
// a waveform, up to its last flush a millisecond of simulated time ago.
TEST(VcdWaveformTest, AKilledProcessLeavesAValidFile) {
    std::string path = scratchPath("vcd_killed.vcd");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        VcdWriter writer(path);
        SpiBus bus;
        bus.trace(writer.addScope("KILLED"));
        bus.drive(PinBank::High, 0x00, 0x01, 100);
        bus.drive(PinBank::High, 0x01, 0x01, 2000000);
        bus.drive(PinBank::High, 0x00, 0x01, 2000100);  // after the last flush: lost
        _exit(0);                                       // no destructors, no stdio flush
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    Dump dump = parse(path);
    ASSERT_EQ(dump.scopes, std::vector<std::string>{"KILLED"});
    std::vector<uint64_t> times;
    for (const Change &c : dump.of("KILLED", "GPIOH0")) {
        times.push_back(c.t);
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{100, 2000000}));
}

}  // namespace
