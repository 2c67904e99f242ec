// The serial engine's command bytes: every byte the library writes to a channel in engine mode
// is one of these, an operand made by the encoders below, or data. Data is always shifted most
// significant bit first.
#ifndef SPIBRIDGE_COMMANDS_H
#define SPIBRIDGE_COMMANDS_H

#include <array>
#include <cstdint>

#include "chips.h"
#include "spibridge.h"

// Data-shifting commands, named by what they clock and on which edge data out changes (out) or
// data in is sampled (in). Pick them per SPI mode with Cmd_ShiftOpcode rather than by name.
constexpr uint8_t CMD_BYTES_OUT_RISING = 0x10;
constexpr uint8_t CMD_BYTES_OUT_FALLING = 0x11;
constexpr uint8_t CMD_BITS_OUT_RISING = 0x12;
constexpr uint8_t CMD_BITS_OUT_FALLING = 0x13;
constexpr uint8_t CMD_BYTES_IN_RISING = 0x20;
constexpr uint8_t CMD_BITS_IN_RISING = 0x22;
constexpr uint8_t CMD_BYTES_IN_FALLING = 0x24;
constexpr uint8_t CMD_BITS_IN_FALLING = 0x26;
constexpr uint8_t CMD_BYTES_OUT_FALLING_IN_RISING = 0x31;
constexpr uint8_t CMD_BITS_OUT_FALLING_IN_RISING = 0x33;
constexpr uint8_t CMD_BYTES_OUT_RISING_IN_FALLING = 0x34;
constexpr uint8_t CMD_BITS_OUT_RISING_IN_FALLING = 0x36;

// Pin commands: set takes the value byte, then the direction byte (1 = output); get answers one
// byte with the present level of all eight lines.
constexpr uint8_t CMD_SET_LOW_PINS = 0x80;
constexpr uint8_t CMD_GET_LOW_PINS = 0x81;
constexpr uint8_t CMD_SET_HIGH_PINS = 0x82;
constexpr uint8_t CMD_GET_HIGH_PINS = 0x83;

// Internal loopback of data out to data in.
constexpr uint8_t CMD_LOOPBACK_ON = 0x84;
constexpr uint8_t CMD_LOOPBACK_OFF = 0x85;

// Clock: divisor low, divisor high (Cmd_EncodeClockDivisor). The clock runs at base / (divisor
// + 1); the base is half the engine's master clock (ChipTraits::clockBaseHz).
constexpr uint8_t CMD_SET_CLOCK_DIVISOR = 0x86;
// Sends every pending answer byte to the host at once, instead of at the latency timer.
constexpr uint8_t CMD_FLUSH_TO_HOST = 0x87;
// The divide-by-5 stage, on chips that have it (ChipTraits::divideBy5): the master clock of 60
// MHz divided by 5 to 12 MHz, a base of 6 MHz.
constexpr uint8_t CMD_CLOCK_DIV5_OFF = 0x8A;
constexpr uint8_t CMD_CLOCK_DIV5_ON = 0x8B;

constexpr uint32_t CMD_CLOCK_DIV5_BASE_HZ = 6000000;
constexpr uint32_t CMD_CLOCK_DIVISOR_MAX = 0xFFFF;

// The chip answers a byte it does not know with RESP_BAD_COMMAND and then that byte. The two
// probes are no commands: they exist to provoke that answer and so find the stream's framing.
constexpr uint8_t RESP_BAD_COMMAND = 0xFA;
constexpr uint8_t SYNC_PROBE_FIRST = 0xAA;
constexpr uint8_t SYNC_PROBE_SECOND = 0xAB;

// Bits of a data-shifting opcode.
constexpr uint8_t SHIFT_OUT_FALLING = 0x01;  // data out changes on the falling edge
constexpr uint8_t SHIFT_BIT_LENGTH = 0x02;   // one-byte length counting bits, not bytes
constexpr uint8_t SHIFT_IN_FALLING = 0x04;   // data in sampled on the falling edge
constexpr uint8_t SHIFT_LSB_FIRST = 0x08;    // never used: everything goes MSB first
constexpr uint8_t SHIFT_DATA_OUT = 0x10;     // clocks data out on line 1
constexpr uint8_t SHIFT_DATA_IN = 0x20;      // samples data in from line 2

// The six data-shifting families; each value is the family's opcode with both edge bits clear.
enum ShiftFamily : uint8_t {
    SHIFT_BYTES_OUT = SHIFT_DATA_OUT,
    SHIFT_BITS_OUT = SHIFT_DATA_OUT | SHIFT_BIT_LENGTH,
    SHIFT_BYTES_IN = SHIFT_DATA_IN,
    SHIFT_BITS_IN = SHIFT_DATA_IN | SHIFT_BIT_LENGTH,
    SHIFT_BYTES_OUT_IN = SHIFT_DATA_OUT | SHIFT_DATA_IN,
    SHIFT_BITS_OUT_IN = SHIFT_DATA_OUT | SHIFT_DATA_IN | SHIFT_BIT_LENGTH,
};

// The opcode of `family` for an SPI mode (only its CFG_MODE_MASK bits count, so the options
// word may be passed as it is). Modes 0 and 3 change data out on the falling edge and sample
// on the rising one; modes 1 and 2 change on the rising edge and sample on the falling one.
constexpr uint8_t Cmd_ShiftOpcode(ShiftFamily family, uint32_t mode) {
    const uint32_t spiMode = mode & CFG_MODE_MASK;
    const bool outOnFalling = spiMode == 0 || spiMode == 3;
    uint8_t opcode = family;
    if (outOnFalling && (family & SHIFT_DATA_OUT) != 0) {
        opcode |= SHIFT_OUT_FALLING;
    }
    if (!outOnFalling && (family & SHIFT_DATA_IN) != 0) {
        opcode |= SHIFT_IN_FALLING;
    }
    return opcode;
}

// Largest lengths one data-shifting command can carry.
constexpr uint32_t CMD_MAX_BYTE_LENGTH = 65536;
constexpr uint32_t CMD_MAX_BIT_LENGTH = 8;

// Length operand of a byte-counted command, low byte first: byteCount 1 to 65536 as
// byteCount - 1. A zero-byte transfer cannot be expressed; callers must not ask for one.
constexpr std::array<uint8_t, 2> Cmd_EncodeByteLength(uint32_t byteCount) {
    const uint32_t operand = byteCount - 1;
    return {static_cast<uint8_t>(operand & 0xFF), static_cast<uint8_t>((operand >> 8) & 0xFF)};
}

// Length operand of a bit-counted command: bitCount 1 to 8 as bitCount - 1.
constexpr uint8_t Cmd_EncodeBitLength(uint32_t bitCount) {
    return static_cast<uint8_t>(bitCount - 1);
}

// One data-shifting command of `family` for an SPI mode, without its data: the opcode and the
// length operand for `length` bits (a bit family, 1 to 8) or bytes (1 to 65536), and the clock
// periods it makes on the bus. The one encoder of shifting commands, for the classic calls and
// transactions alike.
struct CmdShift {
    std::array<uint8_t, 3> header;
    uint32_t headerSize;
    uint64_t periods;
};

// The most one command of `family` carries: bits or bytes.
constexpr uint32_t Cmd_ShiftLimit(ShiftFamily family) {
    return (family & SHIFT_BIT_LENGTH) != 0 ? CMD_MAX_BIT_LENGTH : CMD_MAX_BYTE_LENGTH;
}

constexpr CmdShift Cmd_Shift(ShiftFamily family, uint32_t mode, uint32_t length) {
    const uint8_t opcode = Cmd_ShiftOpcode(family, mode);
    if ((family & SHIFT_BIT_LENGTH) != 0) {
        return CmdShift{{opcode, Cmd_EncodeBitLength(length), 0}, 2, length};
    }
    const std::array<uint8_t, 2> operand = Cmd_EncodeByteLength(length);
    return CmdShift{{opcode, operand[0], operand[1]}, 3, 8ull * length};
}

// Operand of CMD_SET_CLOCK_DIVISOR, low byte first.
constexpr std::array<uint8_t, 2> Cmd_EncodeClockDivisor(uint32_t divisor) {
    return {static_cast<uint8_t>(divisor & 0xFF), static_cast<uint8_t>((divisor >> 8) & 0xFF)};
}

// A setting of the clock divider: which base it divides (CMD_CLOCK_DIV5_BASE_HZ with the
// divide-by-5 stage on, else the chip's own base) and the divisor.
struct CmdClock {
    bool divideBy5;
    uint32_t baseHz;
    uint32_t divisor;
};

// The rate a setting gives, rounded down to a whole Hz.
constexpr uint32_t Cmd_ClockRate(const CmdClock &clock) {
    return clock.baseHz / (clock.divisor + 1);
}

// The highest clock SPI_InitChannel accepts: the fastest any chip's divider makes.
constexpr uint32_t MAX_CLOCK_HZ = 30000000;

// Rates at or below this take the divide-by-5 stage, where the chip has it.
constexpr uint32_t CMD_CLOCK_DIV5_THRESHOLD_HZ = 6000000;

// The setting for clockHz (1 to 30 MHz) on `chip`. By default the lowest rate the divider makes
// at or above clockHz (the slowest it makes when clockHz is below that, the fastest when above),
// on the 6 MHz base at or below the threshold. With atMost the highest rate at or below clockHz
// on either base, the default's base on a tie; false when even the slowest rate is above
// clockHz.
constexpr bool Cmd_ChooseClock(const ChipTraits &chip, uint32_t clockHz, bool atMost,
                               CmdClock *out) {
    const bool hasDivideBy5 = chip.divideBy5;
    const bool usualDiv5 = hasDivideBy5 && clockHz <= CMD_CLOCK_DIV5_THRESHOLD_HZ;
    const uint32_t usualBase = usualDiv5 ? CMD_CLOCK_DIV5_BASE_HZ : chip.clockBaseHz;
    if (!atMost) {
        const uint32_t quotient = usualBase / clockHz;
        const uint32_t value = quotient == 0 ? 0 : quotient - 1;
        *out = CmdClock{usualDiv5, usualBase,
                        value < CMD_CLOCK_DIVISOR_MAX ? value : CMD_CLOCK_DIVISOR_MAX};
        return true;
    }
    bool found = false;
    for (int candidate = 0; candidate < (hasDivideBy5 ? 2 : 1); ++candidate) {
        const bool div5 = candidate == 0 ? usualDiv5 : !usualDiv5;
        const uint32_t base = div5 ? CMD_CLOCK_DIV5_BASE_HZ : chip.clockBaseHz;
        // The smallest divisor whose rate does not pass clockHz.
        const uint32_t divisor = (base + clockHz - 1) / clockHz - 1;
        const CmdClock clock{div5, base, divisor};
        if (divisor <= CMD_CLOCK_DIVISOR_MAX &&
            (!found || Cmd_ClockRate(clock) > Cmd_ClockRate(*out))) {
            *out = clock;
            found = true;
        }
    }
    return found;
}

// The mode table the chip's edges call for, checked against the derivation above.
namespace cmd_detail {
constexpr bool OpcodesAre(ShiftFamily family, uint8_t m0, uint8_t m1, uint8_t m2, uint8_t m3) {
    return Cmd_ShiftOpcode(family, 0) == m0 && Cmd_ShiftOpcode(family, 1) == m1 &&
           Cmd_ShiftOpcode(family, 2) == m2 && Cmd_ShiftOpcode(family, 3) == m3;
}
}  // namespace cmd_detail

static_assert(cmd_detail::OpcodesAre(SHIFT_BYTES_OUT, CMD_BYTES_OUT_FALLING, CMD_BYTES_OUT_RISING,
                                     CMD_BYTES_OUT_RISING, CMD_BYTES_OUT_FALLING),
              "bytes-out opcodes");
static_assert(cmd_detail::OpcodesAre(SHIFT_BYTES_IN, CMD_BYTES_IN_RISING, CMD_BYTES_IN_FALLING,
                                     CMD_BYTES_IN_FALLING, CMD_BYTES_IN_RISING),
              "bytes-in opcodes");
static_assert(cmd_detail::OpcodesAre(SHIFT_BYTES_OUT_IN, CMD_BYTES_OUT_FALLING_IN_RISING,
                                     CMD_BYTES_OUT_RISING_IN_FALLING,
                                     CMD_BYTES_OUT_RISING_IN_FALLING,
                                     CMD_BYTES_OUT_FALLING_IN_RISING),
              "bytes-out-and-in opcodes");
static_assert(cmd_detail::OpcodesAre(SHIFT_BITS_OUT, CMD_BITS_OUT_FALLING, CMD_BITS_OUT_RISING,
                                     CMD_BITS_OUT_RISING, CMD_BITS_OUT_FALLING),
              "bits-out opcodes");
static_assert(cmd_detail::OpcodesAre(SHIFT_BITS_IN, CMD_BITS_IN_RISING, CMD_BITS_IN_FALLING,
                                     CMD_BITS_IN_FALLING, CMD_BITS_IN_RISING),
              "bits-in opcodes");
static_assert(cmd_detail::OpcodesAre(SHIFT_BITS_OUT_IN, CMD_BITS_OUT_FALLING_IN_RISING,
                                     CMD_BITS_OUT_RISING_IN_FALLING, CMD_BITS_OUT_RISING_IN_FALLING,
                                     CMD_BITS_OUT_FALLING_IN_RISING),
              "bits-out-and-in opcodes");

#endif  // SPIBRIDGE_COMMANDS_H
