// The bridge chips that have a serial engine and every fact in which they differ, one row per
// device type: which interfaces have the engine, the clock divider's base and its divide-by-5
// stage, the high GPIO byte's lines, the engine's buffers and the high-speed commands. Every
// rule that depends on the chip reads this table.
#ifndef SPIBRIDGE_CHIPS_H
#define SPIBRIDGE_CHIPS_H

#include <cstdint>

#include "spibridge.h"

struct ChipTraits {
    uint32_t deviceType;
    // Bit n set: the chip's interface n (the low four bits of the record's locationId) has the
    // serial engine.
    uint16_t engineInterfaces;
    // The clock divider's base without the divide-by-5 stage (half the engine's master clock).
    uint32_t clockBaseHz;
    bool divideBy5;     // has the divide-by-5 stage (CMD_CLOCK_DIV5_ON/OFF)
    uint8_t highLines;  // the high GPIO byte's lines that exist, as a mask
    // Written bytes the chip holds before the engine takes them, and answers it holds before it
    // must send them.
    uint32_t commandBufferBytes;
    uint32_t answerBufferBytes;
    // Three-phase and adaptive clocking, clocking without data; the library uses none of them.
    bool highSpeedCommands;
};

// The high-speed chips run their engine from 60 MHz (base 30 MHz); the dual full-speed chip
// from a fixed 12 MHz (base 6 MHz) without the stage, and only its lower four high lines exist.
// The quad chip's interfaces 3 and 4 are plain serial ports, and its engines have no high byte.
// The single high-speed chip has one interface, whatever number its location gives it.
constexpr ChipTraits CHIP_TRAITS[] = {
    {UB_DEVICE_DUAL_FULL_SPEED, 0x0002, 6000000, false, 0x0F, 384, 128, false},
    {UB_DEVICE_DUAL_HIGH_SPEED, 0x0006, 30000000, true, 0xFF, 4096, 4096, true},
    {UB_DEVICE_QUAD_HIGH_SPEED, 0x0006, 30000000, true, 0x00, 2048, 2048, true},
    {UB_DEVICE_SINGLE_HIGH_SPEED, 0xFFFF, 30000000, true, 0xFF, 1024, 1024, true},
};

// The row of a device type; null for a type without a serial engine.
constexpr const ChipTraits *Chip_Find(uint32_t deviceType) {
    for (const ChipTraits &chip : CHIP_TRAITS) {
        if (chip.deviceType == deviceType) {
            return &chip;
        }
    }
    return nullptr;
}

// The chip of an open channel, by the type the driver reports for its device. A type the table
// lacks (the channel was found as an engine channel, so only a driver changing its mind gives
// one) is taken as the dual high-speed chip.
constexpr const ChipTraits &Chip_Of(uint32_t deviceType) {
    const ChipTraits *chip = Chip_Find(deviceType);
    return chip != nullptr ? *chip : *Chip_Find(UB_DEVICE_DUAL_HIGH_SPEED);
}

// Whether a device-list record is an engine channel: an interface of a chip with the engine on
// it.
constexpr bool Chip_IsEngineChannel(const DeviceInfoNode &node) {
    const ChipTraits *chip = Chip_Find(node.type);
    return chip != nullptr && ((chip->engineInterfaces >> (node.locationId & 0xF)) & 1) != 0;
}

#endif  // SPIBRIDGE_CHIPS_H
