// Channel engine: bringing an opened channel into engine mode at a clock rate.
#ifndef SPIBRIDGE_ENGINE_H
#define SPIBRIDGE_ENGINE_H

#include <cstdint>

#include "commands.h"
#include "spibridge.h"

// Bringing a channel up, in two parts; SPI_InitChannel marks the channel not initialised between
// them. The first sends nothing to the chip: checks the clock and latency, reads the device type
// and chooses the divider's setting (atMost: the highest rate at or below clockHz, else the
// lowest at or above it). 6 for an argument out of range and when no rate at or below clockHz
// exists; the driver's status.
StatusCode Engine_PrepareChannel(DeviceHandle handle, uint32_t clockHz, uint32_t latencyMs,
                                 bool atMost, CmdClock *clock, uint32_t *deviceType);
// The rest: resets the chip, sets the driver up, puts the engine into its mode, synchronises
// with it and programs the clock. The first failing step ends it, nothing undone.
StatusCode Engine_StartChannel(DeviceHandle handle, uint32_t deviceType, uint32_t latencyMs,
                               const CmdClock &clock);
StatusCode Engine_GetDeviceType(DeviceHandle handle, uint32_t *deviceType);
StatusCode Engine_SetLoopback(DeviceHandle handle, uint8_t enable);
StatusCode Engine_Synchronize(DeviceHandle handle);
StatusCode Engine_EchoBadCommand(DeviceHandle handle, uint8_t resendEachPoll, uint8_t badCommand,
                                 uint8_t *echoed);
// Sends a chosen setting: the divide-by-5 command where the chip has it, then the divisor.
StatusCode Engine_ProgramClock(DeviceHandle handle, uint32_t deviceType, const CmdClock &clock);
StatusCode Engine_DrainInput(DeviceHandle handle);

#endif  // SPIBRIDGE_ENGINE_H
