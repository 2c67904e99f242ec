// Bringing an opened channel into engine mode: the order of the driver calls and command bytes,
// the clock divider, the synchronisation echo, the input drain and what each failure stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine.h"
#include "engine_start.h"
#include "fake_driver.h"
#include "infra.h"
#include "state.h"

namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

// An arbitrary non-null value. These tests call the engine directly without opening a channel, and
// compare this value with the handle the driver calls receive.
const DeviceHandle kHandle = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x5A00));

class EngineInit : public ::testing::Test {
  protected:
    FakeDriver fake;
    SleepRecorder sleeps;

    void TearDown() override { ResetLibrary(); }

    // A chip that answers both probes at once, plus two stray bytes that turn up only when the
    // final drain looks (the fourth queue check).
    void AnswerProbesWithLateBytes() {
        fake.answerProbes();
        // One entry is used up per queue check. The three empty ones fall to the first drain and
        // the two probe polls, so an extra check anywhere before the final drain would hand out
        // the stray bytes in the wrong place.
        fake.arrivals = {{}, {}, {}, {0x33, 0x44}};
    }

    // Arguments of the nth call to the named entry point, counting from 1. With fewer calls than
    // that the result is empty, so a comparison with expected arguments fails instead of reading
    // past the log.
    std::vector<uint32_t> ArgsOf(const std::string &name, int nth) const {
        int seen = 0;
        for (const DriverCall &call : fake.calls) {
            // The counter advances only on a matching name, because the right-hand side isn't
            // evaluated otherwise.
            if (call.name == name && ++seen == nth) {
                return call.args;
            }
        }
        return {};
    }
};

TEST_F(EngineInit, RunsTheSequenceInOrder) {
    AnswerProbesWithLateBytes();
    ASSERT_EQ(StartEngine(kHandle, 1000000, 16), 0u);

    EXPECT_THAT(fake.names(),
                ElementsAre("UB_GetDeviceInfo", "UB_ResetDevice", "UB_Purge", "UB_SetUSBParameters",
                            "UB_SetChars", "UB_SetTimeouts", "UB_SetLatencyTimer", "UB_SetBitMode",
                            "UB_SetBitMode", "UB_Write",                 // loopback on
                            "UB_GetQueueStatus",                         // drain
                            "UB_Write", "UB_GetQueueStatus", "UB_Read",  // first probe
                            "UB_Write", "UB_GetQueueStatus", "UB_Read",  // second probe
                            "UB_Write", "UB_Write", "UB_Write",          // clock, loopback off
                            "UB_GetQueueStatus", "UB_Read"));            // final drain
    for (const DriverCall &call : fake.calls) {
        if (call.name != "UB_CreateDeviceInfoList") {
            EXPECT_EQ(call.handle, kHandle) << call.name;
        }
    }
    EXPECT_THAT(ArgsOf("UB_GetDeviceInfo", 1), ElementsAre(0u));  // null last argument
    EXPECT_THAT(ArgsOf("UB_Purge", 1), ElementsAre(UB_PURGE_RX | UB_PURGE_TX));
    EXPECT_THAT(ArgsOf("UB_SetUSBParameters", 1), ElementsAre(65536u, 65536u));
    EXPECT_THAT(ArgsOf("UB_SetChars", 1), ElementsAre(0u, 0u, 0u, 0u));
    EXPECT_THAT(ArgsOf("UB_SetTimeouts", 1), ElementsAre(5000u, 5000u));
    EXPECT_THAT(ArgsOf("UB_SetLatencyTimer", 1), ElementsAre(16u));
    EXPECT_THAT(ArgsOf("UB_SetBitMode", 1), ElementsAre(0u, 0u));
    EXPECT_THAT(ArgsOf("UB_SetBitMode", 2), ElementsAre(0u, 2u));
    EXPECT_THAT(ArgsOf("UB_Read", 3), ElementsAre(2u));  // the late bytes are read and dropped

    EXPECT_THAT(fake.writes(), ElementsAre(Bytes{0x84}, Bytes{0xAA}, Bytes{0xAB}, Bytes{0x8B},
                                           Bytes{0x86, 0x05, 0x00}, Bytes{0x85}));
    EXPECT_TRUE(fake.input.empty());
    EXPECT_THAT(sleeps.ms(), ElementsAre(1u, 1u, 50u, 20u));
}

struct RangeCase {
    uint32_t clockHz;
    uint32_t latencyMs;
    StatusCode expected;
};

// Both ends of each range are covered: 30 MHz with 255 ms and 1 Hz with 0 ms are accepted. A
// latency of 0 is valid but a clock of 0 is not. Anything outside gives 6 with no driver call
// made.
TEST_F(EngineInit, RejectsOutOfRangeArgumentsBeforeTheDriver) {
    const RangeCase cases[] = {
        {30000000, 255, 0}, {30000001, 16, 6},           {1000000, 256, 6},
        {0, 16, 6},         {0xFFFFFFFF, 0xFFFFFFFF, 6}, {1, 0, 0},
    };
    for (const RangeCase &c : cases) {
        // An accepted row leaves its calls in the log, which would spoil the empty-log check of a
        // refused row after it.
        fake.calls.clear();
        AnswerProbesWithLateBytes();
        EXPECT_EQ(StartEngine(kHandle, c.clockHz, c.latencyMs), c.expected)
            << c.clockHz << " Hz, " << c.latencyMs << " ms";
        if (c.expected != 0) {
            EXPECT_TRUE(fake.calls.empty()) << c.clockHz << " Hz, " << c.latencyMs << " ms";
        }
    }
}

struct ClockCase {
    uint32_t clockHz;
    uint32_t deviceType;
    // Only the writes between the second probe and loopback off: the divide-by-5 choice where the
    // chip has one, then the divisor.
    std::vector<Bytes> clockWrites;
};

// The divider rounds to the lowest rate at or above the request, and changes base just above 6
// MHz. 6000001 Hz goes into 30 MHz four whole times, giving divisor 3 and 7.5 MHz. 92 Hz goes into
// 6 MHz 65217 times, giving divisor 65216, or 0xFEC0, sent as C0 FE. For 91 Hz the divisor would
// be 65933, beyond 16 bits, so it is held at FF FF.
TEST_F(EngineInit, ProgramsTheClockDivider) {
    const ClockCase cases[] = {
        {30000000, UB_DEVICE_DUAL_HIGH_SPEED, {{0x8A}, {0x86, 0x00, 0x00}}},
        {10000000, UB_DEVICE_DUAL_HIGH_SPEED, {{0x8A}, {0x86, 0x02, 0x00}}},
        {6000001, UB_DEVICE_DUAL_HIGH_SPEED, {{0x8A}, {0x86, 0x03, 0x00}}},
        {6000000, UB_DEVICE_DUAL_HIGH_SPEED, {{0x8B}, {0x86, 0x00, 0x00}}},
        {5000000, UB_DEVICE_DUAL_HIGH_SPEED, {{0x8B}, {0x86, 0x00, 0x00}}},
        {1000000, UB_DEVICE_DUAL_HIGH_SPEED, {{0x8B}, {0x86, 0x05, 0x00}}},
        {100000, UB_DEVICE_DUAL_HIGH_SPEED, {{0x8B}, {0x86, 0x3B, 0x00}}},
        {1000, UB_DEVICE_DUAL_HIGH_SPEED, {{0x8B}, {0x86, 0x6F, 0x17}}},
        {1000000, UB_DEVICE_QUAD_HIGH_SPEED, {{0x8B}, {0x86, 0x05, 0x00}}},
        {10000000, UB_DEVICE_SINGLE_HIGH_SPEED, {{0x8A}, {0x86, 0x02, 0x00}}},
        // The dual full-speed chip never gets a divide-by-5 command; its base is 6 MHz.
        {1000000, UB_DEVICE_DUAL_FULL_SPEED, {{0x86, 0x05, 0x00}}},
        {30000000, UB_DEVICE_DUAL_FULL_SPEED, {{0x86, 0x00, 0x00}}},
        {6000000, UB_DEVICE_DUAL_FULL_SPEED, {{0x86, 0x00, 0x00}}},
        {2000000, UB_DEVICE_DUAL_FULL_SPEED, {{0x86, 0x02, 0x00}}},
        // Below the slowest rate the divider makes: the slowest, not a wrapped divisor.
        {92, UB_DEVICE_DUAL_HIGH_SPEED, {{0x8B}, {0x86, 0xC0, 0xFE}}},
        {91, UB_DEVICE_DUAL_HIGH_SPEED, {{0x8B}, {0x86, 0xFF, 0xFF}}},
        {1, UB_DEVICE_DUAL_HIGH_SPEED, {{0x8B}, {0x86, 0xFF, 0xFF}}},
        {92, UB_DEVICE_DUAL_FULL_SPEED, {{0x86, 0xC0, 0xFE}}},
        {91, UB_DEVICE_DUAL_FULL_SPEED, {{0x86, 0xFF, 0xFF}}},
    };
    for (const ClockCase &c : cases) {
        FakeDriver chip;  // a fresh device for each row
        chip.answerProbes();
        // The type is what the engine learns from the driver at the start of the sequence, and it
        // decides whether a divide-by-5 command is sent at all.
        chip.deviceType = c.deviceType;
        EXPECT_EQ(StartEngine(kHandle, c.clockHz, 16), 0u) << c.clockHz;
        std::vector<Bytes> expected = {{0x84}, {0xAA}, {0xAB}};
        expected.insert(expected.end(), c.clockWrites.begin(), c.clockWrites.end());
        expected.push_back({0x85});
        EXPECT_EQ(chip.writes(), expected) << c.clockHz << " Hz on type " << c.deviceType;
    }
}

struct EchoCase {
    const char *what;
    // With 1 the probe is written again before each poll; with 0 it is written once and then only
    // polled for.
    uint8_t resendEachPoll;
    uint8_t badCommand;
    std::deque<Bytes> arrivals;  // what the chip has sent by each poll
    int polls;                   // polls until the echo is recognised
};

// The chip answers an unknown command with FA followed by that command byte, and the search for
// this pair carries over from one read to the next. In FA 00 AA the 00 cancels the marker, so the
// AA doesn't count and polling goes on. Because the first probe is resent, several of its answers
// may still be queued when the second starts; the pairs ending in AA must not satisfy a wait for
// AB.
TEST_F(EngineInit, RecognisesTheBadCommandEcho) {
    const EchoCase cases[] = {
        {"answer in one read", 1, 0xAA, {{0xFA, 0xAA}}, 1},
        {"answer split across reads", 1, 0xAA, {{0x00, 0xFA}, {0xAA}}, 2},
        {"marker kept over a second FA", 1, 0xAA, {{0xFA, 0xFA, 0xAA}}, 1},
        {"probe byte alone is no answer", 1, 0xAA, {{0xAA}, {0xFA, 0xAA}}, 2},
        {"marker cleared by another byte", 1, 0xAA, {{0xFA, 0x00, 0xAA}, {}, {0xFA, 0xAA}}, 3},
        {"marker cleared across reads", 1, 0xAA, {{0xFA}, {0x01}, {0xAA}, {0xFA, 0xAA}}, 4},
        {"bytes after the answer dropped", 1, 0xAA, {{0x12, 0xFA, 0xAA, 0x34, 0xFA}}, 1},
        {"late first-probe answers skipped", 0, 0xAB, {{0xFA, 0xAA, 0xFA, 0xAA}, {0xFA, 0xAB}}, 2},
    };
    for (const EchoCase &c : cases) {
        FakeDriver chip;
        chip.arrivals = c.arrivals;
        // Starts as neither 0 nor 1, so the check below shows that the call wrote it.
        uint8_t cmdEchoed = 0xEE;
        EXPECT_EQ(Engine_EchoBadCommand(kHandle, c.resendEachPoll, c.badCommand, &cmdEchoed), 0u)
            << c.what;
        EXPECT_EQ(cmdEchoed, 1) << c.what;
        EXPECT_EQ(chip.count("UB_GetQueueStatus"), c.polls) << c.what;
        // Resending writes the probe once per poll, otherwise once before polling.
        const Bytes probes(c.resendEachPoll ? c.polls : 1, c.badCommand);
        EXPECT_EQ(chip.written(), probes) << c.what;
        // Whatever follows the echo in the same read is consumed with it, so it can't be taken for
        // a later answer.
        EXPECT_TRUE(chip.input.empty()) << c.what;
    }
}

TEST_F(EngineInit, SilentChipEndsWithEighteenAfterTheLastPoll) {
    uint8_t cmdEchoed = 0xEE;
    EXPECT_EQ(Engine_EchoBadCommand(kHandle, 1, 0xAA, &cmdEchoed), 18u);
    EXPECT_EQ(cmdEchoed, 0);
    EXPECT_EQ(fake.written(), Bytes(4097, 0xAA));
    EXPECT_EQ(sleeps.ms(), std::vector<uint32_t>(4097, 1));

    // Through the whole sequence: no second probe and no clock command.
    fake.calls.clear();
    sleeps.waits.clear();
    EXPECT_EQ(StartEngine(kHandle, 1000000, 16), 18u);
    Bytes expected(1, 0x84);
    expected.insert(expected.end(), 4097, 0xAA);
    EXPECT_EQ(fake.written(), expected);
    EXPECT_EQ(sleeps.waits.size(), 4097u);
    EXPECT_THAT(sleeps.ms(), Each(1u));
}

// An echo after 4095 quiet polls arrives on poll 4096 and is accepted. After 4096 quiet polls it
// arrives on poll 4097, which is still made, but the result is 18 all the same.
TEST_F(EngineInit, EchoOnTheLastPollStillCountsAsTooLate) {
    struct {
        size_t quietPolls;
        StatusCode expected;
    } const cases[] = {{4095, 0}, {4096, 18}};
    for (const auto &c : cases) {
        FakeDriver chip;
        chip.arrivals.assign(c.quietPolls, Bytes{});
        chip.arrivals.push_back({0xFA, 0xAA});
        uint8_t cmdEchoed = 0;
        EXPECT_EQ(Engine_EchoBadCommand(kHandle, 1, 0xAA, &cmdEchoed), c.expected) << c.quietPolls;
        EXPECT_EQ(chip.count("UB_GetQueueStatus"), static_cast<int>(c.quietPolls) + 1);
    }
}

TEST_F(EngineInit, StaleAnswersAreDrainedBeforeProbing) {
    // An echo left over from an earlier session must not pass for the chip's answer now.
    fake.input = {0xFA, 0xAA, 0xFA, 0xAB};
    // The queued bytes would answer both probes at once if they were still there, so 18 shows that
    // they were drained first. All 4097 writes are probes: switching loopback on is not part of
    // this call.
    EXPECT_EQ(Engine_Synchronize(kHandle), 18u);
    EXPECT_EQ(fake.count("UB_Write"), 4097);  // the first probe never answered
}

// Up to 4096 queued bytes are taken in one read; one more gives 5 without any read.
TEST_F(EngineInit, FloodOfInputDuringTheEchoWaitGivesFive) {
    struct {
        size_t queued;
        StatusCode expected;
        int reads;
    } const cases[] = {{4096, 0, 1}, {4097, 5, 0}};
    for (const auto &c : cases) {
        FakeDriver chip;
        Bytes flood(c.queued, 0x00);
        // The echo sits in the last two bytes, so the accepted case also shows that the read is
        // searched to its end.
        flood[c.queued - 2] = 0xFA;
        flood[c.queued - 1] = 0xAA;
        chip.arrivals = {flood};
        uint8_t cmdEchoed = 0;
        EXPECT_EQ(Engine_EchoBadCommand(kHandle, 1, 0xAA, &cmdEchoed), c.expected) << c.queued;
        EXPECT_EQ(chip.count("UB_Read"), c.reads) << c.queued;
    }
}

TEST_F(EngineInit, DrainReadsAtMostAScratchBufferAtATime) {
    fake.input.assign(10000, 0x5A);
    EXPECT_EQ(Engine_DrainInput(kHandle), 0u);
    // One queue check and three reads: the count is asked for once and worked off in pieces, 4096
    // + 4096 + 1808 = 10000, without asking again between reads.
    EXPECT_EQ(fake.calls.size(), 4u);
    EXPECT_THAT(ArgsOf("UB_Read", 1), ElementsAre(4096u));
    EXPECT_THAT(ArgsOf("UB_Read", 2), ElementsAre(4096u));
    EXPECT_THAT(ArgsOf("UB_Read", 3), ElementsAre(1808u));
    EXPECT_TRUE(fake.input.empty());

    fake.calls.clear();
    EXPECT_EQ(Engine_DrainInput(kHandle), 0u);
    EXPECT_THAT(fake.names(), ElementsAre("UB_GetQueueStatus"));
}

// A driver whose queue count promises bytes that its reads never deliver.
UbStatus UB_API ReadNothing(UbHandle, void *, uint32_t, uint32_t *bytesRead) {
    *bytesRead = 0;
    // Success with zero bytes, so the drain can't rely on the status to notice that nothing is
    // coming.
    return UB_OK;
}

TEST_F(EngineInit, DrainEndsWhenAReadDeliversNothing) {
    fake.input.assign(100, 0x00);
    g_driver.Read = ReadNothing;  // the fake puts its own table back when it goes
    EXPECT_EQ(Engine_DrainInput(kHandle), 0u);
}

struct StepFailure {
    const char *step;
    const char *entryPoint;
    // Which call of that entry point fails, counted from 1 over the whole sequence.
    int nth;
};

// Fails each driver call of the start-up in turn and expects its status back unchanged, with
// nothing run after it. The rows depend on the order of the calls: UB_Write 1 is loopback on, 2
// and 3 are the probes, 4 and 5 the clock, 6 loopback off. A write added to the sequence shifts
// the numbers after it.
TEST_F(EngineInit, AFailingStepEndsTheSequence) {
    const StepFailure steps[] = {
        {"device type", "UB_GetDeviceInfo", 1},
        {"reset", "UB_ResetDevice", 1},
        {"purge", "UB_Purge", 1},
        {"transfer sizes", "UB_SetUSBParameters", 1},
        {"special characters", "UB_SetChars", 1},
        {"timeouts", "UB_SetTimeouts", 1},
        {"latency timer", "UB_SetLatencyTimer", 1},
        {"bit-mode reset", "UB_SetBitMode", 1},
        {"engine mode", "UB_SetBitMode", 2},
        {"loopback on", "UB_Write", 1},
        {"drain before the probes", "UB_GetQueueStatus", 1},
        {"first probe write", "UB_Write", 2},
        {"first probe poll", "UB_GetQueueStatus", 2},
        {"first probe read", "UB_Read", 1},
        {"second probe write", "UB_Write", 3},
        {"second probe poll", "UB_GetQueueStatus", 3},
        {"second probe read", "UB_Read", 2},
        {"divide-by-5", "UB_Write", 4},
        {"divisor", "UB_Write", 5},
        {"loopback off", "UB_Write", 6},
        {"final drain poll", "UB_GetQueueStatus", 4},
        {"final drain read", "UB_Read", 3},
    };
    for (const StepFailure &s : steps) {
        FakeDriver chip;
        chip.answerProbes();
        // The late bytes are needed for the last row: with an empty queue the final drain makes no
        // third read, and nothing would fail.
        chip.arrivals = {{}, {}, {}, {0x33, 0x44}};
        chip.failNth(s.entryPoint, s.nth, UB_IO_ERROR);
        EXPECT_EQ(StartEngine(kHandle, 1000000, 16), UB_IO_ERROR) << s.step;
        ASSERT_FALSE(chip.calls.empty());
        EXPECT_EQ(chip.calls.back().name, s.entryPoint) << s.step << ": a later step ran";
        // The name alone wouldn't show a second call to the same entry point, such as setting
        // engine mode after the bit-mode reset failed or retrying a failed write; the count does.
        EXPECT_EQ(chip.count(s.entryPoint), s.nth) << s.step;
    }
}

}  // namespace
