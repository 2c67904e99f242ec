#include "chip/host_link.h"

#include <algorithm>

HostLink::HostLink(HostLinkOptions options, HostTime start)
    : options_(options), lastTransfer_(start), roomAt_(start) {
    options_.chipBufferBytes = std::max<size_t>(options_.chipBufferBytes, 1);
    options_.packetPayload = std::max<size_t>(options_.packetPayload, 1);
    options_.hostBufferBytes = std::max<size_t>(options_.hostBufferBytes, 1);
}

void HostLink::setLatencyTimer(uint8_t ms, HostTime now) {
    advance(now);
    options_.latencyMs = ms;
    lastTransfer_ = std::max(lastTransfer_, now);
}

void HostLink::put(uint8_t byte, HostTime ready) {
    if (options_.timing == HostLinkTiming::Instant) {
        put(&byte, 1);
        return;
    }
    // Answers leave in order: a byte is never ready before the one ahead of it, nor before
    // the transfer that has already happened.
    ready = std::max(ready, lastTransfer_);
    if (!pending_.empty()) {
        ready = std::max(ready, pending_.back().ready);
    }
    // Nor is it covered by a flush that ran before it: commands that clock nothing produce their
    // answers at the flush's own host instant, yet after it.
    if (!flushes_.empty()) {
        ready = std::max(ready, flushes_.back() + HostClock::duration(1));
    }
    pending_.push_back(Pending{byte, ready});
}

void HostLink::put(const uint8_t *bytes, size_t n) {
    // What the driver's buffer has no room for waits in the chip.
    const size_t room = options_.hostBufferBytes - std::min(options_.hostBufferBytes, host_.size());
    const size_t now = pending_.empty() ? std::min(room, n) : 0;
    host_.insert(host_.end(), bytes, bytes + now);
    for (size_t i = now; i < n; ++i) {
        pending_.push_back(Pending{bytes[i], lastTransfer_});
    }
}

void HostLink::flush(HostTime at) {
    if (options_.timing == HostLinkTiming::Instant) {
        return;
    }
    if (!flushes_.empty()) {
        at = std::max(at, flushes_.back());
    }
    flushes_.push_back(at);
}

HostTime HostLink::nextTransfer() const {
    const HostTime first = pending_.front().ready;
    HostTime best = HostTime::max();
    for (HostTime f : flushes_) {
        if (f >= first) {
            best = f;
            break;
        }
    }
    // A full packet goes at once.
    if (pending_.size() >= options_.packetPayload) {
        best = std::min(best, pending_[options_.packetPayload - 1].ready);
    }
    // What waited for room in the driver's buffer goes as soon as there is some.
    if (held_) {
        best = std::min(best, std::max(first, roomAt_));
    }
    if (options_.latencyMs == 0) {
        return std::min(best, first);
    }
    // The timer expires every period after the last transfer, whether or not there is data.
    const auto period = std::chrono::duration_cast<HostClock::duration>(
        std::chrono::milliseconds(options_.latencyMs));
    auto periods = (first - lastTransfer_ + period - HostClock::duration(1)) / period;
    if (periods < 1) {
        periods = 1;
    }
    return std::min(best, lastTransfer_ + periods * period);
}

void HostLink::transferAt(HostTime at) {
    while (!pending_.empty() && pending_.front().ready <= at &&
           host_.size() < options_.hostBufferBytes) {
        host_.push_back(pending_.front().byte);
        pending_.pop_front();
    }
    held_ = !pending_.empty() && pending_.front().ready <= at;
    while (!flushes_.empty() && flushes_.front() <= at) {
        flushes_.pop_front();
    }
    lastTransfer_ = at;
}

void HostLink::advance(HostTime now) {
    if (options_.timing == HostLinkTiming::Instant) {
        while (!pending_.empty() && host_.size() < options_.hostBufferBytes) {
            host_.push_back(pending_.front().byte);
            pending_.pop_front();
        }
        return;
    }
    while (!pending_.empty()) {
        if (host_.size() >= options_.hostBufferBytes) {
            break;
        }
        const HostTime at = nextTransfer();
        if (at > now) {
            break;
        }
        transferAt(at);
    }
    // A flush with nothing to send sends nothing and leaves the timer alone.
    while (!flushes_.empty() && flushes_.front() <= now &&
           (pending_.empty() || pending_.front().ready > flushes_.front())) {
        flushes_.pop_front();
    }
}

size_t HostLink::queued(HostTime now) {
    advance(now);
    return host_.size();
}

size_t HostLink::answerRoom() const {
    const size_t capacity = options_.chipBufferBytes + options_.hostBufferBytes;
    const size_t unread = pending_.size() + host_.size();
    return unread < capacity ? capacity - unread : 0;
}

size_t HostLink::read(uint8_t *out, size_t count, HostTime now) {
    advance(now);
    const size_t n = std::min(count, host_.size());
    std::copy_n(host_.begin(), n, out);
    host_.erase(host_.begin(), host_.begin() + static_cast<std::ptrdiff_t>(n));
    if (n > 0 && held_) {
        roomAt_ = std::max(roomAt_, now);
    }
    return n;
}

std::optional<HostTime> HostLink::arrivalOf(size_t count, HostTime now) {
    advance(now);
    if (host_.size() >= count) {
        return now;
    }
    const size_t missing = count - host_.size();
    if (pending_.size() < missing || count > options_.hostBufferBytes) {
        return std::nullopt;
    }
    // Play the transfers forward on a copy of the chip's side only.
    std::deque<uint8_t> arrived;
    arrived.swap(host_);
    HostLink future(*this);
    host_.swap(arrived);
    // The copy's driver buffer has the room the real one has left.
    future.options_.hostBufferBytes = options_.hostBufferBytes - host_.size();
    while (future.host_.size() < missing) {
        const HostTime at = future.nextTransfer();
        future.transferAt(at);
        if (future.host_.size() >= missing) {
            return at;
        }
    }
    return std::nullopt;
}

std::optional<HostTime> HostLink::nextArrival(HostTime now) {
    return arrivalOf(queued(now) + 1, now);
}

HostTime HostLink::readWakeTime(size_t count, HostTime now, HostTime deadline) {
    if (options_.timing == HostLinkTiming::Instant) {
        return now;
    }
    const std::optional<HostTime> arrival =
        arrivalOf(std::min(count, options_.hostBufferBytes), now);
    return std::max(now, std::min(arrival.value_or(deadline), deadline));
}

void HostLink::purge() {
    pending_.clear();
    flushes_.clear();
    host_.clear();
    held_ = false;
}

void HostLink::reset(HostTime now) {
    purge();
    lastTransfer_ = std::max(lastTransfer_, now);
}

size_t readWaiting(HostLink &link, uint8_t *out, size_t count, std::chrono::milliseconds timeout,
                   const HostWaiter &waiter, const std::function<void(HostTime)> &tookSome) {
    HostTime now = waiter.now();
    const HostTime deadline = now + timeout;
    size_t got = 0;
    for (;;) {
        const size_t took = link.read(out + got, count - got, now);
        got += took;
        if (took > 0 && tookSome) {
            tookSome(now);
        }
        if (got == count) {
            break;
        }
        // Taking bytes may have let more in at once (instant timing, or a full buffer).
        if (took > 0 && link.queued(now) > 0) {
            continue;
        }
        const HostTime wake = link.readWakeTime(count - got, now, deadline);
        if (wake <= now || (waiter.stopped && waiter.stopped())) {
            break;
        }
        waiter.sleepUntil(wake);
        now = std::max(now, waiter.now());
    }
    return got;
}
