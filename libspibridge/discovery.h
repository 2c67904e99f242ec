// Channel discovery: which of the driver's devices are engine channels, counting, describing,
// finding and opening them, and what their chips offer. Engine channel indexes here count from
// 1; the exported calls' from 0.
#ifndef SPIBRIDGE_DISCOVERY_H
#define SPIBRIDGE_DISCOVERY_H

#include <cstdint>

#include "spibridge.h"

StatusCode Discovery_CountChannels(uint32_t *numChannels);
StatusCode Discovery_GetChannelInfo(uint32_t index, DeviceInfoNode *record);
StatusCode Discovery_OpenChannel(uint32_t index, DeviceHandle *handle);

#endif  // SPIBRIDGE_DISCOVERY_H
