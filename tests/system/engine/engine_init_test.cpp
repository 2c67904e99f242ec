// The engine's start brings a simulated channel into engine mode at each clock rate, and the
// chip runs at the rate the divisor gives, with real timing for the latency-bound
// synchronisation.
#include <gmock/gmock.h>

#include "engine_start.h"
#include "engine_system_fixture.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

TEST_F(EngineThroughDriver, ChipRunsAtTheRateEachClockRequestGives) {
    struct Case {
        uint32_t requested;
        uint32_t channel;  // 1: high-speed, 2: full-speed (type 4)
        uint64_t runs;
    };
    const Case cases[] = {
        {30000000, 1, 30000000}, {10000000, 1, 10000000}, {6000001, 1, 7500000},
        {6000000, 1, 6000000},   {5000000, 1, 6000000},   {1000000, 1, 1000000},
        {100000, 1, 100000},     {1000, 1, 1000},         {1000000, 2, 1000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.requested) + " Hz on channel " + std::to_string(c.channel));
        DeviceHandle h = load("engine-instant.json", c.channel);
        ASSERT_EQ(StartEngine(h, c.requested, 16), 0u);
        EXPECT_EQ(lastClockHz(), c.runs);
    }
}

TEST_F(EngineThroughDriver, FullSpeedChipNeverSeesTheDivideBy5Commands) {
    DeviceHandle h = load("engine-instant.json", 2);
    ASSERT_EQ(StartEngine(h, 1000000, 16), 0u);
    for (const std::string &line : traceLines()) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr("divide by 5"))) << line;
    }
}

// Real timing: the echoes reach the host only when the latency timer sends them, so the
// synchronisation polls until then.
TEST_F(EngineThroughDriver, InitialisesWithRealLatency) {
    DeviceHandle h = load("engine-real.json");
    ASSERT_EQ(StartEngine(h, 1000000, 2), 0u);
    EXPECT_EQ(lastClockHz(), 1000000u);
    const std::vector<std::string> lines = traceLines();
    EXPECT_THAT(lines, Contains(HasSubstr("UB_SetLatencyTimer SY6E01A status=0 latency=2")));
    EXPECT_THAT(lines, Contains(HasSubstr("| loopback off")));
    // Both echoes came back through reads.
    std::string read;
    for (const std::string &line : lines) {
        if (line.rfind("UB_Read ", 0) == 0) {
            read += line.substr(line.find("data=") + 5);
        }
    }
    EXPECT_THAT(read, HasSubstr("faaa"));
    EXPECT_THAT(read, HasSubstr("faab"));
}

// A chip that never answers: every probe goes unanswered, the result is 18 and no clock command
// is sent.
TEST_F(EngineThroughDriver, SilentChipFailsSynchronisationAndGetsNoClock) {
    DeviceHandle h = load("engine-silent.json");
    EXPECT_EQ(StartEngine(h, 1000000, 16), 18u);
    EXPECT_EQ(lastClockHz(), 0u);
    size_t probes = 0;
    for (const std::string &line : traceLines()) {
        probes += line.rfind("UB_Write SY6E01A status=0 n=1 sent=1 data=aa |", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(probes, 4097u);
}

}  // namespace
