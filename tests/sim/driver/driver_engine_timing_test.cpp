// When the chip's answers reach the host: held by the latency timer, sent at once by a flush,
// lost to a purge; in real timing a read sleeps until they arrive, in instant timing never.
// Counts and order are checked, never durations.
#include <thread>

#include <gmock/gmock.h>

#include "driver_engine_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RealTiming : public DriverEngine {
  protected:
    void SetUp() override { build(oneChannel(nlohmann::json::object(), "real")); }
};

TEST_F(RealTiming, AnswersWaitForTheLatencyTimerOrAFlush) {
    UbHandle h = engineAt(0);
    // The longest timer restarts now, so the answer cannot have left before the flush.
    ASSERT_EQ(sim->setLatencyTimer(h, 255), UB_OK);
    write(h, {0xAA});
    EXPECT_EQ(queued(h), 0u);
    write(h, {0xAB, 0x87});
    EXPECT_EQ(queued(h), 4u);
    EXPECT_THAT(read(h, 4), ElementsAre(0xFA, 0xAA, 0xFA, 0xAB));
}

TEST_F(RealTiming, ReadSleepsUntilTheLatencyTimerSendsTheAnswer) {
    UbHandle h = engineAt(0, 5000);
    ASSERT_EQ(sim->setLatencyTimer(h, 2), UB_OK);
    write(h, {0xAA});
    EXPECT_THAT(read(h, 2), ElementsAre(0xFA, 0xAA));
}

TEST_F(RealTiming, ReadOfMoreThanWillComeEndsAtItsTimeoutWithWhatArrived) {
    UbHandle h = engineAt(0, 30);
    write(h, {0xAA, 0x87});
    EXPECT_THAT(read(h, 10), ElementsAre(0xFA, 0xAA));
}

TEST_F(RealTiming, PurgeDropsAnswersStillHeldInTheChip) {
    UbHandle h = engineAt(0, 0);
    ASSERT_EQ(sim->setLatencyTimer(h, 255), UB_OK);
    write(h, {0xAA});
    ASSERT_EQ(sim->purge(h, UB_PURGE_RX), UB_OK);
    write(h, {0x87});
    EXPECT_EQ(queued(h), 0u);
}

TEST_F(RealTiming, WaitingReadWakesForAnotherThreadsWriteAndForAClose) {
    UbHandle h = engineAt(0, 60000);
    ASSERT_EQ(sim->setLatencyTimer(h, 255), UB_OK);
    Bytes got;
    std::thread reader([&] { got = read(h, 2); });
    while (sim->channel(0)->waitingReads() == 0) {
        std::this_thread::yield();
    }
    write(h, {0xAA, 0x87});
    reader.join();
    EXPECT_THAT(got, ElementsAre(0xFA, 0xAA));

    std::thread closed([&] { got = read(h, 2); });
    while (sim->channel(0)->waitingReads() == 0) {
        std::this_thread::yield();
    }
    ASSERT_EQ(sim->close(h), UB_OK);
    closed.join();
    EXPECT_THAT(got, IsEmpty());
}

TEST_F(DriverEngine, InstantTimingDeliversAtOnceAndNeverWaits) {
    build(oneChannel());
    UbHandle h = engineAt(0, 60000);
    ASSERT_EQ(sim->setLatencyTimer(h, 255), UB_OK);
    write(h, {0xAA});
    EXPECT_EQ(queued(h), 2u);
    // Would take a minute if it waited for the two bytes that never come.
    EXPECT_THAT(read(h, 4), ElementsAre(0xFA, 0xAA));
}

}  // namespace
