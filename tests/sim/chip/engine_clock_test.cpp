// The engine's clock: the rate each divisor and divide-by-5 setting gives, and the simulated
// time a command takes: one master clock period (60 MHz, or 12 MHz with divide-by-5 on or on the
// dual full-speed chip) per
// command byte read, and then its clock periods on the bus.
#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace {

struct RateCase {
    uint32_t deviceType;
    Bytes commands;
    double hz;
};

TEST(EngineClock, RateFollowsDivisorAndDivideBy5) {
    const RateCase cases[] = {
        {6, {}, 6'000'000.0},  // after power-up: divide-by-5 on, divisor 0
        {4, {}, 6'000'000.0},  // a fixed 12 MHz master clock, no divide-by-5 stage
        {8, {0x8B, 0x86, 0x05, 0x00}, 1'000'000.0},
        {7, {0x8A, 0x86, 0x02, 0x00}, 10'000'000.0},
        {6, {0x8A, 0x86, 0x03, 0x00}, 7'500'000.0},
        {6, {0x8A, 0x86, 0x00, 0x00}, 30'000'000.0},
        {6, {0x8B, 0x86, 0x6F, 0x17}, 1'000.0},
        {6, {0x8B, 0x86, 0xFF, 0xFF}, 6'000'000.0 / 65536},
        {4, {0x86, 0x05, 0x00}, 1'000'000.0},
        {4, {0x86, 0x1D, 0x00}, 200'000.0},
        {4, {0x8A, 0x86, 0x05, 0x00}, 1'000'000.0},  // unknown on this chip: no effect
    };
    for (const RateCase &c : cases) {
        FixedLevelWorld world;
        EngineOptions options;
        options.chip = chipTypeOf(c.deviceType);
        TestChip chip(world, options);
        chip.write(c.commands);
        EXPECT_DOUBLE_EQ(chip.engine.clockHz(), c.hz) << "type " << c.deviceType;
    }
}

struct BusTimeCase {
    const char *what;
    Bytes commands;
    SimTime ns;
};

// Each case's bus time plus the reading of its command bytes (data bytes not counted): at
// 12 MHz 83.3 ns a byte; 0x8A is read at 12 MHz, the bytes after it at 60 MHz (16.7 ns).
TEST(EngineClock, CommandsTakeTheirBusTime) {
    const BusTimeCase cases[] = {
        {"1 byte at 1 MHz", {0x8B, 0x86, 0x05, 0x00, 0x11, 0x00, 0x00, 0x55}, 8'000 + 583},
        {"3 bytes in at 1 MHz", {0x8B, 0x86, 0x05, 0x00, 0x20, 0x02, 0x00}, 24'000 + 583},
        {"3 bits at 10 MHz", {0x8A, 0x86, 0x02, 0x00, 0x13, 0x02, 0xFF}, 300 + 166},
        {"a byte at 30 MHz over 7",
         {0x8A, 0x86, 0x06, 0x00, 0x31, 0x00, 0x00, 0x00},
         1'866 + 184},  // 1866.7 + 183.3
        {"pins, loopback, flush and bad commands take their reading only",
         {0x80, 0x01, 0x0B, 0x81, 0x82, 0, 0, 0x83, 0x84, 0x85, 0x87, 0xAA},
         12 * 250 / 3},
        {"at 60 MHz a pin command takes 50 ns", {0x8A, 0x80, 0x01, 0x0B}, 83 + 50},
        // Three-phase: each bit one and a half clock periods.
        {"a three-phase byte at 1 MHz",
         {0x8B, 0x86, 0x05, 0x00, 0x8C, 0x11, 0x00, 0x00, 0x55},
         12'000 + 666},
        {"3 three-phase bits at 10 MHz",
         {0x8A, 0x86, 0x02, 0x00, 0x8C, 0x13, 0x02, 0xFF},
         450 + 183},  // 183.3: 0x8A at 12 MHz, 6 bytes at 60 MHz
        {"three-phase off again",
         {0x8B, 0x86, 0x05, 0x00, 0x8C, 0x8D, 0x11, 0x00, 0x00, 0x55},
         8'000 + 750},
        {"5 clocks without data at 1 MHz", {0x8B, 0x86, 0x05, 0x00, 0x8E, 0x04}, 5'000 + 500},
        {"3 bytes of clocks without data at 1 MHz",
         {0x8B, 0x86, 0x05, 0x00, 0x8F, 0x02, 0x00},
         24'000 + 583},
        {"2 three-phase clocks without data at 1 MHz",
         {0x8B, 0x86, 0x05, 0x00, 0x8C, 0x8E, 0x01},
         3'000 + 583},
        // The I/O line reads high: waits and clocking until high end before any clock, bytes
        // of clocks until low clock them all.
        {"waits that pass and adaptive switches take their reading only",
         {0x88, 0x94, 0x96, 0x97},
         333},
        {"no clocks until a high line", {0x8B, 0x86, 0x05, 0x00, 0x9C, 0x02, 0x00}, 583},
        {"3 bytes of clocks until a low line at 1 MHz",
         {0x8B, 0x86, 0x05, 0x00, 0x9D, 0x02, 0x00},
         24'000 + 583},
    };
    for (const BusTimeCase &c : cases) {
        FixedLevelWorld world;
        TestChip chip(world);
        chip.write(c.commands);
        EXPECT_EQ(chip.engine.simTime(), c.ns) << c.what;
    }
}

TEST(EngineClock, SimulatedTimeAccumulatesAcrossCommandsAndWrites) {
    FixedLevelWorld world;
    TestChip chip(world);
    // The reading of 7 command bytes at 12 MHz comes first: 583 ns.
    chip.write({0x8B, 0x86, 0x05, 0x00, 0x11, 0x01, 0x00, 0x01});  // 1 MHz, waits for a byte
    EXPECT_EQ(chip.engine.simTime(), 8'000u + 583u);
    // Then 0x8A read at 12 MHz and 5 bytes at 60 MHz: 166.7 ns.
    chip.write({0x02, 0x8A, 0x86, 0x00, 0x00, 0x12, 0x00, 0x80});  // then 1 bit at 30 MHz
    EXPECT_EQ(chip.engine.simTime(), 16'000u + 33u + 750u);
}

}  // namespace
