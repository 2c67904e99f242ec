// The engine's opcode choice per SPI mode and the operand encoders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "commands.h"

namespace {

using ::testing::ElementsAre;

// Data out, data in and both at once, each in a byte-length and a bit-length form, so the loops
// below meet every combination of the three family bits.
constexpr ShiftFamily kFamilies[] = {SHIFT_BYTES_OUT, SHIFT_BITS_OUT,     SHIFT_BYTES_IN,
                                     SHIFT_BITS_IN,   SHIFT_BYTES_OUT_IN, SHIFT_BITS_OUT_IN};

// Modes 0 and 3 put data out on the falling edge and take it in on the rising one; modes 1 and 2
// do the reverse. Since each family moves data in at least one direction, the two pairs can never
// yield the same opcode.
TEST(CmdShiftOpcode, ModesSharingEdgesShareOpcodes) {
    for (ShiftFamily family : kFamilies) {
        EXPECT_EQ(Cmd_ShiftOpcode(family, 0), Cmd_ShiftOpcode(family, 3)) << int{family};
        EXPECT_EQ(Cmd_ShiftOpcode(family, 1), Cmd_ShiftOpcode(family, 2)) << int{family};
        EXPECT_NE(Cmd_ShiftOpcode(family, 0), Cmd_ShiftOpcode(family, 1)) << int{family};
    }
}

// Whatever the mode, the opcode shifts MSB first, keeps its family's direction and length bits,
// and never sets an edge bit for a direction the family does not use.
TEST(CmdShiftOpcode, KeepsTheFamilyAndSetsOnlyItsOwnEdge) {
    for (ShiftFamily family : kFamilies) {
        for (uint32_t mode = 0; mode < 4; ++mode) {
            const uint8_t opcode = Cmd_ShiftOpcode(family, mode);
            const uint8_t familyBits = SHIFT_DATA_OUT | SHIFT_DATA_IN | SHIFT_BIT_LENGTH;
            // Equality, not just overlap: a direction or length bit added to the family's own
            // fails as surely as one lost.
            EXPECT_EQ(opcode & familyBits, family) << int{family} << " mode " << mode;
            // With the top two bits clear as well, a shift opcode always stays below 0x40.
            EXPECT_EQ(opcode & (SHIFT_LSB_FIRST | 0xC0), 0) << int{family} << " mode " << mode;
            const bool outFalling = (opcode & SHIFT_OUT_FALLING) != 0;
            const bool inFalling = (opcode & SHIFT_IN_FALLING) != 0;
            const bool sharedEdgeModes = mode == 0 || mode == 3;
            // A family that only reads must leave the out edge bit clear even in modes 0 and 3,
            // and one that only writes must leave the in edge bit clear in modes 1 and 2.
            EXPECT_EQ(outFalling, sharedEdgeModes && (family & SHIFT_DATA_OUT) != 0);
            EXPECT_EQ(inFalling, !sharedEdgeModes && (family & SHIFT_DATA_IN) != 0);
        }
    }
}

TEST(CmdShiftOpcode, TakesTheModeFromAWholeOptionsWord) {
    // The mode is the low two bits. The other bits set here must not reach the opcode: this word
    // has to act as plain mode 3, which gives the falling-out, rising-in opcode.
    const uint32_t options = CFG_CS_ACTIVE_LOW | (4u << 2) | 3u;
    EXPECT_EQ(Cmd_ShiftOpcode(SHIFT_BYTES_OUT_IN, options), CMD_BYTES_OUT_FALLING_IN_RISING);
    EXPECT_EQ(Cmd_ShiftOpcode(SHIFT_BYTES_IN, CFG_CS_ACTIVE_LOW | 2u), CMD_BYTES_IN_FALLING);
}

// A length of 257 is sent as 256, 0x0100, hence 00 then 01. Code 0 already means one byte, so an
// empty transfer has no encoding, and the longest, 65536 bytes, just fits as 0xFFFF.
TEST(CmdEncode, ByteLengthsAreCountMinusOneLowByteFirst) {
    EXPECT_THAT(Cmd_EncodeByteLength(1), ElementsAre(0x00, 0x00));
    EXPECT_THAT(Cmd_EncodeByteLength(7), ElementsAre(0x06, 0x00));
    EXPECT_THAT(Cmd_EncodeByteLength(256), ElementsAre(0xFF, 0x00));
    EXPECT_THAT(Cmd_EncodeByteLength(257), ElementsAre(0x00, 0x01));
    EXPECT_THAT(Cmd_EncodeByteLength(CMD_MAX_BYTE_LENGTH), ElementsAre(0xFF, 0xFF));
}

TEST(CmdEncode, BitLengthsAreCountMinusOne) {
    EXPECT_EQ(Cmd_EncodeBitLength(1), 0x00);
    EXPECT_EQ(Cmd_EncodeBitLength(3), 0x02);
    EXPECT_EQ(Cmd_EncodeBitLength(CMD_MAX_BIT_LENGTH), 0x07);
}

// Unlike the lengths, the divisor goes in as it is, with nothing subtracted: 5999 is 0x176F, sent
// as 6F 17. The one added to it belongs to the rate calculation.
TEST(CmdEncode, ClockDivisorLowByteFirst) {
    EXPECT_THAT(Cmd_EncodeClockDivisor(0), ElementsAre(0x00, 0x00));
    EXPECT_THAT(Cmd_EncodeClockDivisor(5), ElementsAre(0x05, 0x00));
    EXPECT_THAT(Cmd_EncodeClockDivisor(5999), ElementsAre(0x6F, 0x17));
    EXPECT_THAT(Cmd_EncodeClockDivisor(CMD_CLOCK_DIVISOR_MAX), ElementsAre(0xFF, 0xFF));
}

// The rate is the base over divisor + 1, the base being 6 MHz instead of 30 MHz when divideBy5 is
// set. For 7 MHz the usual choice takes 30 / 4 = 7.5 MHz, because 30 / 5 = 6 MHz would fall short.
TEST(CmdChooseClock, UsualRoundingGoesUpAtMostGoesDownOnEitherBase) {
    struct Case {
        uint32_t deviceType;
        uint32_t clockHz;
        bool atMost;
        bool found;
        bool divideBy5;
        uint32_t divisor;
        uint32_t rateHz;
    };
    // The usual choice settles for the nearest end of the range: 50 Hz gets the slowest clock, and
    // 20 MHz on the full-speed chip gets 6 MHz. At most refuses instead when even the slowest
    // clock is too fast: 6 MHz / 65536 is 91.55 Hz, so a limit of 91 fails although that clock's
    // rate reads as 91.
    const Case cases[] = {
        // The usual choice: the lowest rate at or above, 6 MHz base at or below 6 MHz.
        {UB_DEVICE_DUAL_HIGH_SPEED, 20000000, false, true, false, 0, 30000000},
        {UB_DEVICE_DUAL_HIGH_SPEED, 7000000, false, true, false, 3, 7500000},
        {UB_DEVICE_DUAL_HIGH_SPEED, 5000000, false, true, true, 0, 6000000},
        {UB_DEVICE_DUAL_HIGH_SPEED, 1000000, false, true, true, 5, 1000000},
        {UB_DEVICE_DUAL_HIGH_SPEED, 50, false, true, true, 0xFFFF, 91},
        // At most: the highest rate at or below, from whichever base comes closer.
        {UB_DEVICE_DUAL_HIGH_SPEED, 30000000, true, true, false, 0, 30000000},
        {UB_DEVICE_DUAL_HIGH_SPEED, 25000000, true, true, false, 1, 15000000},
        {UB_DEVICE_DUAL_HIGH_SPEED, 20000000, true, true, false, 1, 15000000},
        {UB_DEVICE_DUAL_HIGH_SPEED, 7000000, true, true, false, 4,
         6000000},  // a tie keeps the usual base
        {UB_DEVICE_DUAL_HIGH_SPEED, 5000000, true, true, false, 5,
         5000000},  // 30 MHz / 6 beats 6 MHz / 2
        {UB_DEVICE_DUAL_HIGH_SPEED, 1000000, true, true, true, 5, 1000000},
        {UB_DEVICE_DUAL_HIGH_SPEED, 100, true, true, true, 59999,
         100},  // past the 30 MHz base's reach
        {UB_DEVICE_DUAL_HIGH_SPEED, 91, true, false, false, 0, 0},
        // The dual full-speed chip: no divide-by-5 stage, the 6 MHz base of its 12 MHz clock.
        {UB_DEVICE_DUAL_FULL_SPEED, 1000000, false, true, false, 5, 1000000},
        {UB_DEVICE_DUAL_FULL_SPEED, 20000000, false, true, false, 0, 6000000},
        {UB_DEVICE_DUAL_FULL_SPEED, 20000000, true, true, false, 0, 6000000},
        {UB_DEVICE_DUAL_FULL_SPEED, 458, true, true, false, 13100, 457},
        {UB_DEVICE_DUAL_FULL_SPEED, 92, true, true, false, 65217, 91},
        {UB_DEVICE_DUAL_FULL_SPEED, 91, true, false, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.clockHz) + (c.atMost ? " at most" : "") + ", type " +
                     std::to_string(c.deviceType));
        CmdClock clock{false, 0, 0};
        // A wrong result here ends the whole test, so later rows do not run. Rows that expect a
        // refusal leave their last three fields at zero, and these are not compared.
        ASSERT_EQ(Cmd_ChooseClock(Chip_Of(c.deviceType), c.clockHz, c.atMost, &clock), c.found);
        if (c.found) {
            EXPECT_EQ(clock.divideBy5, c.divideBy5);
            EXPECT_EQ(clock.divisor, c.divisor);
            // The rate comes back in whole hertz, rounded down: divisor 13100 gives 6000000 /
            // 13101 = 457.98, reported as 457.
            EXPECT_EQ(Cmd_ClockRate(clock), c.rateHz);
        }
    }
}

}  // namespace
