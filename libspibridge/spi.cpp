// SPI protocol layer: the registry of open channels and the exported SPI operations. Exported
// channel numbers count from 0, the engine's from 1.
#include "spi.h"

#include <new>

#include "engine.h"
#include "infra.h"

namespace {

// The first registered channel, or null. The layer's only state; one thread, no lock.
ChannelEntry *g_registry = nullptr;

// Registry entries are found by a linear walk: there is one per open channel.
ChannelEntry *NewEntry(DeviceHandle handle) {
    ChannelEntry *entry = new (std::nothrow) ChannelEntry{};
    if (entry != nullptr) {
        entry->handle = handle;
        entry->next = nullptr;
    }
    return entry;
}

}  // namespace

StatusCode Registry_Add(DeviceHandle handle) {
    ChannelEntry *entry = NewEntry(handle);
    if (entry == nullptr) {
        return UB_INSUFFICIENT_RESOURCES;
    }
    if (g_registry == nullptr) {
        g_registry = entry;
        return UB_OK;
    }
    ChannelEntry *last = g_registry;
    while (last->next != nullptr) {
        last = last->next;
    }
    last->next = entry;
    return UB_OK;
}

StatusCode Registry_Remove(DeviceHandle handle) {
    ChannelEntry *previous = nullptr;
    for (ChannelEntry *entry = g_registry; entry != nullptr; entry = entry->next) {
        if (entry->handle == handle) {
            if (previous == nullptr) {
                g_registry = entry->next;
            } else {
                previous->next = entry->next;
            }
            delete entry;
            break;
        }
        previous = entry;
    }
    return UB_OK;
}

StatusCode Registry_Store(DeviceHandle handle, const SpiChannelConfig *config) {
    // Copy first: config may be one of the entries' own records.
    const SpiChannelConfig copy = *config;
    bool found = false;
    for (ChannelEntry *entry = g_registry; entry != nullptr; entry = entry->next) {
        if (entry->handle == handle) {
            entry->config = copy;
            found = true;
        }
    }
    return found ? UB_OK : UB_OTHER_ERROR;
}

StatusCode Registry_Find(DeviceHandle handle, SpiChannelConfig **config) {
    bool found = false;
    for (ChannelEntry *entry = g_registry; entry != nullptr; entry = entry->next) {
        if (entry->handle == handle) {
            *config = &entry->config;  // the last match wins
            found = true;
        }
    }
    return found ? UB_OK : UB_OTHER_ERROR;
}

void Registry_Clear() {
    while (g_registry != nullptr) {
        ChannelEntry *next = g_registry->next;
        delete g_registry;
        g_registry = next;
    }
}

extern "C" SPIBRIDGE_API StatusCode SPI_GetNumChannels(uint32_t *numChannels) {
    if (numChannels == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_GetNumChannels");
        return UB_INVALID_PARAMETER;
    }
    StatusCode status = Engine_CountChannels(numChannels);
    if (status != UB_OK) {
        Infra_CheckStatus(status);
    }
    return status;
}

extern "C" SPIBRIDGE_API StatusCode SPI_GetChannelInfo(uint32_t index, DeviceInfoNode *chanInfo) {
    if (chanInfo == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_GetChannelInfo");
        return UB_INVALID_PARAMETER;
    }
    // Unsigned: the largest index wraps to 0, which names no engine channel.
    StatusCode status = Engine_GetChannelInfo(index + 1u, chanInfo);
    if (status != UB_OK) {
        Infra_CheckStatus(status);
    }
    return status;
}

extern "C" SPIBRIDGE_API StatusCode SPI_OpenChannel(uint32_t index, DeviceHandle *handle) {
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_OpenChannel");
        return UB_INVALID_PARAMETER;
    }
    StatusCode status = Engine_OpenChannel(index + 1u, handle);
    if (status != UB_OK) {
        Infra_CheckStatus(status);
        return status;
    }
    // Without an entry the device stays open but every later SPI operation on it fails.
    status = Registry_Add(*handle);
    if (status != UB_OK) {
        Infra_CheckStatus(status);
    }
    return status;
}

// The channel setup, chip-select and transfer operations follow below.
