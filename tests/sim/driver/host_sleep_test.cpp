// The host's sleeps in real timing: they never end before their deadline, wherever it lies
// (past, within the last microseconds, further off), a notification still ends a wait early, and
// the calling thread's timer slack is what it was before. How closely they land is measured by
// bench/link_bench, not here.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "driver/host_sleep.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

using std::chrono::microseconds;

// A slack no default has, so a value left behind by the sleep shows.
constexpr unsigned long kCallerSlackNs = 123457;

class HostSleep : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef __linux__
        previous_ = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        ASSERT_EQ(prctl(PR_SET_TIMERSLACK, kCallerSlackNs, 0, 0, 0), 0);
#endif
    }
    void TearDown() override {
#ifdef __linux__
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
#endif
    }

    // The calling thread's timer slack, where the system has one, is the caller's again.
    static void expectSlackKept(microseconds offset) {
#ifdef __linux__
        EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), static_cast<long>(kCallerSlackNs))
            << offset.count() << " us";
#else
        (void)offset;
#endif
    }

    // Before, within and beyond the stretch a sleep spends spinning at its end.
    static constexpr microseconds kFromNow[] = {microseconds(-1000), microseconds(0),
                                                microseconds(10), microseconds(2000)};

    long previous_ = 0;
};

TEST_F(HostSleep, SleepEndsAtItsDeadlineAndLeavesTheSlack) {
    for (const microseconds offset : kFromNow) {
        const HostTime deadline = HostClock::now() + offset;
        sleepUntil(deadline);
        EXPECT_GE(HostClock::now(), deadline) << offset.count() << " us";
        expectSlackKept(offset);
    }
}

TEST_F(HostSleep, UnnotifiedWaitEndsAtItsDeadlineWithTheLockHeld) {
    std::mutex mutex;
    std::condition_variable cv;
    for (const microseconds offset : kFromNow) {
        std::unique_lock<std::mutex> lock(mutex);
        const HostTime deadline = HostClock::now() + offset;
        waitUntil(cv, lock, deadline);
        EXPECT_GE(HostClock::now(), deadline) << offset.count() << " us";
        EXPECT_TRUE(lock.owns_lock()) << offset.count() << " us";
        expectSlackKept(offset);
    }
}

TEST_F(HostSleep, NotifiedWaitEndsEarlyWithTheLockHeld) {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mutex);
    // The notifier gets the lock only once the wait has released it, so its notification
    // cannot come before the wait.
    std::thread notifier([&] {
        const std::lock_guard<std::mutex> held(mutex);
        cv.notify_all();
    });
    const HostTime deadline = HostClock::now() + std::chrono::seconds(20);
    waitUntil(cv, lock, deadline);
    EXPECT_LT(HostClock::now(), deadline);
    EXPECT_TRUE(lock.owns_lock());
    expectSlackKept(microseconds(0));
    lock.unlock();
    notifier.join();
}

}  // namespace
