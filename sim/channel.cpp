#include "channel.h"

#include <algorithm>
#include <chrono>

Channel::Channel(bool hasEngine, Timing timing) : hasEngine_(hasEngine), timing_(timing) {}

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

size_t Channel::write(const uint8_t *data, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (engineEnabledLocked()) {
        feedEngine(data, n);
    } else {
        // UART mode: the bytes leave on the serial line and nothing comes back.
        serialOutput_.insert(serialOutput_.end(), data, data + n);
    }
    return n;
}

size_t Channel::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return toHost_.size();
}

size_t Channel::read(uint8_t *out, size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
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
    toHost_.insert(toHost_.end(), data, data + n);
    arrived_.notify_all();
}

void Channel::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++settings_.resets;
    clearHostQueue();
    clearChipInput();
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
}

void Channel::setLatencyTimer(uint8_t latencyMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.latencyMs = latencyMs;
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
    return engineInput_;
}

int Channel::waitingReads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingReads_;
}

bool Channel::engineEnabledLocked() const {
    return hasEngine_ && settings_.bitMode == UB_BITMODE_ENGINE;
}

void Channel::feedEngine(const uint8_t *data, size_t n) {
    engineInput_.insert(engineInput_.end(), data, data + n);
}

void Channel::clearHostQueue() {
    toHost_.clear();
}

void Channel::clearChipInput() {
    engineInput_.clear();
}
