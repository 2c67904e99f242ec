// What the programs say of the bridge chips: each type's name, and a channel's clock range as
// the library tells it.
#ifndef SPIBRIDGE_APP_CHIP_INFO_H
#define SPIBRIDGE_APP_CHIP_INFO_H

#include <cstdint>
#include <string>

// The ceilings a channel's divider can honour, whole Hz: the slowest (its slowest rate, rounded
// up: below it nothing is at or under the ceiling) and its fastest rate.
struct ClockRange {
    uint32_t slowestHz;
    uint32_t fastestHz;
};

// Channel `index`'s range, from the library's traits of its chip; false when the library
// cannot tell (no such channel, the driver's list failing).
bool ChannelClockRange(uint32_t index, ClockRange *range);

// The device type in words ("dual high-speed"), or "" for a type the programs do not know.
const char *ChipTypeName(uint32_t type);

// The range in words: "92 Hz to 30 MHz".
std::string ClockRangeText(const ClockRange &range);

#endif  // SPIBRIDGE_APP_CHIP_INFO_H
