// The chip's answer path to the host: the chip's bounded answer buffer, the USB packets that
// empty it, and the driver's bounded receive buffer that reads and queue-status calls see.
//
// The chip sends what it holds in packets: as soon as a packet's payload is ready, when a
// flush-to-host command runs, and otherwise when its latency timer expires. The timer restarts
// at every transfer and keeps running while the link is idle, so an answer waits at most one
// latency period for the next expiry. Each packet starts with two modem-status bytes, which cost
// link time and which the driver strips, so they never reach the host's queue here. The driver
// takes packets only while its receive buffer has room; when it is full the answers stay in the
// chip, and once the chip's buffer is full too the engine can make no more answers and stalls
// (answerRoom()). When a read makes room again the chip sends what it holds at once.
//
// Time is always passed in, never read from a clock, so a caller (or a test) decides what "now"
// is.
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
    Instant,  // every answer byte reaches the host the moment the chip produces it (and the
              // driver's buffer has room for it)
};

struct HostLinkOptions {
    HostLinkTiming timing = HostLinkTiming::Real;
    size_t chipBufferBytes = 4096;   // the chip's answer buffer; at least 1
    uint8_t latencyMs = 16;          // the timer after power-up; 0 sends every byte at once
    size_t packetPayload = 510;      // answer bytes in one full packet; at least 1
    size_t hostBufferBytes = 65536;  // the driver's receive buffer; at least 1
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
    // Instant timing only: bytes that reach the host the moment they are produced, as far as
    // the driver's buffer has room; the rest wait in the chip until a read makes room.
    void put(const uint8_t *bytes, size_t n);

    // A flush-to-host command ran at `at`: everything produced before it goes to the host then;
    // what is put after it, even at the same instant, waits for a later transfer.
    void flush(HostTime at);

    // Bytes that have reached the host by `now`.
    size_t queued(HostTime now);

    // Answers the engine may still make before it must stall: the chip's buffer and the
    // driver's together, less every answer made and not yet read by the host.
    size_t answerRoom() const;

    // Takes up to `count` of the bytes that have reached the host by `now`; returns how many.
    size_t read(uint8_t *out, size_t count, HostTime now);

    // When the next bytes reach the host, after those already there at `now`; empty when the
    // chip holds nothing that will ever go.
    std::optional<HostTime> nextArrival(HostTime now);

    // When the host will hold at least `count` bytes, given what the chip holds now (`now`
    // itself if it already does); empty if that never happens without further answers or
    // without a read making room.
    std::optional<HostTime> arrivalOf(size_t count, HostTime now);

    // When a read still missing `count` bytes that gives up at `deadline` should look again:
    // when they will be there (or, when they cannot all fit, when the driver's buffer is full,
    // so the read can take them and make room), or the deadline if sooner or never. In instant
    // timing nothing arrives later, so that is `now`.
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
    // A transfer found the driver's buffer full; the chip sends at once when a read (at
    // roomAt_) makes room.
    bool held_ = false;
    HostTime roomAt_;
};

// The host's clock as a waiting read uses it: the driver passes the steady clock and a wait on
// its channel, tests a fake that jumps to the time asked. `stopped`, when given, ends the wait
// early once it returns true (the handle was closed meanwhile).
struct HostWaiter {
    std::function<HostTime()> now;
    std::function<void(HostTime)> sleepUntil;
    std::function<bool()> stopped = nullptr;
};

// A read as the driver makes it: takes what has reached the host and waits until `count` bytes
// have or `timeout` has passed, sleeping exactly until the next arrival (or an earlier wake-up,
// after which it asks the link again). Bytes are taken as they come, so a read larger than the
// driver's buffer drains it; `tookSome`, when given, is told each time bytes were taken (the
// chip may then make more answers). In instant timing it never sleeps.
size_t readWaiting(HostLink &link, uint8_t *out, size_t count, std::chrono::milliseconds timeout,
                   const HostWaiter &waiter,
                   const std::function<void(HostTime)> &tookSome = nullptr);

#endif  // USBBRIDGE_SIM_CHIP_HOST_LINK_H
