/*
 * Turns a channel's traits, as the SPI library reports them, into the range of clock ceilings, and
 * puts that range and a device type into words for messages. ClockRangeText takes the range that
 * ChannelClockRange fills, so the latter must have returned true first.
 */
#include "chip_info.h"

#include <cstdio>

#include "spibridge.h"
#include "usbbridge.h"

namespace {

std::string Rate(uint32_t hz) {
    char text[32];
    if (hz >= 1000000) {
        std::snprintf(text, sizeof text, "%g MHz", hz / 1e6);
    } else if (hz >= 1000) {
        std::snprintf(text, sizeof text, "%g kHz", hz / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%u Hz", hz);
    }
    return text;
}

}  // namespace

bool ChannelClockRange(uint32_t index, ClockRange *range) {
    SpiChannelTraits traits{};
    // On a nonzero status *range is left as the caller had it.
    if (SPI_GetChannelTraits(index, &traits) != 0) {
        return false;
    }
    // The library gives the slowest rate rounded down (91 Hz for 91.55): a ceiling there is
    // below it.
    *range = ClockRange{traits.slowestClockHz + 1, traits.fastestClockHz};
    return true;
}

const char *ChipTypeName(uint32_t type) {
    switch (type) {
        case UB_DEVICE_DUAL_FULL_SPEED:
            return "dual full-speed";
        case UB_DEVICE_SINGLE_UART:
            return "single UART";
        case UB_DEVICE_DUAL_HIGH_SPEED:
            return "dual high-speed";
        case UB_DEVICE_QUAD_HIGH_SPEED:
            return "quad high-speed";
        case UB_DEVICE_SINGLE_HIGH_SPEED:
            return "single high-speed";
        default:
            return "";
    }
}

std::string ClockRangeText(const ClockRange &range) {
    return Rate(range.slowestHz) + " to " + Rate(range.fastestHz);
}
