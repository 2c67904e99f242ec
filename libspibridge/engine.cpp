// Channel engine: finding the engine channels among the driver's devices, opening them, bringing
// an opened channel into engine mode at a clock rate, and the high GPIO byte.
#include "engine.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "infra.h"

namespace {

// Library statuses (the driver's numbering).
constexpr StatusCode STATUS_OK = 0;
constexpr StatusCode STATUS_NO_SUCH_CHANNEL = 1;
constexpr StatusCode STATUS_NO_MEMORY = 5;

// The number of the chip interface a record describes, counting from 1.
constexpr uint32_t INTERFACE_MASK = 0xF;

// The driver's device list, taken from the heap for one operation. Value-initialised, so
// records the driver leaves unfilled read as type 0, which is never an engine channel.
struct DeviceList {
    std::unique_ptr<DeviceInfoNode[]> nodes;
    uint32_t allocated = 0;

    bool Allocate(uint32_t count) {
        nodes.reset(new (std::nothrow) DeviceInfoNode[count]());
        allocated = nodes ? count : 0;
        return nodes != nullptr;
    }

    // Fills the list; `count` comes back as the driver reports it, never above what fits.
    StatusCode Fill(uint32_t *count) {
        StatusCode status = g_driverTable.getDeviceInfoList(nodes.get(), count);
        *count = std::min(*count, allocated);
        return status;
    }
};

// Looks up the engine channel with one-based `index`: its record and its position in the
// driver's list (the driver device index).
StatusCode FindChannel(uint32_t index, DeviceInfoNode *record, uint32_t *position) {
    uint32_t tempNumChannels = 0;
    StatusCode status = g_driverTable.createDeviceInfoList(&tempNumChannels);
    if (status != STATUS_OK) {
        Infra_CheckStatus(status);
        return status;
    }
    // The guard counts all devices, not only engine channels; the scan settles the rest.
    if (index == 0 || index > tempNumChannels) {
        return STATUS_NO_SUCH_CHANNEL;
    }
    DeviceList list;
    if (!list.Allocate(tempNumChannels)) {
        return STATUS_NO_MEMORY;
    }
    status = list.Fill(&tempNumChannels);
    if (status != STATUS_OK) {
        Infra_CheckStatus(status);
        return status;
    }
    uint32_t capable = 0;
    for (uint32_t i = 0; i < tempNumChannels; ++i) {
        if (Engine_IsCapable(list.nodes[i]) && ++capable == index) {
            std::memcpy(record, &list.nodes[i], sizeof(DeviceInfoNode));
            *position = i;
            return STATUS_OK;
        }
    }
    return STATUS_NO_SUCH_CHANNEL;
}

}  // namespace

bool Engine_IsCapable(const DeviceInfoNode &node) {
    uint32_t chipInterface = node.locationId & INTERFACE_MASK;
    switch (node.type) {
        case UB_DEVICE_DUAL_FULL_SPEED:
            return chipInterface == 1;
        case UB_DEVICE_DUAL_HIGH_SPEED:
        case UB_DEVICE_QUAD_HIGH_SPEED:
            // The quad chip's interfaces 3 and 4 are plain serial ports.
            return chipInterface == 1 || chipInterface == 2;
        case UB_DEVICE_SINGLE_HIGH_SPEED:
            return true;
        default:
            return false;
    }
}

StatusCode Engine_CountChannels(uint32_t *numChannels) {
    *numChannels = 0;
    // The driver's count on a failed enumeration is its own affair; start from a defined one.
    uint32_t tempNumChannels = 0;
    StatusCode status = g_driverTable.createDeviceInfoList(&tempNumChannels);
    if (status != STATUS_OK) {
        *numChannels = tempNumChannels;
        return status;
    }
    if (tempNumChannels == 0) {
        return STATUS_OK;
    }
    DeviceList list;
    if (!list.Allocate(tempNumChannels)) {
        return STATUS_NO_MEMORY;
    }
    // A failing fill still gets its scan; its status is what the caller sees.
    status = list.Fill(&tempNumChannels);
    for (uint32_t i = 0; i < tempNumChannels; ++i) {
        if (Engine_IsCapable(list.nodes[i])) {
            ++*numChannels;
        }
    }
    return status;
}

StatusCode Engine_GetChannelInfo(uint32_t index, DeviceInfoNode *chanInfo) {
    DeviceInfoNode record{};
    uint32_t position = 0;
    StatusCode status = FindChannel(index, &record, &position);
    if (status == STATUS_OK) {
        *chanInfo = record;
    }
    return status;
}

StatusCode Engine_OpenChannel(uint32_t index, DeviceHandle *handle) {
    DeviceInfoNode record{};
    uint32_t position = 0;
    StatusCode status = FindChannel(index, &record, &position);
    if (status != STATUS_OK) {
        return status;
    }
    return g_driverTable.open(static_cast<int32_t>(position), handle);
}
