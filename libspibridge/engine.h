// Channel engine: which driver devices are engine channels, opening them, bringing an opened
// channel into engine mode at a clock rate, and the high GPIO byte. Engine channel indexes
// count from 1.
#ifndef SPIBRIDGE_ENGINE_H
#define SPIBRIDGE_ENGINE_H

#include <cstdint>

#include "spibridge.h"

bool Engine_IsCapable(const DeviceInfoNode &node);
StatusCode Engine_CountChannels(uint32_t *numChannels);
StatusCode Engine_GetChannelInfo(uint32_t index, DeviceInfoNode *chanInfo);
StatusCode Engine_OpenChannel(uint32_t index, DeviceHandle *handle);

StatusCode Engine_InitChannel(DeviceHandle handle, uint32_t clockHz, uint32_t latencyMs);
StatusCode Engine_GetDeviceType(DeviceHandle handle, uint32_t *deviceType);
StatusCode Engine_SetLoopback(DeviceHandle handle, uint8_t enable);
StatusCode Engine_Synchronize(DeviceHandle handle);
StatusCode Engine_EchoBadCommand(DeviceHandle handle, uint8_t resendEachPoll, uint8_t badCommand,
                                 uint8_t *cmdEchoed);
StatusCode Engine_SetClockRate(DeviceHandle handle, uint32_t deviceType, uint32_t clockHz);
StatusCode Engine_DrainInput(DeviceHandle handle);

#endif  // SPIBRIDGE_ENGINE_H
