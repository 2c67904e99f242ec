#include "devices/gyro.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr SimTime kSecond = 1000000000;

// A well-mixed 64-bit hash, so each sample's noise depends only on the seed, axis and sample.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double unit(uint64_t x) {
    return static_cast<double>(mix(x) >> 11) / 9007199254740992.0;
}

}  // namespace

const GyroPart *gyroPart(uint8_t identity) {
    for (const GyroPart &part : kGyroParts) {
        if (part.identity == identity) {
            return &part;
        }
    }
    return nullptr;
}

GyroDevice::GyroDevice(const GyroOptions &options)
    : SpiDevice(options.spi, Phase::FromIdleClock),
      options_(options),
      part_(gyroPart(options.identity)) {
    if (options.spi.mode == 1 || options.spi.mode == 2) {
        throw std::invalid_argument("the gyro works in SPI modes 0 and 3 only");
    }
    if (!part_) {
        throw std::invalid_argument("no gyro has that identity");
    }
    if (options.rate) {
        for (double r : *options.rate) {
            if (!std::isfinite(r)) {
                throw std::invalid_argument("gyro rates must be finite");
            }
        }
    }
    regs_[0x20] = 0x07;
}

uint32_t GyroDevice::dataRateHz() const {
    return part_->ratesHz[regs_[0x20] >> 6];
}

int64_t GyroDevice::sampleIndex(SimTime t) const {
    if (t < sampleZeroAt_) {
        return -1;  // still starting up
    }
    return static_cast<int64_t>((t - sampleZeroAt_) * dataRateHz() / kSecond);
}

SimTime GyroDevice::sampleTime(int64_t n) const {
    return sampleZeroAt_ + static_cast<SimTime>(n) * kSecond / dataRateHz();
}

double GyroDevice::rate(int axis, SimTime t) const {
    if (options_.rate) {
        return (*options_.rate)[axis];
    }
    // A slow wobble: each axis swings with its own amplitude and period, its phase from the seed.
    // Simulated time runs only while the bus clocks, far slower than the wall clock in a console
    // that samples as fast as it can, so the periods are a few seconds of it.
    static constexpr double kAmplitude[3] = {30.0, 20.0, 12.0};
    static constexpr double kPeriod[3] = {2.0, 3.0, 5.0};
    uint64_t key = options_.seed * 4 + static_cast<uint64_t>(axis);
    double phase = 2 * kPi * unit(key);
    double seconds = static_cast<double>(t) / kSecond;
    double swing = kAmplitude[axis] * std::sin(2 * kPi * seconds / kPeriod[axis] + phase);
    // Noise of up to a tenth of a degree per second, a function of the seed and the time alone.
    uint64_t noiseKey = mix(key) ^ t;
    double noise = 0.1 * (unit(noiseKey) + unit(noiseKey + 1) - 1.0);
    return swing + noise;
}

int16_t GyroDevice::reading(int axis, SimTime t) const {
    const int64_t n = sampleIndex(t);
    if (!axisOn(axis) || n < 0) {
        return 0;
    }
    static constexpr double kMilliDpsPerCount[4] = {8.75, 17.5, 70.0, 70.0};
    double counts = rate(axis, sampleTime(n)) * 1000.0 / kMilliDpsPerCount[(regs_[0x23] >> 4) & 3];
    if (counts >= 32767.0) {
        return 32767;
    }
    if (counts <= -32768.0) {
        return -32768;
    }
    return static_cast<int16_t>(std::lround(counts));
}

uint8_t GyroDevice::status(SimTime t) const {
    uint8_t s = 0;
    int64_t n = sampleIndex(t);
    for (int axis = 0; axis < 3; ++axis) {
        if (!axisOn(axis)) {
            continue;
        }
        // lastRead_ starts at -1, so sample 0 is new but no overrun. With sample 4 read last, n =
        // 5 sets the new-data bit and n = 6 the overrun bit too.
        if (n > lastRead_[axis]) {
            s |= static_cast<uint8_t>(0x01 << axis);
        }
        if (n > lastRead_[axis] + 1) {
            s |= static_cast<uint8_t>(0x10 << axis);
        }
    }
    if (s & 0x07) {
        s |= 0x08;
    }
    if (s & 0x70) {
        s |= 0x80;
    }
    return s;
}

uint8_t GyroDevice::outputByte(int axis, int byte, SimTime t) {
    const Held &held = held_[axis];
    int16_t value = held.active && held.byte == byte ? held.value : reading(axis, t);
    pending_ = Pending{true, axis, byte, value, sampleIndex(t)};
    auto bits = static_cast<uint16_t>(value);
    bool highFirst = (regs_[0x23] & 0x40) != 0;
    // Byte 1 is the high one unless big-endian order swaps them: for 0x1234, byte 0 gives 0x34, or
    // 0x12 with bit 6 set.
    bool high = (byte == 1) != highFirst;
    return static_cast<uint8_t>(high ? bits >> 8 : bits & 0xFF);
}

void GyroDevice::commitRead() {
    if (!pending_.active) {
        return;
    }
    pending_.active = false;
    Held &held = held_[pending_.axis];
    // The second byte of a pair ends the hold; testing this first keeps it from starting a new
    // one.
    if (held.active && held.byte == pending_.byte) {
        held.active = false;
    } else if (regs_[0x23] & 0x80) {
        held = Held{true, 1 - pending_.byte, pending_.value};
    }
    if (axisOn(pending_.axis)) {
        lastRead_[pending_.axis] = pending_.sample;
    }
}

uint8_t GyroDevice::readRegister(uint8_t reg, SimTime t) {
    switch (reg) {
        case 0x0F:
            return part_->identity;
        case 0x20:
        case 0x21:
        case 0x22:
        case 0x23:
        case 0x24:
            return regs_[reg];
        case 0x26:
            return options_.temperature;
        case 0x27:
            return status(t);
        case 0x28:
        case 0x29:
        case 0x2A:
        case 0x2B:
        case 0x2C:
        case 0x2D:
            return outputByte((reg - 0x28) / 2, (reg - 0x28) % 2, t);
        default:
            return 0;
    }
}

void GyroDevice::writeRegister(uint8_t reg, uint8_t value, SimTime t) {
    if (reg < 0x20 || reg > 0x24) {
        return;
    }
    uint8_t old = regs_[reg];
    regs_[reg] = value;
    if (reg == 0x20) {
        bool wasOn = (old & 0x08) != 0;
        bool rateChanged = ((old ^ value) & 0xC0) != 0;
        if (powered() && !wasOn) {
            sampleZeroAt_ = t + static_cast<SimTime>(options_.startupUs) * 1000;
            lastRead_ = {-1, -1, -1};
        } else if (powered() && rateChanged) {
            // A change of rate during the start-up leaves its end where it was.
            sampleZeroAt_ = std::max(sampleZeroAt_, t);
            lastRead_ = {-1, -1, -1};
        }
    }
    if (reg == 0x20 || reg == 0x23) {
        held_ = {};
        pending_.active = false;
    }
}

uint8_t GyroDevice::onSelect(SimTime) {
    stage_ = Stage::Address;
    lastAnswer_ = 0xFF;
    return 0xFF;
}

void GyroDevice::onRelease(SimTime) {
    pending_.active = false;
}

uint8_t GyroDevice::onByte(uint8_t received, SimTime t) {
    commitRead();
    if (stage_ == Stage::Address) {
        stage_ = (received & 0x80) ? Stage::Read : Stage::Write;
        increment_ = (received & 0x40) != 0;
        address_ = received & 0x3F;
    } else {
        if (stage_ == Stage::Write) {
            writeRegister(address_, received, t);
        }
        if (increment_) {
            address_ = (address_ + 1) & 0x3F;
        }
    }
    const uint8_t answer = stage_ == Stage::Read ? readRegister(address_, t) : 0xFF;
    // Overclocked, the master samples each bit while the output still shows the one before.
    const uint8_t seen = clockedAbove(kGyroMaxClockHz)
                             ? static_cast<uint8_t>((lastAnswer_ << 7) | (answer >> 1))
                             : answer;
    lastAnswer_ = answer;
    return seen;
}

namespace {

std::any readGyro(ConfigKeys &keys, const SpiDeviceOptions &spi) {
    GyroOptions o;
    o.spi = spi;
    // The gyro clocks in modes 0 and 3 only; a master in another mode is what tests vary.
    refuseModesOneAndTwo(keys, spi, "gyro");
    o.identity = keys.byte("identity", o.identity);
    if (!gyroPart(o.identity)) {
        // "0xD3 (100 to 800 Hz), ...": the parts, each with its rates.
        std::string parts;
        for (size_t i = 0; i < std::size(kGyroParts); ++i) {
            const GyroPart &part = kGyroParts[i];
            char text[48];
            std::snprintf(text, sizeof text, "0x%02X (%u to %u Hz)", part.identity,
                          part.ratesHz.front(), part.ratesHz.back());
            parts += i == 0 ? "" : i + 1 == std::size(kGyroParts) ? " or " : ", ";
            parts += text;
        }
        keys.fail("identity", "expected " + parts);
    }
    if (const auto rate = keys.numbers("rate", 3, "an array of three numbers [x, y, z]")) {
        o.rate = std::array<double, 3>{(*rate)[0], (*rate)[1], (*rate)[2]};
    }
    o.seed = keys.integer("seed", o.seed, UINT64_MAX);
    o.startupUs = static_cast<uint32_t>(keys.integer("startupUs", o.startupUs, 1'000'000));
    return o;
}

// In instant timing the host never waits, so the start-up is over at once, as a flash's busy
// times are.
std::unique_ptr<SpiDevice> makeGyro(const std::any &options, const BusSetting &setting) {
    GyroOptions o = std::any_cast<const GyroOptions &>(options);
    if (setting.instant) {
        o.startupUs = 0;
    }
    return std::make_unique<GyroDevice>(o);
}

}  // namespace

const SpiDeviceKind kGyroKind = {
    "gyro", true, {"identity", "rate", "seed", "startupUs"}, readGyro, makeGyro};
