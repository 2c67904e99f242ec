// The chip's answer faults: silence, a late start, and lost answer bytes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "chip/chip.h"
#include "devices/pattern.h"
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

// Where a loss begins within a run of bytes in: the bus takes such a run whole only while no
// loss can fall on it, so the bytes lost are the same on both paths.
TEST(EngineFaults, LossesBeginAtTheirCountOnBothPaths) {
    // A pattern device answering 1 2 3 4 is selected (3 bytes written); a pin sample (answer 1,
    // 0xF2 with the select's levels) and then 4 bytes in (3 bytes written, answers 2 to 5).
    const Bytes stream{0x80, 0xF2, 0xFB, 0x81, 0x20, 0x03, 0x00};
    const FaultCase cases[] = {
        {"none", {}, {0xF2, 1, 2, 3, 4}},
        {"the run begins where the first dropped ends", {false, 0, 0, 1}, {1, 2, 3, 4}},
        {"the run begins with the last dropped", {false, 0, 0, 2}, {2, 3, 4}},
        {"every second", {false, 0, 2, 0}, {0xF2, 2, 4}},
        {"silent", {true, 0, 0, 0}, {}},
        // Bytes in write nothing: the run is lost whole while no more than 7 bytes were written.
        {"answers after the 6 bytes before the run", {false, 6, 0, 0}, {1, 2, 3, 4}},
        {"answers after 7 bytes", {false, 7, 0, 0}, {}},
    };
    for (const FaultCase &c : cases) {
        for (bool wholeBytes : {true, false}) {
            SCOPED_TRACE(wholeBytes ? "whole bytes" : "edge by edge");
            PatternOptions pattern;
            pattern.bytes = {1, 2, 3, 4};
            std::vector<std::unique_ptr<SpiDevice>> devices;
            devices.push_back(std::make_unique<PatternDevice>(pattern));
            ChipOptions options;
            options.timing = HostLinkTiming::Instant;
            options.bus.wholeBytes = wholeBytes;
            options.faults = c.faults;
            Chip chip(options, std::move(devices), atMs(0));
            chip.setBitMode(0, kBitModeEngine);
            chip.write(stream.data(), stream.size(), atMs(0));
            Bytes got(16);
            got.resize(chip.link().read(got.data(), got.size(), atMs(0)));
            EXPECT_EQ(got, c.answer) << c.what;
        }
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
