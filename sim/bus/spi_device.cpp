#include "bus/spi_device.h"

#include <stdexcept>
#include <string>

SpiDevice::SpiDevice(const SpiDeviceOptions &options, Phase phase)
    : options_(options), phase_(phase) {
    if (options.mode < 0 || options.mode > 3) {
        throw std::invalid_argument("SPI mode " + std::to_string(options.mode) + " is not 0 to 3");
    }
    if (options.csLine < 0 || options.csLine > 4) {
        throw std::invalid_argument("chip-select line " + std::to_string(options.csLine) +
                                    " is not 0 to 4");
    }
    sampleRising_ = options.mode == 0 || options.mode == 3;
}

void SpiDevice::select(bool sclk, SimTime t) {
    selected_ = true;
    received_.clear();
    receivedCount_ = 0;
    rx_ = 0;
    rxBits_ = 0;
    bool shiftsFirst = options_.mode == 1 || options_.mode == 3;
    if (phase_ == Phase::FromIdleClock) {
        // The clock rests where the next edge is the shifting one: the leading edge shifts.
        shiftsFirst = sclk == sampleRising_;
    }
    position_ = shiftsFirst ? -1 : 0;
    tx_ = onSelect(t);
    // The output stage turns on with the register's top bit, whatever the phase.
    miso_ = (tx_ & 0x80) != 0;
}

void SpiDevice::release(SimTime t) {
    selected_ = false;
    miso_ = true;
    onRelease(t);
}

bool SpiDevice::bitAt(int position) const {
    if (position < 8) {
        return ((tx_ >> (7 - position)) & 1) != 0;
    }
    // Past its own byte a shift register puts out what it took in, first bit first.
    int taken = position - 8;
    if (taken >= rxBits_) {
        return true;
    }
    return ((rx_ >> (rxBits_ - 1 - taken)) & 1) != 0;
}

void SpiDevice::clockEdge(bool rising, bool mosi, SimTime t) {
    if (!selected_) {
        return;
    }
    if (rising != sampleRising_) {
        ++position_;
        if (position_ >= 0) {
            miso_ = bitAt(position_);
        }
        return;
    }
    if (rxBits_ == 0) {
        firstSampleAt_ = t;
    }
    rx_ = static_cast<uint8_t>((rx_ << 1) | (mosi ? 1 : 0));
    if (++rxBits_ < 8) {
        return;
    }
    byteSpan_ = t - firstSampleAt_;
    uint8_t byte = rx_;
    keep(byte);
    rx_ = 0;
    rxBits_ = 0;
    position_ -= 8;
    tx_ = onByte(byte, t);
}

bool SpiDevice::clockedAbove(uint32_t hz) const {
    // span * hz < 7 s, without the product's overflow: span < ceil(7 s / hz).
    constexpr uint64_t kSevenSeconds = 7'000'000'000;
    return hz != 0 && byteSpan_ < (kSevenSeconds + hz - 1) / hz;
}

void SpiDevice::keep(uint8_t byte) {
    if (received_.size() < kKeptReceived) {
        received_.push_back(byte);
    }
    ++receivedCount_;
}

bool SpiDevice::takesWholeByte(bool leadingRising, bool outOnLeading, bool in,
                               bool inOnLeading) const {
    if (rxBits_ != 0) {
        return false;
    }
    if (leadingRising == sampleRising_) {
        // Samples on the leading edge: the bit must be out before it, and the master must read
        // the bit presented before that edge, as the byte's first bit is presented at rest.
        return position_ == 0 && !outOnLeading && (!in || inOnLeading);
    }
    // Shifts on the leading edge, samples on the trailing one: the master must read after the
    // shift, before the trailing edge.
    return position_ == -1 && (!in || !inOnLeading);
}

uint8_t SpiDevice::exchangeByte(uint8_t mosi, SimTime first, SimTime last) {
    const uint8_t out = tx_;
    const bool shiftedFirst = position_ == -1;
    keep(mosi);
    byteSpan_ = last - first;
    tx_ = onByte(mosi, last);
    if (shiftedFirst) {
        // The last edge was the sampling one: the output still holds the old byte's last bit.
        position_ = -1;
        miso_ = (out & 1u) != 0;
    } else {
        // The last edge shifted the new byte's first bit out.
        position_ = 0;
        miso_ = (tx_ & 0x80) != 0;
    }
    return out;
}
