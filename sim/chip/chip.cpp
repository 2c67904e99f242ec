/*
 * Passes host traffic between the link, the engine and the bus, and keeps a copy of unfinished
 * input. take() hands bytes to the engine and, from the engine's state afterwards, extends or
 * empties partial_. The calls that make the engine abandon a command empty partial_ too, so the
 * copy does not outlive the command.
 */
#include "chip/chip.h"

Chip::Chip(const ChipOptions &options, std::vector<std::unique_ptr<SpiDevice>> devices,
           HostTime now)
    : bus_(options.bus),
      link_(HostLinkOptions{options.timing, chipModel(options.chip).answerBufferBytes,
                            options.latencyMs,
                            chipModel(options.chip).packetBytes - kPacketStatusBytes,
                            options.hostBufferBytes},
            now),
      engine_(EngineOptions{options.chip, options.faults}, bus_, link_, now) {
    for (auto &d : devices) {
        bus_.attach(std::move(d));
    }
}

SerialEngine::Taken Chip::take(const uint8_t *data, size_t n, HostTime from, HostTime deadline,
                               const std::function<void(const EngineActivity &)> &observer) {
    // The observer is set for this call only: commands that run later, from read() or resume(),
    // are not reported to it.
    engine_.setObserver(observer);
    const SerialEngine::Taken taken = engine_.take(data, n, from, deadline);
    engine_.setObserver(nullptr);
    if (engine_.midCommand()) {
        // Only the accepted bytes are added; finished commands earlier in the same write stay in
        // the copy.
        partial_.insert(partial_.end(), data, data + taken.count);
    } else {
        partial_.clear();
    }
    return taken;
}

size_t Chip::read(uint8_t *out, size_t count, std::chrono::milliseconds timeout,
                  const HostWaiter &waiter) {
    return readWaiting(link_, out, count, timeout, waiter,
                       [this](HostTime now) { engine_.resume(now); });
}

void Chip::dropInput() {
    engine_.dropPartialCommand();
    partial_.clear();
}

void Chip::reset(HostTime now) {
    partial_.clear();
    engine_.reset(now);
}

void Chip::setBitMode(uint8_t mask, uint8_t mode) {
    partial_.clear();
    // Modes other than the engine's are not modelled: their bytes leave as serial data.
    engine_.setBitMode(mask, mode == kBitModeEngine ? mode : kBitModeReset);
}
