// Fuzzes the chip with arbitrary command streams. The first bytes of an input choose the wiring
// (which devices sit on which chip-select lines, in which modes), the answer faults and how the
// stream is cut into writes; the rest is the stream. Two chips run it, one taking bytes whole
// where it can and one making every edge: besides crashes and sanitizer reports, any difference
// in their answers, simulated time or device states is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "chip/chip.h"
#include "devices/echo.h"
#include "devices/flash.h"
#include "devices/gyro.h"
#include "devices/pattern.h"

namespace {

struct Rig {
    std::unique_ptr<Chip> chip;
    std::vector<const SpiDevice *> devices;
    std::vector<uint8_t> answers;
};

HostTime at(uint64_t us) {
    return HostTime{} + std::chrono::hours(1) + std::chrono::microseconds(us);
}

Rig makeRig(const uint8_t *wiring, size_t count, const EngineFaults &faults, bool fullSpeed,
            bool wholeBytes) {
    Rig rig;
    std::vector<std::unique_ptr<SpiDevice>> devices;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t w = wiring[i];
        SpiDeviceOptions spi;
        spi.mode = w & 0x03;
        spi.csLine = ((w >> 2) & 0x07) % 5;
        spi.activeLow = (w & 0x20) == 0;
        switch (w >> 6) {
            case 0:
                devices.push_back(std::make_unique<EchoDevice>(EchoOptions{spi, w}));
                break;
            case 3: {
                // The smallest, its busy times in bus time: a program or erase the stream sends
                // keeps it busy for a while.
                FlashOptions o;
                o.spi = spi;
                if (o.spi.mode == 1 || o.spi.mode == 2) {
                    o.spi.mode = 3;
                }
                o.size = FlashOptions::kMinSize;
                o.busy = FlashBusyTimes{w, w, w, w, w, w};
                devices.push_back(std::make_unique<FlashDevice>(o));
                break;
            }
            case 1: {
                GyroOptions o;
                o.spi = spi;
                if (o.spi.mode == 1 || o.spi.mode == 2) {
                    o.spi.mode = 0;
                }
                o.seed = w;
                o.startupUs = w & 0x20 ? 0 : 10;  // started at once, or within the stream
                devices.push_back(std::make_unique<GyroDevice>(o));
                break;
            }
            default: {
                PatternOptions o;
                o.spi = spi;
                o.bytes = {w, static_cast<uint8_t>(~w), 0x5A};
                o.repeat = (w & 0x10) != 0;
                devices.push_back(std::make_unique<PatternDevice>(o));
            }
        }
        rig.devices.push_back(devices.back().get());
    }
    ChipOptions options;
    options.chip = fullSpeed ? ChipType::DualFullSpeed : ChipType::DualHighSpeed;
    options.timing = HostLinkTiming::Instant;
    options.faults = faults;
    options.bus.wholeBytes = wholeBytes;
    options.bus.lowFloat = wiring[0];
    rig.chip = std::make_unique<Chip>(options, std::move(devices), at(0));
    rig.chip->setBitMode(0, kBitModeEngine);
    return rig;
}

// Byte-counted commands (shifts and clocks without data) may ask for 65536 bytes each; a few of
// them make an input slow to run edge by edge without finding more. Their lengths are cut to at
// most 512 bytes.
std::vector<uint8_t> shortenLengths(const uint8_t *stream, size_t n) {
    std::vector<uint8_t> s(stream, stream + n);
    size_t i = 0;
    while (i < n) {
        const uint8_t op = s[i++];
        const auto shift = shiftSpecOf(op);
        if (shift && !shift->bitCount) {
            if (i + 1 < n) {
                s[i + 1] &= 0x01;
                const size_t length = (s[i] | (s[i + 1] << 8)) + 1u;
                i += 2 + (shift->out ? length : 0);
            } else {
                i = n;
            }
        } else if (shift) {
            i += shift->out ? 2 : 1;
        } else if (op == 0x80 || op == 0x82 || op == 0x86) {
            i += 2;
        } else if (op == 0x8E) {
            i += 1;
        } else if (op == 0x8F || op == 0x9C || op == 0x9D) {
            // Bytes of clocks without data (until the I/O line): a length and no data.
            if (i + 1 < n) {
                s[i + 1] &= 0x01;
            }
            i += 2;
        }
    }
    return s;
}

void feed(Rig &rig, const uint8_t *data, size_t n, uint64_t us) {
    rig.chip->write(data, n, at(us));
    std::vector<uint8_t> out(rig.chip->queued(at(us)));
    out.resize(rig.chip->link().read(out.data(), out.size(), at(us)));
    rig.answers.insert(rig.answers.end(), out.begin(), out.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) {
        return 0;
    }
    const size_t devices = 1 + data[0] % 3;
    EngineFaults faults;
    if (data[1] & 0x80) {
        faults.answerAfterBytes = data[1] & 0x0F;
        faults.dropFirst = (data[1] >> 4) & 0x03;
        faults.dropEvery = (data[2] & 0x80) ? 2 + (data[2] & 0x03) : 0;
    }
    const bool fullSpeed = (data[1] & 0x40) != 0;
    const size_t cut = 1 + (data[2] & 0x3F);  // bytes per write
    const uint8_t *wiring = data + 3;
    if (size < 3 + devices) {
        return 0;
    }
    const std::vector<uint8_t> shortened = shortenLengths(wiring + devices, size - 3 - devices);
    const uint8_t *stream = shortened.data();
    const size_t n = shortened.size();

    Rig fast = makeRig(wiring, devices, faults, fullSpeed, true);
    Rig edges = makeRig(wiring, devices, faults, fullSpeed, false);
    for (size_t from = 0; from < n; from += cut) {
        const size_t k = n - from < cut ? n - from : cut;
        feed(fast, stream + from, k, from);
        feed(edges, stream + from, k, from);
    }
    if (fast.answers != edges.answers || fast.chip->simTime() != edges.chip->simTime() ||
        fast.chip->lowLevels() != edges.chip->lowLevels()) {
        std::abort();
    }
    for (size_t i = 0; i < devices; ++i) {
        if (!(fast.devices[i]->mechanics() == edges.devices[i]->mechanics()) ||
            fast.devices[i]->received() != edges.devices[i]->received()) {
            std::abort();
        }
    }
    return 0;
}
