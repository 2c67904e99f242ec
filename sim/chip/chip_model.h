// The two generations of the bridge chip, where they differ for the serial engine: only the
// high-speed one has the divide-by-5 stage in front of its clock, and it holds more answer bytes
// before it must send them.
#ifndef USBBRIDGE_SIM_CHIP_CHIP_MODEL_H
#define USBBRIDGE_SIM_CHIP_CHIP_MODEL_H

#include <cstddef>

enum class ChipGeneration { FullSpeed, HighSpeed };

inline bool chipHasDivideBy5(ChipGeneration g) {
    return g == ChipGeneration::HighSpeed;
}

// The chip's transmit buffer for answers.
inline size_t chipBufferBytes(ChipGeneration g) {
    return g == ChipGeneration::FullSpeed ? 384 : 4096;
}

#endif  // USBBRIDGE_SIM_CHIP_CHIP_MODEL_H
