// Brings an opened channel into engine mode as SPI_InitChannel does, without the registry and
// the pins: the engine's two parts, with the usual rounding of the clock.
#ifndef SPIBRIDGE_TESTS_ENGINE_START_H
#define SPIBRIDGE_TESTS_ENGINE_START_H

#include <cstdint>

#include "engine.h"

inline StatusCode StartEngine(DeviceHandle handle, uint32_t clockHz, uint32_t latencyMs) {
    CmdClock clock{};
    uint32_t deviceType = 0;
    const StatusCode status =
        Engine_PrepareChannel(handle, clockHz, latencyMs, false, &clock, &deviceType);
    if (status != 0) {
        return status;
    }
    return Engine_StartChannel(handle, deviceType, latencyMs, clock);
}

#endif  // SPIBRIDGE_TESTS_ENGINE_START_H
