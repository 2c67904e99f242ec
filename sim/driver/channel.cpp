#include "driver/channel.h"

#include <algorithm>
#include <chrono>

#include "driver/bus_devices.h"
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
    o.bus.lowFloat = config.inputs.low;
    o.bus.highFloat = config.inputs.high;
    return o;
}

}  // namespace

Channel::Channel(const DeviceConfig &config, bool hasEngine, Timing timing)
    : hasEngine_(hasEngine),
      timing_(timing),
      usb_(usbLinkCost(chipModel(chipTypeOf(config.type)))) {
    if (hasEngine_) {
        chip_ = std::make_unique<Chip>(chipOptions(config, timing, settings_.latencyMs),
                                       makeBusDevices(config.spi), HostClock::now());
    }
}

Channel::~Channel() = default;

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

size_t Channel::write(const uint8_t *data, size_t n, std::vector<std::string> *commands) {
    // The chip takes the bytes as the link brings them, and the call returns once the link's
    // frame is over; nothing is held meanwhile.
    const HostTime done = HostClock::now() + usb_.of(n);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!engineEnabledLocked()) {
            // UART mode: the bytes leave on the serial line and nothing comes back.
            serialOutput_.insert(serialOutput_.end(), data, data + n);
        }
        if (chip_) {
            // In reset mode the engine only counts the bytes, as the chip does. The commands are
            // described only for a trace that shows them.
            if (commands) {
                chip_->write(data, n, HostClock::now(), [commands](const EngineActivity &a) {
                    commands->push_back(describeActivity(a));
                });
            } else {
                chip_->write(data, n, HostClock::now());
            }
            // A waiting read recomputes when the new answers reach the host.
            arrived_.notify_all();
        }
    }
    if (timing_ == Timing::Real) {
        sleepUntil(done);
    }
    return n;
}

size_t Channel::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chip_ ? chip_->queued(HostClock::now()) : toHost_.size();
}

size_t Channel::read(uint8_t *out, size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (chip_) {
        std::chrono::milliseconds timeout(timing_ == Timing::Real ? settings_.readTimeoutMs : 0);
        const uint64_t open = openCount_;
        // Answers from another thread's write, or a close, wake the read early; it then asks
        // the link again, or gives up once its handle is closed.
        const HostWaiter waiter{[] { return HostClock::now(); },
                                [&](HostTime wake) { waitUntil(arrived_, lock, wake); },
                                [&] { return openCount_ != open; }};
        const size_t ready = chip_->queued(HostClock::now());
        ++waitingReads_;
        const size_t got = readWaiting(chip_->link(), out, n, timeout, waiter);
        --waitingReads_;
        if (timing_ == Timing::Real && got > ready) {
            // Answers that were not in the driver's buffer yet come in a later frame.
            const HostTime done = HostClock::now() + usb_.of(got - ready);
            lock.unlock();
            sleepUntil(done);
        }
        return got;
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
    const size_t k = std::min(n, toHost_.size());
    std::copy_n(toHost_.begin(), k, out);
    toHost_.erase(toHost_.begin(), toHost_.begin() + static_cast<std::ptrdiff_t>(k));
    return k;
}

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
}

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
}

void Channel::setBitMode(uint8_t mask, uint8_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.bitMask = mask;
    settings_.bitMode = mode;
    clearHostQueue();
    clearChipInput();
    if (chip_) {
        // The driver's mode byte is the chip's: it goes to the chip as it is.
        chip_->setBitMode(mask, mode);
    }
}

void Channel::setLatencyTimer(uint8_t latencyMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.latencyMs = latencyMs;
    if (chip_) {
        chip_->setLatencyTimer(latencyMs, HostClock::now());
    }
}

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

ChannelSettings Channel::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

bool Channel::engineEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return engineEnabledLocked();
}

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

bool Channel::engineEnabledLocked() const {
    return chip_ && chip_->engineMode();
}

void Channel::clearHostQueue() {
    toHost_.clear();
    if (chip_) {
        chip_->dropAnswers();
    }
}

void Channel::clearChipInput() {
    if (chip_) {
        chip_->dropInput();
    }
}
