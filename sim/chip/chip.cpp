#include "chip/chip.h"

Chip::Chip(const ChipOptions &options, std::vector<std::unique_ptr<SpiDevice>> devices,
           HostTime now)
    : bus_(options.bus),
      link_(HostLinkOptions{options.timing, chipModel(options.chip).answerBufferBytes,
                            options.latencyMs},
            now),
      engine_(EngineOptions{options.chip, options.faults}, bus_, link_, now) {
    for (auto &d : devices) {
        bus_.attach(std::move(d));
    }
}

void Chip::write(const uint8_t *data, size_t n, HostTime now,
                 const std::function<void(const EngineActivity &)> &observer) {
    engine_.setObserver(observer);
    engine_.write(data, n, now);
    engine_.setObserver(nullptr);
    if (engine_.midCommand()) {
        partial_.insert(partial_.end(), data, data + n);
    } else {
        partial_.clear();
    }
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
