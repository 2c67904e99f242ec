// The chip's answer faults: silence, a late start, and lost answer bytes.
#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace {

struct FaultCase {
    const char *what;
    EngineFaults faults;
    Bytes answer;
};

TEST(EngineFaults, AnswersAreLostAsConfigured) {
    // Four probes, one per write, whose answers would be FA AA FA AB FA AA FA AB.
    const FaultCase cases[] = {
        {"none", {}, {0xFA, 0xAA, 0xFA, 0xAB, 0xFA, 0xAA, 0xFA, 0xAB}},
        {"silent", {true, 0, 0, 0}, {}},
        {"answers after 3 bytes", {false, 3, 0, 0}, {0xFA, 0xAB}},
        {"every third byte dropped", {false, 0, 3, 0}, {0xFA, 0xAA, 0xAB, 0xFA, 0xFA, 0xAB}},
        {"first 3 bytes dropped", {false, 0, 0, 3}, {0xAB, 0xFA, 0xAA, 0xFA, 0xAB}},
        {"late start, then counted from the first answer", {false, 2, 2, 0}, {0xFA, 0xFA}},
    };
    for (const FaultCase &c : cases) {
        FixedLevelWorld world;
        EngineOptions options;
        options.faults = c.faults;
        TestChip chip(world, options);
        for (uint8_t probe : {0xAA, 0xAB, 0xAA, 0xAB}) {
            chip.write({probe});
        }
        EXPECT_EQ(chip.readAll(), c.answer) << c.what;
    }
}

TEST(EngineFaults, ASilentChipStillExecutes) {
    RecordingPinWorld world;
    EngineOptions options;
    options.faults.silent = true;
    TestChip chip(world, options);
    chip.write({0x80, 0x08, 0x0B, 0x20, 0x00, 0x00, 0x87});
    EXPECT_TRUE(chip.readAll().empty());
    EXPECT_EQ(chip.engine.pins(PinBank::Low), (PinBankState{0x08, 0x0B}));
    EXPECT_GT(chip.engine.simTime(), 0u);
}

}  // namespace
