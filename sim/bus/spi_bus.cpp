#include "bus/spi_bus.h"

#include <array>

namespace {

// Each bit of a byte, first bit first, twice: bit 7 at positions 0 and 1, bit 6 at 2 and 3, and
// so on; the level of data in over a byte's sixteen edges.
constexpr std::array<uint16_t, 256> kBitPairs = [] {
    std::array<uint16_t, 256> pairs{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        for (unsigned k = 0; k < 8; ++k) {
            if ((byte >> (7 - k)) & 1u) {
                pairs[byte] = static_cast<uint16_t>(pairs[byte] | (3u << (2 * k)));
            }
        }
    }
    return pairs;
}();

}  // namespace

SpiBus::SpiBus(const SpiBusOptions &options) : options_(options) {}

bool SpiBus::save(std::string &error) {
    bool saved = true;
    for (const auto &device : devices_) {
        std::string why;
        if (!device->save(why) && saved) {
            error = why;
            saved = false;
        }
    }
    return saved;
}

SpiDevice &SpiBus::attach(std::unique_ptr<SpiDevice> device) {
    if (SpiWire *wire = device->wire()) {
        // Kept as the wire it is; it joins data in at once.
        wires_.reserve(wires_.size() + 1);
        wires_.emplace_back(static_cast<SpiWire *>(device.release()));
        record(lastTime_);
        return *wire;
    }
    devices_.push_back(std::move(device));
    SpiDevice &added = *devices_.back();
    if (wantsSelected(added)) {
        added.select((lowWithoutMiso() & kSclk) != 0, lastTime_);
        record(lastTime_);
    }
    return added;
}

void SpiBus::trace(std::shared_ptr<LineRecorder> scope) {
    scope_ = std::move(scope);
    record(lastTime_);
}

uint8_t SpiBus::lowWithoutMiso() const {
    return static_cast<uint8_t>((lowValue_ & lowDirection_) | (options_.lowFloat & ~lowDirection_));
}

bool SpiBus::misoLevel() const {
    if (lowDirection_ & kMiso) {
        return (lowValue_ & kMiso) != 0;
    }
    bool level = true;
    for (const auto &device : devices_) {
        if (device->selected()) {
            level = level && device->miso();
        }
    }
    if (!wires_.empty()) {
        const bool mosi = (lowWithoutMiso() & kMosi) != 0;
        for (const auto &wire : wires_) {
            level = level && wire->dataIn(mosi);
        }
    }
    return level;
}

uint8_t SpiBus::lowLevels() const {
    uint8_t levels = static_cast<uint8_t>(lowWithoutMiso() & ~kMiso);
    return static_cast<uint8_t>(levels | (misoLevel() ? kMiso : 0));
}

uint8_t SpiBus::highLevels() const {
    return static_cast<uint8_t>((highValue_ & highDirection_) |
                                (options_.highFloat & ~highDirection_));
}

bool SpiBus::wantsSelected(const SpiDevice &device) const {
    uint8_t mask = csMask(device.options().csLine);
    if (!(lowDirection_ & mask)) {
        return false;
    }
    bool high = (lowValue_ & mask) != 0;
    return high != device.options().activeLow;
}

SimTime SpiBus::busTime(SimTime t) {
    if (t + offset_ < lastTime_) {
        offset_ = lastTime_ - t;
    }
    lastTime_ = t + offset_;
    return lastTime_;
}

void SpiBus::drive(PinBank bank, uint8_t value, uint8_t direction, SimTime channelTime) {
    SimTime t = busTime(channelTime);
    if (bank == PinBank::High) {
        highValue_ = value;
        highDirection_ = direction;
        record(t);
        return;
    }
    uint8_t before = lowWithoutMiso();
    lowValue_ = value;
    lowDirection_ = direction;
    uint8_t after = lowWithoutMiso();

    bool mosiNow = (after & kMosi) != 0;
    if ((before ^ after) & kMosi) {
        if (!mosiChanged_ || mosiChangedAt_ != t) {
            mosiBefore_ = (before & kMosi) != 0;
            mosiChangedAt_ = t;
            mosiChanged_ = true;
        }
    }
    // A change of data out at the very instant of an edge is too late for it: hold time.
    bool mosiSampled = (mosiChanged_ && mosiChangedAt_ == t) ? mosiBefore_ : mosiNow;

    if ((before ^ after) & kSclk) {
        bool rising = (after & kSclk) != 0;
        for (auto &device : devices_) {
            device->clockEdge(rising, mosiSampled, t);
        }
        for (auto &wire : wires_) {
            wire->countEdges(1);
        }
    }
    for (auto &device : devices_) {
        bool want = wantsSelected(*device);
        if (want && !device->selected()) {
            device->select((after & kSclk) != 0, t);
        } else if (!want && device->selected()) {
            device->release(t);
        }
    }
    record(t);
}

uint8_t SpiBus::sense(PinBank bank, SimTime) {
    return bank == PinBank::Low ? lowLevels() : highLevels();
}

void SpiBus::record(SimTime t) {
    if (scope_) {
        scope_->record(t, lowLevels(), highLevels());
    }
}

// The waveform of one byte as the edges would have recorded it: data out changing at the start
// of each bit or after its leading edge, the clock's two edges, and data in as the devices
// shift it out (before the byte, its first bit or what the last byte left; after the leading
// edge of bit i, bit i for a device that shifts on it; after the trailing edge of bit i, bit
// i + 1, or the next byte's first bit, for a device that shifts on that one; and data out as it
// stands for a wire).
void SpiBus::recordByte(const ByteShift &shift, size_t j, uint8_t sent, SimTime offset) {
    const uint8_t idle = shift.idleHigh ? kSclk : 0;
    const uint8_t base = static_cast<uint8_t>(lowWithoutMiso() & ~(kSclk | kMosi | kMiso));
    const uint8_t high = highLevels();
    uint8_t mosi = static_cast<uint8_t>(lowWithoutMiso() & kMosi);
    uint8_t clock = idle;
    // Bit e: data in once e edges of the byte are done, the wired AND of every device's. A
    // device that shifts on the leading edge puts bit i out at edge 2i (done after 2i + 1
    // edges); one that shifts on the trailing edge put bit 0 out before the byte and bit i at
    // edge 2i - 1, and after the last edge shows what comes next.
    uint32_t misoAfter = 0x1FFFF;
    for (const Taker &t : takers_) {
        const uint32_t pairs = kBitPairs[t.before];
        const uint32_t mine = t.edge == 15 ? (t.misoBefore ? 1u : 0u) | (pairs << 1)
                                           : (t.misoBefore ? 3u : 0u) | (pairs & ~3u) |
                                                 (t.device->miso() ? 1u << 16 : 0u);
        misoAfter &= mine;
    }
    // A wire's level follows data out as it changes within the byte: one mask for each level.
    uint32_t misoMosiLow = misoAfter;
    uint32_t misoMosiHigh = misoAfter;
    for (const auto &wire : wires_) {
        misoMosiLow &= wire->dataInOverByte(false);
        misoMosiHigh &= wire->dataInOverByte(true);
    }
    // At most four changes a bit; the buffer keeps room for a byte's. A change of data out is
    // written always and kept only where the bit differs: the data decide it, so a branch
    // would miss half the time.
    LineChange *c = changes_.data() + changeCount_;
    auto put = [&](SimTime t, int edgesDone) {
        const uint32_t levels = mosi ? misoMosiHigh : misoMosiLow;
        const uint8_t miso = ((levels >> edgesDone) & 1u) ? kMiso : 0;
        *c = LineChange{t + offset, static_cast<uint8_t>(base | clock | mosi | miso), high};
    };
    const bool outAtStart = shift.out && !shift.outOnLeading;
    const bool outAtLeading = shift.out && shift.outOnLeading;
    for (int i = 0; i < 8; ++i) {
        const uint8_t bit = ((sent >> (7 - i)) & 1u) ? kMosi : 0;
        const size_t differs = bit != mosi ? 1 : 0;
        if (outAtStart) {
            mosi = bit;
            put(i == 0 ? ticksToNs(shift.startTicks + 16 * j * shift.halfTicks)
                       : shift.edge(j, 2 * i - 1),
                2 * i);
            c += differs;
        }
        clock = static_cast<uint8_t>(idle ^ kSclk);
        put(shift.edge(j, 2 * i), 2 * i + 1);
        ++c;
        if (outAtLeading) {
            mosi = bit;
            put(shift.edge(j, 2 * i), 2 * i + 1);
            c += differs;
        }
        clock = idle;
        put(shift.edge(j, 2 * i + 1), 2 * i + 2);
        ++c;
    }
    changeCount_ = static_cast<size_t>(c - changes_.data());
    if (changeCount_ >= kChangeBatch) {
        passChanges();
    }
}

void SpiBus::passChanges() {
    if (changeCount_ > 0) {
        scope_->record(changes_.data(), changeCount_);
        changeCount_ = 0;
    }
}

bool SpiBus::shiftBytes(const ByteShift &shift, const uint8_t *out, size_t n, uint8_t *in) {
    // Only with the clock and (for data out) the data line driven by the chip and data in left
    // to the devices.
    const uint8_t needed = static_cast<uint8_t>(kSclk | (out ? kMosi : 0));
    if (!options_.wholeBytes || n == 0 || (lowDirection_ & needed) != needed ||
        (lowDirection_ & kMiso) != 0) {
        return false;
    }
    const bool leadingRising = !shift.idleHigh;
    takers_.clear();
    for (const auto &device : devices_) {
        if (!device->selected()) {
            continue;
        }
        if (!device->takesWholeByte(leadingRising, shift.outOnLeading, in != nullptr,
                                    shift.inOnLeading)) {
            return false;
        }
        // Each device takes a byte at its eighth sampling edge: the leading edge of the last
        // bit for a device that samples first, its trailing edge otherwise. After it, it is
        // back at a byte boundary, ready for the next one whole.
        takers_.push_back(
            Taker{device.get(), leadingRising == device->samplesRising() ? 14 : 15, 0, true});
    }
    if (scope_) {
        changes_.resize(kChangeBatch + kChangesPerByte);
    }
    const bool mosiLevel = (lowWithoutMiso() & kMosi) != 0;
    const uint8_t level = mosiLevel ? 0xFF : 0x00;
    // What a wire hands the master: data out as it stands at each sample. Sampled just before
    // the leading edge, with data out changing just after it, that is the bit before.
    const bool wireLagsABit = out && shift.outOnLeading && shift.inOnLeading;
    const int sampleEdge = shift.inOnLeading ? 0 : 1;
    uint8_t lastBit = mosiLevel ? 1 : 0;

    // The first change the edges would make fixes the offset of the bus's time line; every
    // later one follows it.
    const bool firstIsMosi = out && !shift.outOnLeading && (((out[0] >> 7) & 1u) != 0) != mosiLevel;
    const SimTime firstAt = firstIsMosi ? shift.start() : shift.edge(0, 0);
    const SimTime offset = busTime(firstAt) - firstAt;

    for (size_t j = 0; j < n; ++j) {
        const uint8_t sent = out ? out[j] : level;
        uint8_t got = 0xFF;
        for (Taker &t : takers_) {
            t.misoBefore = t.device->miso();
            t.before = t.device->exchangeByte(sent, shift.edge(j, t.edge - 14) + offset,
                                              shift.edge(j, t.edge) + offset);
            got &= t.before;
        }
        if (in && !wires_.empty()) {
            const uint8_t seen =
                wireLagsABit ? static_cast<uint8_t>((lastBit << 7) | (sent >> 1)) : sent;
            for (const auto &wire : wires_) {
                got &= wire->sampleByte(seen, sampleEdge);
            }
        }
        lastBit = static_cast<uint8_t>(sent & 1u);
        if (in) {
            in[j] = got;
        }
        if (scope_) {
            recordByte(shift, j, sent, offset);
            // The next byte's records start from the data line this one left.
            if (out) {
                lowValue_ =
                    static_cast<uint8_t>((sent & 1u) ? (lowValue_ | kMosi) : (lowValue_ & ~kMosi));
            }
        }
        for (const auto &wire : wires_) {
            wire->countEdges(16);
        }
    }
    if (scope_) {
        passChanges();
    }
    if (out) {
        // Data out ends on the last bit. Its changes on the way matter only to an edge at the
        // same instant, and every later event comes after the last byte's last edge.
        lowValue_ =
            static_cast<uint8_t>((out[n - 1] & 1u) ? (lowValue_ | kMosi) : (lowValue_ & ~kMosi));
    }
    lastTime_ = shift.edge(n - 1, 15) + offset;
    wholeBytes_ += n;
    return true;
}
