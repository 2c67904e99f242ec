/*
 * Simulates one port of the USB bridge as the driver sees it: bytes written go to a chip engine or
 * out on a serial line, and answers come back through the chip or, on a channel without one,
 * through a plain host queue. One mutex guards the settings, both queues and the chip, and one
 * condition variable, arrived_, wakes blocked reads and stalled writes whenever either side may go
 * on. Blocked calls let go of the mutex while they wait, so a read on one thread can free a write
 * on another. In real timing, calls also sleep for what the USB link would cost; in instant timing
 * they return with what is there.
 */
#include "driver/channel.h"

#include <algorithm>
#include <chrono>

#include "driver/device.h"
#include "driver/host_sleep.h"
#include "output/command_text.h"

namespace {

ChipOptions chipOptions(const DeviceConfig &config, Timing timing, uint8_t latencyMs) {
    ChipOptions o;
    o.chip = chipTypeOf(config.type);
    o.timing = timing == Timing::Real ? HostLinkTiming::Real : HostLinkTiming::Instant;
    o.latencyMs = latencyMs;
    o.faults = config.engineFaults;
    o.hostBufferBytes = kDriverReceiveBufferBytes;
    o.bus.lowFloat = config.inputs.low;
    o.bus.highFloat = config.inputs.high;
    return o;
}

}  // namespace

Channel::Channel(const DeviceConfig &config, bool hasEngine, Timing timing,
                 std::chrono::milliseconds unlimitedWait)
    : hasEngine_(hasEngine),
      timing_(timing),
      unlimitedWait_(unlimitedWait),
      usb_(usbLinkCost(chipModel(chipTypeOf(config.type)))),
      packetPayload_(chipModel(chipTypeOf(config.type)).packetBytes - kPacketStatusBytes) {
    if (hasEngine_) {
        // The chip starts with the latency that settings_ already holds, so the recorded value and
        // the chip's agree before the first setLatencyTimer.
        chip_ = std::make_unique<Chip>(
            chipOptions(config, timing, settings_.latencyMs),
            makeBusDevices(config.spi, BusSetting{timing == Timing::Instant}), HostClock::now());
    }
}

Channel::~Channel() = default;

// Resets the transfer sizes, characters and timeouts only. Latency, bit mode, the reset and purge
// counts and the chip's own mode outlive the handle.
void Channel::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    const ChannelSettings fresh;
    settings_.inTransferSize = fresh.inTransferSize;
    settings_.outTransferSize = fresh.outTransferSize;
    settings_.eventChar = fresh.eventChar;
    settings_.eventEnable = fresh.eventEnable;
    settings_.errorChar = fresh.errorChar;
    settings_.errorEnable = fresh.errorEnable;
    settings_.timeoutsSet = fresh.timeoutsSet;
    settings_.readTimeoutMs = fresh.readTimeoutMs;
    settings_.writeTimeoutMs = fresh.writeTimeoutMs;
    // The host buffers belong to the old handle.
    clearHostQueue();
    ++openCount_;
    isOpen_ = true;
}

// Waiting calls compare openCount_ with the value they began with, not isOpen_. A read begun at
// count 1 sees 2 after a close and 3 after a reopen, so it gives up even if the channel is open
// again by the time it wakes.
void Channel::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    isOpen_ = false;
    ++openCount_;
    arrived_.notify_all();
}

// Without a chip there is nothing to save: the result is true and error is left as it was.
bool Channel::save(std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !chip_ || chip_->save(error);
}

void Channel::setUsbParameters(uint32_t inTransferSize, uint32_t outTransferSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.inTransferSize = inTransferSize;
    settings_.outTransferSize = outTransferSize;
}

void Channel::setChars(uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                       uint8_t errorEnable) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.eventChar = eventChar;
    settings_.eventEnable = eventEnable;
    settings_.errorChar = errorChar;
    settings_.errorEnable = errorEnable;
}

void Channel::setTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.timeoutsSet = true;
    settings_.readTimeoutMs = readTimeoutMs;
    settings_.writeTimeoutMs = writeTimeoutMs;
}

// A timeout of 0 that was set means no wait; it is timeoutsSet, not the value 0, that chooses the
// unlimited wait. The caller holds the mutex.
std::chrono::milliseconds Channel::waitLimit(uint32_t timeoutMs) const {
    if (!settings_.timeoutsSet) {
        return unlimitedWait_;
    }
    return std::chrono::milliseconds(timeoutMs);
}

Moved Channel::write(const uint8_t *data, size_t n, std::vector<std::string> *commands) {
    // Taken before the lock, so time spent waiting for the mutex counts towards the call's length
    // and its deadline.
    const HostTime start = HostClock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    // The commands are described only for a trace that shows them.
    std::function<void(const EngineActivity &)> observer;
    if (commands) {
        observer = [commands](const EngineActivity &a) {
            commands->push_back(describeActivity(a));
        };
    }
    // Also true of a channel without a chip, so past this branch chip_ is not null.
    if (!engineEnabledLocked()) {
        // UART mode: the bytes leave on the serial line and nothing comes back; in reset mode
        // the engine only counts them, as the chip does.
        serialOutput_.insert(serialOutput_.end(), data, data + n);
        if (chip_) {
            chip_->write(data, n, start, observer);
        }
        // Sleeping with the mutex held would block every other call on the channel.
        lock.unlock();
        if (timing_ == Timing::Real) {
            sleepUntil(start + usb_.of(n));
        }
        return Moved{n, false};
    }
    const std::chrono::milliseconds limit = waitLimit(settings_.writeTimeoutMs);
    const HostTime deadline = start + limit;
    const uint64_t open = openCount_;
    Moved moved;
    HostTime takenAt = start;
    for (;;) {
        // Each round offers what is left, from the time the last one stopped: if 6 of 10 bytes
        // were taken, the next call gets data + 6 and 4 bytes.
        const SerialEngine::Taken taken =
            chip_->take(data + moved.bytes, n - moved.bytes, takenAt,
                        timing_ == Timing::Real ? deadline : HostTime::max(), observer);
        moved.bytes += taken.count;
        takenAt = taken.at;
        // A waiting read recomputes when the new answers reach the host.
        arrived_.notify_all();
        if (moved.bytes == n || !taken.stalled || timing_ == Timing::Instant) {
            break;
        }
        // Only a read from another thread, a purge or a reset lets a stalled engine go on.
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout || openCount_ != open) {
            break;
        }
    }
    lock.unlock();
    if (timing_ == Timing::Real) {
        // The call lasts until the chip took the last byte, and never less than the link's
        // carrying; a write cut short lasts its whole timeout.
        const HostTime done = moved.bytes == n ? std::max(takenAt, start + usb_.of(n)) : deadline;
        // With a link cost of 3 ms and the last byte taken 5 ms after the start, the call lasts 5
        // ms; had the chip taken it after 1 ms, 3 ms.
        sleepUntil(done);
        // settings() locks the mutex itself, so it can be called only after the unlock above.
        moved.waitEnded = moved.bytes < n && !settings().timeoutsSet;
    }
    return moved;
}

size_t Channel::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chip_ ? chip_->queued(HostClock::now()) : toHost_.size();
}

Moved Channel::read(uint8_t *out, size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::chrono::milliseconds timeout =
        timing_ == Timing::Real ? waitLimit(settings_.readTimeoutMs) : std::chrono::milliseconds(0);
    // Read before any wait, because setTimeouts on another thread can change it while the mutex is
    // released.
    const bool unlimited = !settings_.timeoutsSet;
    Moved moved;
    if (chip_) {
        const uint64_t open = openCount_;
        // Answers from another thread's write, or a close, wake the read early; it then asks
        // the link again, or gives up once its handle is closed.
        const HostWaiter waiter{[] { return HostClock::now(); },
                                [&](HostTime wake) { waitUntil(arrived_, lock, wake); },
                                [&] { return openCount_ != open; }};
        // Counted before the read, to tell bytes already at the host from those still to cross the
        // link. With 4 ready and 10 read, the sleep below charges for 6.
        const size_t ready = chip_->queued(HostClock::now());
        ++waitingReads_;
        moved.bytes = chip_->read(out, n, timeout, waiter);
        --waitingReads_;
        // A stalled write on another thread may go on now.
        arrived_.notify_all();
        moved.waitEnded = unlimited && timing_ == Timing::Real && moved.bytes < n;
        if (timing_ == Timing::Real && moved.bytes > ready) {
            // Answers that were not in the driver's buffer yet come in later packets.
            const HostTime done =
                HostClock::now() + usb_.ofAnswers(moved.bytes - ready, packetPayload_);
            lock.unlock();
            sleepUntil(done);
        }
        return moved;
    }
    if (timing_ == Timing::Real && timeout.count() > 0 && toHost_.size() < n) {
        const uint64_t open = openCount_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        ++waitingReads_;
        // Waits for the full n bytes, not the first one. If 5 of 8 have come at the deadline,
        // those 5 are returned.
        arrived_.wait_until(lock, deadline,
                            [&] { return toHost_.size() >= n || openCount_ != open; });
        --waitingReads_;
    }
    const size_t k = std::min(n, toHost_.size());
    std::copy_n(toHost_.begin(), k, out);
    toHost_.erase(toHost_.begin(), toHost_.begin() + static_cast<std::ptrdiff_t>(k));
    moved.bytes = k;
    moved.waitEnded = unlimited && timing_ == Timing::Real && k < n;
    return moved;
}

// All bytes carry the same arrival time, and the flush follows the last of them. With a chip they
// join its answers on the link; toHost_ is filled only where there is none.
void Channel::deliverToHost(const uint8_t *data, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chip_) {
        const HostTime now = HostClock::now();
        for (size_t i = 0; i < n; ++i) {
            chip_->link().put(data[i], now);
        }
        chip_->link().flush(now);
    } else {
        toHost_.insert(toHost_.end(), data, data + n);
    }
    arrived_.notify_all();
}

void Channel::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++settings_.resets;
    clearHostQueue();
    clearChipInput();
    if (chip_) {
        // The chip returns to its power-up state: engine off, loopback off, reset clock, pins
        // inputs.
        chip_->reset(HostClock::now());
    }
    arrived_.notify_all();
}

// The two bits are independent: RX drops answers on their way to the host, TX drops bytes the chip
// has yet to use, and a mask with both drops both. The mask is recorded whatever its bits.
void Channel::purge(uint32_t mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++settings_.purges;
    settings_.lastPurgeMask = mask;
    if (mask & UB_PURGE_RX) {
        clearHostQueue();
    }
    if (mask & UB_PURGE_TX) {
        clearChipInput();
    }
    // A write stalled on a full answer path may go on.
    arrived_.notify_all();
}

void Channel::setBitMode(uint8_t mask, uint8_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.bitMask = mask;
    settings_.bitMode = mode;
    // Both directions are emptied before the mode changes, so bytes sent or answered under the old
    // mode do not carry over into the new one.
    clearHostQueue();
    clearChipInput();
    if (chip_) {
        // The driver's mode byte is the chip's: it goes to the chip as it is.
        chip_->setBitMode(mask, mode);
    }
    arrived_.notify_all();
}

void Channel::setLatencyTimer(uint8_t latencyMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.latencyMs = latencyMs;
    if (chip_) {
        chip_->setLatencyTimer(latencyMs, HostClock::now());
    }
}

// Without a chip no scope is added to the writer.
void Channel::traceWaveform(VcdWriter &writer, const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chip_) {
        chip_->traceWaveform(writer.addScope(name, chip_->lowLevels(), chip_->highLevels()));
    }
}

double Channel::clockHz() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chip_ ? chip_->clockHz() : 0.0;
}

SimTime Channel::simTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chip_ ? chip_->simTime() : 0;
}

// Returns a copy, which later calls do not change. It takes the mutex, so a method that holds it
// must read settings_ directly.
ChannelSettings Channel::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

bool Channel::engineEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return engineEnabledLocked();
}

// Everything written while the engine was off, since construction: open, reset and purge do not
// clear it.
std::vector<uint8_t> Channel::serialOutput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serialOutput_;
}

std::vector<uint8_t> Channel::engineInput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chip_ ? chip_->partialInput() : std::vector<uint8_t>{};
}

int Channel::waitingReads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingReads_;
}

// Asks the chip, not settings_.bitMode, which keeps the last requested mode even after reset().
// The caller holds the mutex, which is not recursive; engineEnabled() is the form that locks.
bool Channel::engineEnabledLocked() const {
    return chip_ && chip_->engineMode();
}

// Drops answers wherever this channel keeps them, in toHost_ or in the chip. The caller holds the
// mutex and notifies arrived_ itself where a stalled write may go on.
void Channel::clearHostQueue() {
    toHost_.clear();
    if (chip_) {
        chip_->dropAnswers(HostClock::now());
    }
}

void Channel::clearChipInput() {
    if (chip_) {
        chip_->dropInput();
    }
}
