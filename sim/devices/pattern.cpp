#include "devices/pattern.h"

PatternDevice::PatternDevice(const PatternOptions &options)
    : SpiDevice(options.spi), bytes_(options.bytes), repeat_(options.repeat), fill_(options.fill) {}

uint8_t PatternDevice::next() {
    if (index_ >= bytes_.size()) {
        if (!repeat_ || bytes_.empty()) {
            return fill_;
        }
        index_ = 0;
    }
    return bytes_[index_++];
}

uint8_t PatternDevice::onSelect(SimTime) {
    index_ = 0;
    return next();
}

uint8_t PatternDevice::onByte(uint8_t, SimTime) {
    return next();
}
