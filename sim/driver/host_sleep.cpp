#include "driver/host_sleep.h"

#include <chrono>
#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

// Linux lets a sleeping thread's timer fire up to its timer slack late (50 us by default) so
// that wake-ups can be merged; on a 125 us frame that alone makes a round trip 1.7 frames. The
// slack is the thread's own setting, so it is set to 1 ns for the sleep and put back after it:
// the caller's thread is left as it was.
class FineTimerSlack {
  public:
    FineTimerSlack() {
#ifdef __linux__
        previous_ = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        if (previous_ > 1) {
            prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        }
#endif
    }
    ~FineTimerSlack() {
#ifdef __linux__
        if (previous_ > 1) {
            prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
        }
#endif
    }
    FineTimerSlack(const FineTimerSlack &) = delete;
    FineTimerSlack &operator=(const FineTimerSlack &) = delete;

  private:
    long previous_ = -1;
};

// Even without slack a timer wakes the thread some tens of microseconds late on a virtual
// machine: measured with the slack at 1 ns a round trip still took 1.3 frames (p50). So the
// timer is set this much before the deadline and the rest is spent asking the clock: then the
// round trip took 1.02 frames at a spin of about 10 us a sleep. A spin alone would also have
// to cover the slack (90 us did, for the same result), and a thread may carry more slack than
// the default; with the slack at 1 ns the spin covers only the wake-up's own delay.
constexpr auto kSpin = std::chrono::microseconds(40);

void spinUntil(HostTime deadline) {
    while (HostClock::now() < deadline) {
        std::this_thread::yield();
    }
}

}  // namespace

void sleepUntil(HostTime deadline) {
    const HostTime early = deadline - kSpin;
    if (HostClock::now() < early) {
        const FineTimerSlack fine;
        // Some platforms' sleeps wake a little before the steady clock's deadline: sleep again.
        while (HostClock::now() < early) {
            std::this_thread::sleep_until(early);
        }
    }
    spinUntil(deadline);
}

void waitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, HostTime deadline) {
    const HostTime early = deadline - kSpin;
    if (HostClock::now() < early) {
        const FineTimerSlack fine;
        if (cv.wait_until(lock, early) == std::cv_status::no_timeout) {
            return;
        }
    }
    // A notification in the last microseconds waits for the deadline; the lock is free
    // meanwhile, so the thread that notifies is not held up.
    lock.unlock();
    spinUntil(deadline);
    lock.lock();
}
