// What the programs know of the bridge chips themselves, in this one place: each type's name
// and the range of its SPI clock.
#ifndef SPIBRIDGE_APP_CHIPS_H
#define SPIBRIDGE_APP_CHIPS_H

#include <cstdint>
#include <string>

// The rates a chip's divider makes, whole Hz: the slowest it takes as a ceiling (its slowest
// rate, 6 MHz / 65536, rounded up) and its fastest.
struct ClockRange {
    uint32_t slowestHz;
    uint32_t fastestHz;
};

// The range of the driver's device type `type`. The dual full-speed chip's engine runs from a
// fixed 12 MHz, so its bus tops out at 6 MHz; the others run to 30 MHz.
ClockRange ChipClockRange(uint32_t type);

// The device type in words ("dual high-speed"), or "" for a type the programs do not know.
const char *ChipTypeName(uint32_t type);

// The high GPIO lines the chip has, as a mask of the byte: none on the quad high-speed chip,
// lines 0 to 3 on the dual full-speed chip, all eight on the others.
uint8_t ChipHighGpioLines(uint32_t type);

// The range in words: "92 Hz to 30 MHz".
std::string ClockRangeText(const ClockRange &range);

#endif  // SPIBRIDGE_APP_CHIPS_H
