/*
 * Answers from the device type number alone, with fixed figures and no call to the driver or the
 * chip. The clock range can therefore be had before a channel is open, and ClockRangeText puts it
 * into words.
 */
#include "chips.h"

#include <cstdio>

#include "usbbridge.h"

namespace {

// 6 MHz / 65536 = 91.55 Hz: the slowest rate of every chip's divider, and so the smallest
// ceiling that leaves it a rate.
constexpr uint32_t kSlowestHz = 92;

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

ClockRange ChipClockRange(uint32_t type) {
    // Only the top rate depends on the type; a type with no name in ChipTypeName also gets 30 MHz.
    return ClockRange{kSlowestHz, type == UB_DEVICE_DUAL_FULL_SPEED ? 6000000u : 30000000u};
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

uint8_t ChipHighGpioLines(uint32_t type) {
    switch (type) {
        case UB_DEVICE_QUAD_HIGH_SPEED:
            return 0x00;
        case UB_DEVICE_DUAL_FULL_SPEED:
            return 0x0F;
        default:
            return 0xFF;
    }
}

std::string ClockRangeText(const ClockRange &range) {
    return Rate(range.slowestHz) + " to " + Rate(range.fastestHz);
}
