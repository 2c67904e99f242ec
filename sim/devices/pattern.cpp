/*
 * Plays back bytes_ through one cursor, index_, which next() advances and a new selection rewinds.
 */
#include "devices/pattern.h"

PatternDevice::PatternDevice(const PatternOptions &options)
    : SpiDevice(options.spi), bytes_(options.bytes), repeat_(options.repeat), fill_(options.fill) {}

uint8_t PatternDevice::next() {
    if (index_ >= bytes_.size()) {
        // The empty check must hold even with repeat_ set, or the read below would index an empty
        // vector. Bytes 1, 2 give 1, 2, 1 with repeat_ and 1, 2, fill_ without.
        if (!repeat_ || bytes_.empty()) {
            return fill_;
        }
        index_ = 0;
    }
    return bytes_[index_++];
}

uint8_t PatternDevice::onSelect(SimTime) {
    index_ = 0;
    // Selection uses up the first byte, so the first onByte returns the second.
    return next();
}

uint8_t PatternDevice::onByte(uint8_t, SimTime) {
    return next();
}

namespace {

std::any readPattern(ConfigKeys &keys, const SpiDeviceOptions &spi) {
    PatternOptions o;
    o.spi = spi;
    if (auto bytes = keys.bytes("bytes")) {
        o.bytes = std::move(*bytes);
    }
    o.fill = keys.byte("fill", o.fill);
    o.repeat = keys.boolean("repeat", o.repeat);
    return o;
}

}  // namespace

const SpiDeviceKind kPatternKind = {"pattern",
                                    true,
                                    {"bytes", "fill", "repeat"},
                                    readPattern,
                                    makeDeviceOf<PatternDevice, PatternOptions>};
