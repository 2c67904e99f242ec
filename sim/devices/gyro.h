// A three-axis gyroscope on the SPI bus. It samples on the rising clock edge and shifts on the
// falling one, and takes its phase from the clock's level at selection, so it works in modes 0
// and 3 alike; a master in mode 1 or 2 gets shifted data.
//
// A frame starts with an address byte: bit 7 read (1) or write (0), bit 6 auto-increment,
// bits 5-0 the register. Auto-increment steps the register after every data byte and wraps from
// 0x3F to 0x00; without it every data byte goes to (or comes from) the same register. The gyro
// answers the address byte, and every byte of a write, with 0xFF, as its released output would.
//
// Registers: 0x0F identity (the part's, kGyroParts); 0x20 control 1 (output data rate in bits
// 7-6, the part's four rates; bandwidth 5-4, power on 3, z y x enables 2-0; reset 0x07, powered
// down); 0x21, 0x22,
// 0x24 controls 2, 3, 5 (stored only); 0x23 control 4 (block data update 7, big-endian output 6,
// full scale 5-4: 250, 500, 2000, 2000 degrees per second); 0x26 temperature (a fixed byte);
// 0x27 status; 0x28-0x2D x, y, z. Every other register reads 0 and ignores writes, as do writes
// to the read-only ones.
//
// Status: bits 0-2 new x, y, z data (a sample that axis has not been read since), bit 3 any of
// them; bits 4-6 overrun of x, y, z (a sample lost unread), bit 7 any of them. Powered down, or
// for a disabled axis, both read 0, and so do the axis outputs.
//
// Power-on is control 1's power bit going from 0 to 1 (the supply comes up with the part powered
// down, its registers at once accessible). The part then takes its start-up time: until it ends
// the outputs read 0 and the status shows no data. Samples come at the output data rate from the
// end of the start-up (or from a rate change after it): sample n at that moment + n periods
// (rounded up to a nanosecond), sample 0 at once. An output byte counts as read once it has
// been clocked out whole, so the byte fetched ahead at the end of a frame marks nothing. With
// block data update set, once one byte of an axis is read its other byte holds the same sample
// until it is read.
//
// Clocked faster than 10 MHz its output cannot settle between a shift and the master's sample:
// the master reads every bit one bit late, each answer byte shifted right by one with the
// previous answer's last bit on top. Writes still take: the input stage keeps up.
#ifndef USBBRIDGE_SIM_DEVICES_GYRO_H
#define USBBRIDGE_SIM_DEVICES_GYRO_H

#include <array>
#include <cstdint>
#include <optional>

#include "bus/spi_device.h"
#include "devices/kinds.h"

// The members of the family the model can be: each answers its own identity and runs its own
// four output data rates (control 1's codes 0 to 3); the registers modelled are the same in all.
struct GyroPart {
    uint8_t identity;
    std::array<uint32_t, 4> ratesHz;
};
// The first is the default.
inline constexpr GyroPart kGyroParts[] = {
    {0xD3, {{100, 200, 400, 800}}},
    {0xD4, {{95, 190, 380, 760}}},
    {0xD7, {{100, 200, 400, 800}}},
};

// The part with this identity, or null.
const GyroPart *gyroPart(uint8_t identity);

struct GyroOptions {
    SpiDeviceOptions spi;                       // mode 0 or 3; both behave the same
    uint8_t identity = kGyroParts[0].identity;  // which part: one of kGyroParts
    // Constant angular rates of x, y, z in degrees per second. Without them the gyro turns
    // slowly about all three axes, with noise drawn from `seed`.
    std::optional<std::array<double, 3>> rate;
    uint64_t seed = 1;
    uint8_t temperature = 25;    // the temperature register's byte
    uint32_t startupUs = 10000;  // from power-on to the first valid sample
};

// The fastest clock at which the gyro's output settles in time.
inline constexpr uint32_t kGyroMaxClockHz = 10'000'000;

class GyroDevice : public SpiDevice {
  public:
    // Throws std::invalid_argument for mode 1 or 2, a rate that is not finite or an identity
    // of no part.
    explicit GyroDevice(const GyroOptions &options);

    // The reading of an axis (0 x, 1 y, 2 z) at time t, as the output registers give it.
    int16_t reading(int axis, SimTime t) const;
    // The angular rate of an axis in degrees per second at time t.
    double rate(int axis, SimTime t) const;

  protected:
    uint8_t onSelect(SimTime t) override;
    uint8_t onByte(uint8_t received, SimTime t) override;
    void onRelease(SimTime t) override;

  private:
    enum class Stage { Address, Read, Write };

    bool powered() const { return (regs_[0x20] & 0x08) != 0; }
    bool axisOn(int axis) const { return powered() && ((regs_[0x20] >> axis) & 1) != 0; }
    uint32_t dataRateHz() const;
    int64_t sampleIndex(SimTime t) const;
    SimTime sampleTime(int64_t n) const;
    uint8_t readRegister(uint8_t reg, SimTime t);
    void writeRegister(uint8_t reg, uint8_t value, SimTime t);
    uint8_t status(SimTime t) const;
    uint8_t outputByte(int axis, int byte, SimTime t);
    void commitRead();

    GyroOptions options_;
    const GyroPart *part_;
    std::array<uint8_t, 64> regs_{};
    Stage stage_ = Stage::Address;
    uint8_t address_ = 0;
    bool increment_ = false;
    SimTime sampleZeroAt_ = 0;   // the end of the start-up, or a later change of rate
    uint8_t lastAnswer_ = 0xFF;  // the answer byte last shifted out, as meant
    std::array<int64_t, 3> lastRead_{{-1, -1, -1}};  // sample each axis was last read at
    struct Held {
        bool active = false;
        int byte = 0;  // the byte still to be read
        int16_t value = 0;
    };
    std::array<Held, 3> held_{};
    // The output byte being shifted out, until it is out whole.
    struct Pending {
        bool active = false;
        int axis = 0;
        int byte = 0;
        int16_t value = 0;
        int64_t sample = 0;
    };
    Pending pending_;
};

// "gyro": "identity" (a part of kGyroParts), "rate" [x, y, z] in degrees per second, "seed",
// "startupUs" (none in instant timing); modes 0 and 3 only.
extern const SpiDeviceKind kGyroKind;

#endif  // USBBRIDGE_SIM_DEVICES_GYRO_H
