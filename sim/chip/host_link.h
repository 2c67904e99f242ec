// The chip's answer path to the host: the chip's bounded transmit buffer, the transfers that
// empty it, and the host-side queue that reads and queue-status calls see.
//
// The chip sends what it holds when a flush-to-host command runs, when its buffer fills, and
// otherwise when its latency timer expires. The timer restarts at every transfer and keeps
// running while the link is idle, so an answer waits at most one latency period for the next
// expiry. Time is always passed in, never read from a clock, so a caller (or a test) decides
// what "now" is.
#ifndef USBBRIDGE_SIM_CHIP_HOST_LINK_H
#define USBBRIDGE_SIM_CHIP_HOST_LINK_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

using HostClock = std::chrono::steady_clock;
using HostTime = HostClock::time_point;

enum class HostLinkTiming {
    Real,     // answers travel by the rules above, at the times they are produced
    Instant,  // every answer byte reaches the host the moment the chip produces it
};

struct HostLinkOptions {
    HostLinkTiming timing = HostLinkTiming::Real;
    size_t chipBufferBytes = 4096;  // the chip's transmit buffer; at least 1
    uint8_t latencyMs = 16;         // the timer after power-up; 0 sends every byte at once
};

class HostLink {
  public:
    HostLink(HostLinkOptions options, HostTime start);

    HostLinkTiming timing() const { return options_.timing; }
    uint8_t latencyTimer() const { return options_.latencyMs; }

    // A new latency timer takes effect at once: the timer restarts at `now`.
    void setLatencyTimer(uint8_t ms, HostTime now);

    // The chip puts one answer byte into its buffer; `ready` is when the engine produced it
    // (never earlier than any byte before it).
    void put(uint8_t byte, HostTime ready);
    // Instant timing only: bytes that reach the host the moment they are produced.
    void put(const uint8_t *bytes, size_t n);

    // A flush-to-host command ran at `at`: everything produced before it goes to the host then;
    // what is put after it, even at the same instant, waits for a later transfer.
    void flush(HostTime at);

    // Bytes that have reached the host by `now`.
    size_t queued(HostTime now);

    // Takes up to `count` of the bytes that have reached the host by `now`; returns how many.
    size_t read(uint8_t *out, size_t count, HostTime now);

    // When the next bytes reach the host, after those already there at `now`; empty when the
    // chip holds nothing that will ever go.
    std::optional<HostTime> nextArrival(HostTime now);

    // When the host will hold at least `count` bytes, given what the chip holds now (`now`
    // itself if it already does); empty if that never happens without further answers.
    std::optional<HostTime> arrivalOf(size_t count, HostTime now);

    // When a read of `count` bytes that gives up at `deadline` should look again: when the
    // bytes will be there, or the deadline if sooner or never. In instant timing nothing
    // arrives later, so that is `now`.
    HostTime readWakeTime(size_t count, HostTime now, HostTime deadline);

    // Empties the host queue and the chip's buffer, including answers still being produced.
    void purge();

    // A device reset: purge, and the latency timer restarts at `now`.
    void reset(HostTime now);

  private:
    struct Pending {
        uint8_t byte;
        HostTime ready;
    };

    void advance(HostTime now);
    HostTime nextTransfer() const;  // pending_ is not empty
    void transferAt(HostTime at);

    HostLinkOptions options_;
    HostTime lastTransfer_;
    std::deque<Pending> pending_;   // in the chip, in order of ready time
    std::deque<HostTime> flushes_;  // flush commands not yet carried out, in order
    std::deque<uint8_t> host_;      // reached the host, not yet read
};

// The host's clock as a waiting read uses it: the driver passes the steady clock and a wait on
// its channel, tests a fake that jumps to the time asked. `stopped`, when given, ends the wait
// early once it returns true (the handle was closed meanwhile).
struct HostWaiter {
    std::function<HostTime()> now;
    std::function<void(HostTime)> sleepUntil;
    std::function<bool()> stopped = nullptr;
};

// A read as the driver makes it: waits until `count` bytes have reached the host or `timeout`
// has passed, sleeping exactly until the next arrival (or an earlier wake-up, after which it
// asks the link again), then takes what is there. In instant timing it never sleeps.
size_t readWaiting(HostLink &link, uint8_t *out, size_t count, std::chrono::milliseconds timeout,
                   const HostWaiter &waiter);

#endif  // USBBRIDGE_SIM_CHIP_HOST_LINK_H
