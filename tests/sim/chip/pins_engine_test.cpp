// The engine's pin commands as the world sees them, and what a sampled byte is made of.
#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace {

TEST(PinsEngine, SetPinsCarriesValueBeforeDirection) {
    RecordingPinWorld world;
    TestChip chip(world);
    chip.write({0x80, 0x08, 0x0B, 0x82, 0x0F, 0xFF, 0x82, 0x0F, 0xFF});
    // One drive per change: repeating the same setting drives nothing. Each command acts once
    // its 3 bytes are read, 250 ns at the 12 MHz master clock of power-up.
    EXPECT_EQ(world.drives(), (std::vector<PinDrive>{{PinBank::Low, 0x08, 0x0B, 250},
                                                     {PinBank::High, 0x0F, 0xFF, 500}}));
}

TEST(PinsEngine, SampleGivesOutputLevelsAndTheWorldsInputs) {
    struct Case {
        uint8_t value, direction, world, sampled;
    };
    const Case cases[] = {
        {0x00, 0x00, 0xFF, 0xFF},  // all inputs, nothing drives them
        {0xFF, 0x00, 0x00, 0x00},  // value bits of inputs mean nothing
        {0x00, 0xFF, 0xFF, 0x00},  // outputs read their own level
        {0x0A, 0x0F, 0x50, 0x5A},
    };
    for (const Case &c : cases) {
        for (PinBank bank : {PinBank::Low, PinBank::High}) {
            FixedLevelWorld world;
            world.setLevels(bank, c.world);
            TestChip chip(world);
            const uint8_t set = bank == PinBank::Low ? 0x80 : 0x82;
            const uint8_t get = bank == PinBank::Low ? 0x81 : 0x83;
            chip.write({set, c.value, c.direction, get, 0x87});
            EXPECT_EQ(chip.readAll(), (Bytes{c.sampled}))
                << int(c.value) << "/" << int(c.direction) << " bank " << int(bank);
        }
    }
}

TEST(PinsEngine, ShiftingLeavesClockAtIdleAndOtherLinesAlone) {
    RecordingPinWorld world;
    TestChip chip(world);
    chip.write({0x80, 0xF9, 0xFB, 0x11, 0x00, 0x00, 0x00});
    for (const PinDrive &d : world.drives()) {
        EXPECT_EQ(d.value & 0xF8, 0xF8);  // chip selects untouched
        EXPECT_EQ(d.direction, 0xFB);
    }
    EXPECT_EQ(chip.engine.pins(PinBank::Low).value, 0xF9);  // idle high, data out last bit 0
}

}  // namespace
