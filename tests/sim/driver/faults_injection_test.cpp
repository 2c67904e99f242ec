// Fault injection: which calls a rule fails (nth, size, repeat), and that a failing call does
// nothing but return its status.
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/simulator.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks fault rules at two levels. The parameterised test feeds a list of calls to a bare
// FaultInjector and compares the statuses it hands back. The fixture tests build a whole Simulator
// from rules and look for side effects of a failing call: out parameters preset to values such as
// 99 must keep them, and later calls show what state the failed one left. Rules count calls from
// the start of each injector or simulator, so the order and number of calls matter.
struct Call {
    EntryPoint call;
    uint32_t size;
};

struct InjectorCase {
    // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    std::vector<FaultRule> rules;
    std::vector<Call> calls;
    std::vector<UbStatus> expected;  // 0: the call goes through
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InjectorCase; without it a failure would print the parameter as raw bytes.
void PrintTo(const InjectorCase &c, std::ostream *os) {
    *os << c.name;
}

class FaultRules : public ::testing::TestWithParam<InjectorCase> {};

TEST_P(FaultRules, FailExactlyTheChosenCalls) {
    const InjectorCase &c = GetParam();
    FaultInjector injector(c.rules);
    std::vector<UbStatus> got;
    for (const Call &call : c.calls) {
        // An empty optional means that no rule fired. It is recorded as UB_OK, so there is one
        // entry per call and a fault at the wrong call shows.
        got.push_back(injector.onCall(call.call, call.size).value_or(UB_OK));
    }
    EXPECT_EQ(got, c.expected);
}

constexpr EntryPoint W = EntryPoint::Write;
constexpr EntryPoint R = EntryPoint::Read;
constexpr EntryPoint P = EntryPoint::Purge;

// A rule reads as entry point, nth, optional size, status, repeat. With size 3 and nth 2, the
// writes of 1 and 7 bytes are not counted, so the fourth write gets 10. In the last case the
// second rule fails write 1 with 10, yet the first rule has counted that write too: at write 2
// both apply and the first listed gives 4, and write 3 gets 10 again.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultRules,
    ::testing::Values(InjectorCase{"nthOnly",
                                   {{W, 2, std::nullopt, 4, false}},
                                   {{W, 1}, {W, 1}, {W, 1}},
                                   {0, 4, 0}},
                      InjectorCase{"otherCallsDoNotCount",
                                   {{W, 2, std::nullopt, 4, false}},
                                   {{R, 1}, {W, 1}, {P, 0}, {W, 1}},
                                   {0, 0, 0, 4}},
                      InjectorCase{"sizeCountsOnlyMatchingCalls",
                                   {{W, 2, 3u, 10, false}},
                                   {{W, 3}, {W, 1}, {W, 7}, {W, 3}, {W, 3}},
                                   {0, 0, 0, 10, 0}},
                      InjectorCase{"repeatFailsFromNthOn",
                                   {{R, 2, std::nullopt, 4, true}},
                                   {{R, 1}, {R, 1}, {R, 5}, {R, 1}},
                                   {0, 4, 4, 4}},
                      InjectorCase{"repeatWithSize",
                                   {{R, 1, 2u, 18, true}},
                                   {{R, 1}, {R, 2}, {R, 1}, {R, 2}},
                                   {0, 18, 0, 18}},
                      InjectorCase{"rulesCountIndependentlyFirstListedWins",
                                   {{W, 2, std::nullopt, 4, false}, {W, 1, std::nullopt, 10, true}},
                                   {{W, 1}, {W, 1}, {W, 1}},
                                   {10, 4, 10}}),
    [](const ::testing::TestParamInfo<InjectorCase> &p) { return std::string(p.param.name); });

class InjectedFault : public ::testing::Test {
  protected:
    Simulator make(std::vector<FaultRule> rules) {
        SimConfig c = defaultConfig();
        c.timing = Timing::Instant;
        c.faults = std::move(rules);
        return Simulator(std::move(c));
    }
};

TEST_F(InjectedFault, FailingWriteMovesNoBytesAndLeavesTheCountAlone) {
    Simulator sim = make({{W, 2, std::nullopt, UB_IO_ERROR, false}});
    UbHandle h = nullptr;
    ASSERT_EQ(sim.open(1, &h), UB_OK);
    const uint8_t a[] = {1}, b[] = {2}, c[] = {3};
    uint32_t sent = 99;
    EXPECT_EQ(sim.write(h, a, 1, &sent), UB_OK);
    // Set again after the good write, so a count written by the failing call cannot pass for a
    // leftover.
    sent = 99;
    EXPECT_EQ(sim.write(h, b, 1, &sent), UB_IO_ERROR);
    EXPECT_EQ(sent, 99u);
    EXPECT_EQ(sim.write(h, c, 1, &sent), UB_OK);
    EXPECT_THAT(sim.channel(1)->serialOutput(), ElementsAre(1, 3));
}

TEST_F(InjectedFault, FailingReadTakesNothingFromTheQueue) {
    Simulator sim = make({{R, 1, 2u, UB_IO_ERROR, false}});
    UbHandle h = nullptr;
    ASSERT_EQ(sim.open(1, &h), UB_OK);
    const uint8_t answer[] = {0xFA, 0xAA};
    sim.channel(1)->deliverToHost(answer, 2);
    uint8_t buf[2] = {0, 0};
    uint32_t got = 99;
    EXPECT_EQ(sim.read(h, buf, 2, &got), UB_IO_ERROR);
    EXPECT_EQ(got, 99u);
    EXPECT_EQ(buf[0], 0);
    // The same read now gets both bytes, which shows that the failed one left them queued.
    EXPECT_EQ(sim.read(h, buf, 2, &got), UB_OK);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(buf[1], 0xAA);
}

TEST_F(InjectedFault, FailingCallsChangeNoStateAndWriteNoOutParameter) {
    // Each rule fails just the first call of its entry point, so the second open below goes
    // through.
    Simulator sim = make({{EntryPoint::Open, 1, std::nullopt, UB_DEVICE_NOT_FOUND, false},
                          {EntryPoint::CreateDeviceInfoList, 1, std::nullopt, UB_IO_ERROR, false},
                          {EntryPoint::SetBitMode, 1, std::nullopt, UB_IO_ERROR, false},
                          {EntryPoint::GetQueueStatus, 1, std::nullopt, UB_IO_ERROR, false},
                          {EntryPoint::Close, 1, std::nullopt, UB_IO_ERROR, false},
                          {EntryPoint::GetDeviceInfo, 1, std::nullopt, UB_OTHER_ERROR, false}});
    UbHandle h = nullptr;
    EXPECT_EQ(sim.open(1, &h), UB_DEVICE_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(sim.open(1, &h), UB_OK);  // the failed open left the device closed

    uint32_t n = 99;
    EXPECT_EQ(sim.createDeviceInfoList(&n), UB_IO_ERROR);
    EXPECT_EQ(n, 99u);
    UbDeviceInfoNode nodes[3];
    // No rule names this call: it is refused because the failed createDeviceInfoList built no
    // list.
    EXPECT_EQ(sim.getDeviceInfoList(nodes, &n), UB_DEVICE_LIST_NOT_READY);

    EXPECT_EQ(sim.setBitMode(h, 0, UB_BITMODE_ENGINE), UB_IO_ERROR);
    EXPECT_EQ(sim.channel(1)->settings().bitMode, UB_BITMODE_RESET);

    EXPECT_EQ(sim.getQueueStatus(h, &n), UB_IO_ERROR);
    // Still the value set before createDeviceInfoList, so the refused list call has not written it
    // either.
    EXPECT_EQ(n, 99u);

    uint32_t type = 99, id = 99;
    char serial[UB_DEVICE_INFO_TEXT_SIZE] = "untouched", description[UB_DEVICE_INFO_TEXT_SIZE] = "";
    EXPECT_EQ(sim.getDeviceInfo(h, &type, &id, serial, description, nullptr), UB_OTHER_ERROR);
    EXPECT_EQ(type, 99u);
    EXPECT_STREQ(serial, "untouched");

    EXPECT_EQ(sim.close(h), UB_IO_ERROR);
    EXPECT_EQ(sim.purge(h, 3), UB_OK);  // still open
}

TEST_F(InjectedFault, CallsWithBadArgumentsCountTowardsNth) {
    // The fault comes before any check: a refused call is still a call of that entry point.
    Simulator sim = make({{P, 2, std::nullopt, UB_IO_ERROR, false}});
    UbHandle h = nullptr;
    ASSERT_EQ(sim.open(1, &h), UB_OK);
    // Counts as purge 1, so the next one is the rule's second. Were refused calls left out, the
    // two statuses below would be swapped.
    EXPECT_EQ(sim.purge(nullptr, 3), UB_INVALID_HANDLE);
    EXPECT_EQ(sim.purge(h, 3), UB_IO_ERROR);
    EXPECT_EQ(sim.purge(h, 3), UB_OK);
}

}  // namespace
