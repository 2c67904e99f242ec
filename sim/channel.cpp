/*
 * Puts a host's calls on one simulated channel into effect: a write goes to the engine, which
 * works on the SPI bus and the host link, and a read takes its bytes from that link. A channel
 * without an engine keeps bytes for the host in toHost_ instead. Public methods hold mutex_ while
 * they touch shared state, and the helpers at the end expect it held already. A waiting read gives
 * the mutex up while it sleeps on arrived_, so whatever could end its wait early must notify that.
 */
#include "channel.h"

#include <algorithm>
#include <chrono>

#include "devices/echo.h"
#include "devices/gyro.h"
#include "devices/pattern.h"

namespace {

// Each kind takes only its own fields from the config; a seed given for an Echo device, say, has
// no effect.
std::unique_ptr<SpiDevice> makeSpiDevice(const SpiDeviceConfig &c) {
    switch (c.kind) {
        case SpiDeviceConfig::Kind::Gyro: {
            GyroOptions o;
            o.spi = c.spi;
            o.rate = c.rate;
            o.seed = c.seed;
            return std::make_unique<GyroDevice>(o);
        }
        case SpiDeviceConfig::Kind::Echo: {
            EchoOptions o;
            o.spi = c.spi;
            o.firstAnswer = c.firstAnswer;
            return std::make_unique<EchoDevice>(o);
        }
        case SpiDeviceConfig::Kind::Pattern: {
            PatternOptions o;
            o.spi = c.spi;
            o.bytes = c.bytes;
            o.repeat = c.repeat;
            o.fill = c.fill;
            return std::make_unique<PatternDevice>(o);
        }
    }
    return nullptr;
}

// Only the floating levels come from the config; wholeBytes keeps its default, so the bus may take
// whole bytes.
SpiBusOptions busOptions(const InputLevels &levels) {
    SpiBusOptions o;
    o.lowFloat = levels.low;
    o.highFloat = levels.high;
    return o;
}

}  // namespace

// The simulated hardware behind a channel with an engine. The engine's constructor is handed the
// bus and the link, so both must stay declared before it.
struct Channel::Chip {
    Chip(const DeviceConfig &config, Timing timing, uint8_t latencyMs, HostTime now)
        : bus(busOptions(config.inputs)),
          link(HostLinkOptions{timing == Timing::Real ? HostLinkTiming::Real
                                                      : HostLinkTiming::Instant,
                               defaultChipBufferBytes(config.type), latencyMs},
               now),
          engine(EngineOptions{config.type, config.engineFaults}, bus, link, now) {
        for (const SpiDeviceConfig &d : config.spi) {
            bus.attach(makeSpiDevice(d));
        }
        // The sink captures this, so a Chip must stay at one address for life; Channel holds it by
        // pointer and does not move it.
        engine.setTraceSink([this](const std::string &line) { commands.push_back(line); });
    }

    SpiBus bus;
    HostLink link;
    SerialEngine engine;
    std::vector<std::string> commands;  // described by the engine during the present write
    std::vector<uint8_t> partial;       // see engineInput()
};

Channel::Channel(const DeviceConfig &config, bool hasEngine, Timing timing)
    : hasEngine_(hasEngine), timing_(timing) {
    // Without an engine chip_ stays null, which is what the other methods test before they touch
    // the chip.
    if (hasEngine_) {
        chip_ = std::make_unique<Chip>(config, timing, settings_.latencyMs, HostClock::now());
    }
}

// Defaulted here rather than where Chip is only declared, since destroying chip_ needs the
// complete type.
Channel::~Channel() = default;

// Only the per-handle settings go back to their defaults. Latency, bit mode and the reset and
// purge counts stay, and the engine is not reset, so it goes on in the mode it was in.
void Channel::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    const ChannelSettings fresh;
    settings_.inTransferSize = fresh.inTransferSize;
    settings_.outTransferSize = fresh.outTransferSize;
    settings_.eventChar = fresh.eventChar;
    settings_.eventEnable = fresh.eventEnable;
    settings_.errorChar = fresh.errorChar;
    settings_.errorEnable = fresh.errorEnable;
    settings_.readTimeoutMs = fresh.readTimeoutMs;
    settings_.writeTimeoutMs = fresh.writeTimeoutMs;
    // The host buffers belong to the old handle.
    clearHostQueue();
    ++openCount_;
    isOpen_ = true;
}

void Channel::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    isOpen_ = false;
    // Counted before the notify, so a woken read sees the change and stops. Comparing the count
    // rather than isOpen_ also catches a close followed at once by an open, which moves it on by
    // two.
    ++openCount_;
    arrived_.notify_all();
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
    settings_.readTimeoutMs = readTimeoutMs;
    settings_.writeTimeoutMs = writeTimeoutMs;
}

// Takes all n bytes, whatever the mode. `commands` may be null; when given, it receives the
// descriptions made during this write, and is left untouched on a channel without an engine.
size_t Channel::write(const uint8_t *data, size_t n, std::vector<std::string> *commands) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!engineEnabledLocked()) {
        // UART mode: the bytes leave on the serial line and nothing comes back.
        serialOutput_.insert(serialOutput_.end(), data, data + n);
    }
    if (chip_) {
        // In reset mode the engine only counts the bytes, as the chip does.
        feedEngine(data, n, commands);
    }
    return n;
}

size_t Channel::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chip_ ? chip_->link.queued(HostClock::now()) : toHost_.size();
}

size_t Channel::read(uint8_t *out, size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (chip_) {
        HostTime now = HostClock::now();
        if (timing_ == Timing::Real && settings_.readTimeoutMs > 0) {
            // The count and the deadline are fixed before the first wait: a later setTimeouts does
            // not alter a read already waiting.
            const uint64_t open = openCount_;
            const HostTime deadline = now + std::chrono::milliseconds(settings_.readTimeoutMs);
            // Raised and lowered under the mutex, so another thread can see it above zero only
            // while this read sleeps in wait_until.
            ++waitingReads_;
            for (;;) {
                const HostTime wake = chip_->link.readWakeTime(n, now, deadline);
                if (wake <= now || openCount_ != open) {
                    break;
                }
                // Answers from another thread's write, or a close, wake the read early; it then
                // asks the link again.
                arrived_.wait_until(lock, wake);
                // Time is read afresh after each wake but never allowed to go back, so the link is
                // not asked about a moment earlier than one it has answered for.
                now = std::max(now, HostClock::now());
            }
            --waitingReads_;
        }
        return chip_->link.read(out, n, now);
    }
    if (timing_ == Timing::Real && settings_.readTimeoutMs > 0 && toHost_.size() < n) {
        const uint64_t open = openCount_;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.readTimeoutMs);
        ++waitingReads_;
        arrived_.wait_until(lock, deadline,
                            [&] { return toHost_.size() >= n || openCount_ != open; });
        --waitingReads_;
    }
    // A timeout or a close gives a short read: with 10 bytes asked for and 4 queued, those 4 are
    // returned and removed.
    const size_t k = std::min(n, toHost_.size());
    std::copy_n(toHost_.begin(), k, out);
    toHost_.erase(toHost_.begin(), toHost_.begin() + static_cast<std::ptrdiff_t>(k));
    return k;
}

// With a chip the bytes join the engine's answers in the link, so toHost_ stays empty and queued()
// needs to ask only one of the two.
void Channel::deliverToHost(const uint8_t *data, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chip_) {
        const HostTime now = HostClock::now();
        for (size_t i = 0; i < n; ++i) {
            chip_->link.put(data[i], now);
        }
        chip_->link.flush(now);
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
        chip_->engine.reset(HostClock::now());
    }
}

void Channel::purge(uint32_t mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++settings_.purges;
    settings_.lastPurgeMask = mask;
    // The two bits are independent: a mask may clear both directions, or neither, and is counted
    // and kept either way.
    if (mask & UB_PURGE_RX) {
        clearHostQueue();
    }
    if (mask & UB_PURGE_TX) {
        clearChipInput();
    }
}

void Channel::setBitMode(uint8_t mask, uint8_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Records the mode as asked for, even when the engine is given UB_BITMODE_RESET in its place;
    // engineEnabled() therefore asks the engine, not the settings.
    settings_.bitMask = mask;
    settings_.bitMode = mode;
    clearHostQueue();
    clearChipInput();
    if (chip_) {
        // Modes other than the engine's are not modelled: their bytes leave as serial data.
        chip_->engine.setBitMode(
            mask, mode == UB_BITMODE_ENGINE ? mode : static_cast<uint8_t>(UB_BITMODE_RESET));
    }
}

void Channel::setLatencyTimer(uint8_t latencyMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.latencyMs = latencyMs;
    if (chip_) {
        chip_->link.setLatencyTimer(latencyMs, HostClock::now());
    }
}

void Channel::traceWaveform(VcdWriter &writer, const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chip_) {
        // The scope starts from the present levels because the bus records only changes from now
        // on.
        chip_->bus.trace(writer.addScope(name, chip_->bus.lowLevels(), chip_->bus.highLevels()));
    }
}

double Channel::clockHz() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chip_ ? chip_->engine.clockHz() : 0.0;
}

SimTime Channel::simTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chip_ ? chip_->engine.simTime() : 0;
}

ChannelSettings Channel::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

bool Channel::engineEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return engineEnabledLocked();
}

// Returns a copy, taken under the lock. No open, reset or purge empties this record.
std::vector<uint8_t> Channel::serialOutput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serialOutput_;
}

std::vector<uint8_t> Channel::engineInput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chip_ ? chip_->partial : std::vector<uint8_t>{};
}

int Channel::waitingReads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingReads_;
}

bool Channel::engineEnabledLocked() const {
    return chip_ && chip_->engine.engineMode();
}

void Channel::feedEngine(const uint8_t *data, size_t n, std::vector<std::string> *commands) {
    chip_->commands.clear();
    chip_->engine.write(data, n, HostClock::now());
    if (commands) {
        // The swap leaves the caller's old lines in the chip's list, which is why that list is
        // cleared before every write.
        commands->swap(chip_->commands);
    }
    if (chip_->engine.midCommand()) {
        // Keeps whole writes, not just the unfinished command: if 3 bytes leave a command open,
        // all 3 are kept, and a further 2 that complete it empty the list.
        chip_->partial.insert(chip_->partial.end(), data, data + n);
    } else {
        chip_->partial.clear();
    }
    // A waiting read recomputes when the new answers reach the host.
    arrived_.notify_all();
}

// Needs mutex_ held. Clears both stores, so callers need not know which one the channel uses.
void Channel::clearHostQueue() {
    toHost_.clear();
    if (chip_) {
        chip_->engine.purge(UB_PURGE_RX);
    }
}

void Channel::clearChipInput() {
    if (chip_) {
        chip_->engine.purge(UB_PURGE_TX);
        // The kept bytes must go together with the engine's input, or engineInput() would still
        // show a command that was dropped.
        chip_->partial.clear();
    }
}
