/*
 * Works out the level a wire puts on data in from data out, its fault and the clock edges counted
 * so far. Levels over the next sixteen edges are held as a mask, from which single levels are
 * picked. The queries change nothing; only countEdges moves the flip on, so it must follow the
 * edges it stands for.
 */
#include "bus/spi_wire.h"

#include <stdexcept>
#include <string>

namespace {

constexpr uint32_t kOverByte = 0x1FFFF;  // e from 0 to 16

}  // namespace

SpiWire::SpiWire(const SpiWireOptions &options) : SpiDevice(SpiDeviceOptions{}), options_(options) {
    if (options_.fault == SpiWireOptions::Fault::FlipEvery) {
        if (options_.flipEvery < 1 || options_.flipEvery > UINT32_MAX) {
            throw std::invalid_argument(
                "a wire flips one bit in every 1 to 4294967295 bytes, not " +
                std::to_string(options_.flipEvery));
        }
        // The limit on flipEvery keeps this below 2^36, so sums of edge counts cannot wrap.
        period_ = 16 * options_.flipEvery;
    }
}

uint32_t SpiWire::flipsOverByte() const {
    if (period_ == 0) {
        return 0;
    }
    uint32_t flips = 0;
    // The two edge counts of the window, each at its distance from the count now.
    for (uint64_t position = period_ - 16; position <= period_ - 15; ++position) {
        uint64_t ahead = position >= edges_ ? position - edges_ : position + period_ - edges_;
        // Only a period of 16 comes round twice: at edges_ 0, position 0 sets bits 0 and 16,
        // position 1 only bit 1.
        for (; ahead <= 16; ahead += period_) {
            flips |= 1u << ahead;
        }
    }
    return flips;
}

uint32_t SpiWire::dataInOverByte(bool mosi) const {
    const uint32_t follows = mosi ? kOverByte : 0;
    switch (options_.fault) {
        case SpiWireOptions::Fault::None:
            return follows;
        case SpiWireOptions::Fault::StuckLow:
            return 0;
        case SpiWireOptions::Fault::StuckHigh:
            return kOverByte;
        case SpiWireOptions::Fault::Inverted:
            return follows ^ kOverByte;
        case SpiWireOptions::Fault::FlipEvery:
            return follows ^ flipsOverByte();
    }
    return follows;
}

bool SpiWire::dataIn(bool mosi, unsigned edgesAhead) const {
    return ((dataInOverByte(mosi) >> edgesAhead) & 1u) != 0;
}

uint8_t SpiWire::sampleByte(uint8_t seen, int sampleEdge) const {
    switch (options_.fault) {
        case SpiWireOptions::Fault::None:
            return seen;
        case SpiWireOptions::Fault::StuckLow:
            return 0x00;
        case SpiWireOptions::Fault::StuckHigh:
            return 0xFF;
        case SpiWireOptions::Fault::Inverted:
            return static_cast<uint8_t>(~seen);
        case SpiWireOptions::Fault::FlipEvery:
            break;
    }
    const uint32_t flips = flipsOverByte();
    if (flips == 0) {
        return seen;
    }
    uint8_t flipped = 0;
    for (int i = 0; i < 8; ++i) {
        // With n = 2, the first byte has only bit 16 set, which is not read here; after
        // countEdges(16) bits 0 and 1 are set, and either sampleEdge gives 0x80.
        if ((flips >> (2 * i + sampleEdge)) & 1u) {
            flipped = static_cast<uint8_t>(flipped | (0x80u >> i));
        }
    }
    return static_cast<uint8_t>(seen ^ flipped);
}

void SpiWire::countEdges(uint64_t n) {
    if (period_ == 0) {
        return;
    }
    // Adding less than one period keeps the sum below two, so one subtraction brings it back in
    // range.
    edges_ += n < period_ ? n : n % period_;
    if (edges_ >= period_) {
        edges_ -= period_;
    }
}
