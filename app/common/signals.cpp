#include "signals.h"

#include <atomic>
#include <csignal>
#include <initializer_list>

#ifndef _WIN32
#include <signal.h>
#endif

namespace {

// Lock-free, so the handler may store them; on Windows the handler runs on a thread of its own.
std::atomic<int> gSignal{0};
std::atomic<int> gRequests{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");
SecondSignal gSecond = SecondSignal::EndsAtOnce;

#ifdef SIGPIPE
constexpr int kPipe = SIGPIPE;
#else
constexpr int kPipe = 13;
#endif

extern "C" void OnStopSignal(int signalNumber) {
    int none = 0;
    gSignal.compare_exchange_strong(none, signalNumber);
    gRequests.fetch_add(1);
    if (gSecond == SecondSignal::EndsAtOnce) {
        std::signal(signalNumber, SIG_DFL);
    }
#ifdef _WIN32
    // The C library resets the handler before calling it.
    else {
        std::signal(signalNumber, OnStopSignal);
    }
#endif
}

#ifdef SIGPIPE
// Every later write to the closed pipe raises another: only the first one is a request.
extern "C" void OnPipe(int) {
    int none = 0;
    if (gSignal.compare_exchange_strong(none, kPipe)) {
        gRequests.fetch_add(1);
    }
}
#endif

}  // namespace

void StopOnSignals(SecondSignal second) {
    gSecond = second;
    for (int signalNumber : {SIGINT, SIGTERM}) {
#ifdef _WIN32
        if (std::signal(signalNumber, OnStopSignal) == SIG_IGN) {
            std::signal(signalNumber, SIG_IGN);
        }
#else
        // Asked first, so a signal inherited as ignored is never handled, not even in the moment
        // a set-then-restore would leave open.
        struct sigaction inherited {};
        if (sigaction(signalNumber, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN) {
            std::signal(signalNumber, OnStopSignal);
        }
#endif
    }
#ifdef SIGPIPE
    std::signal(SIGPIPE, OnPipe);
#endif
}

int StopSignal() {
    return gSignal.load();
}

int StopRequests() {
    return gRequests.load();
}

void NoteOutputClosed() {
    int none = 0;
    if (gSignal.compare_exchange_strong(none, kPipe)) {
        gRequests.fetch_add(1);
    }
}

int StopExitStatus() {
    switch (gSignal.load()) {
        case 0:
            return 0;
        case SIGINT:
            return kExitInterrupted;
        case kPipe:
            return kExitOutputClosed;
        default:
            return kExitTerminated;
    }
}
