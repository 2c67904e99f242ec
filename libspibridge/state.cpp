// The library's state above the driver binding: the registry of open channels with its mutex,
// the sleep, and Cleanup_libSpiBridge, which forgets it all and releases the driver.
#include "state.h"

#include <new>
#include <vector>

namespace {

using Lock = std::lock_guard<std::mutex>;

// Held only to find, add or take off an entry.
std::mutex g_registryMutex;
// The registered channels, in the order added: one entry per open channel, so walks are short.
std::vector<std::shared_ptr<ChannelEntry>> g_registry;

SleepHook g_sleepHook;  // null: really sleep
MicrosecondSleepHook g_microsecondSleepHook;

// With several entries for one handle the last one counts. Called with the registry's mutex.
std::shared_ptr<ChannelEntry> LastEntry(DeviceHandle handle) {
    for (auto entry = g_registry.rbegin(); entry != g_registry.rend(); ++entry) {
        if ((*entry)->handle == handle) {
            return *entry;
        }
    }
    return nullptr;
}

}  // namespace

void Library_Sleep(uint32_t ms) {
    if (g_sleepHook != nullptr) {
        g_sleepHook(ms);
        return;
    }
    Platform_SleepMs(ms);
}

void Library_SetSleepHook(SleepHook hook) {
    g_sleepHook = hook;
}

void Library_SleepMicroseconds(uint32_t us) {
    if (g_microsecondSleepHook != nullptr) {
        g_microsecondSleepHook(us);
        return;
    }
    Platform_SleepMicroseconds(us);
}

void Library_SetSleepMicrosecondsHook(MicrosecondSleepHook hook) {
    g_microsecondSleepHook = hook;
}

StatusCode Registry_Add(DeviceHandle handle) {
    // Every allocation is caught here: no exception leaves through the C interface.
    try {
        const std::shared_ptr<ChannelEntry> entry(new (std::nothrow) ChannelEntry(handle));
        if (entry == nullptr) {
            return STATUS_NO_MEMORY;
        }
        const Lock lock(g_registryMutex);
        g_registry.push_back(entry);
    } catch (const std::bad_alloc &) {
        return STATUS_NO_MEMORY;
    }
    return STATUS_OK;
}

void Registry_Remove(DeviceHandle handle) {
    const Lock lock(g_registryMutex);
    for (auto entry = g_registry.begin(); entry != g_registry.end(); ++entry) {
        if ((*entry)->handle == handle) {
            (*entry)->removed = true;
            g_registry.erase(entry);
            return;
        }
    }
}

StatusCode Registry_Store(DeviceHandle handle, const SpiChannelConfig *config) {
    const Lock lock(g_registryMutex);
    // Copy first: config may be one of the entries' own records.
    const SpiChannelConfig copy = *config;
    bool found = false;
    for (const std::shared_ptr<ChannelEntry> &entry : g_registry) {
        if (entry->handle == handle) {
            entry->config = copy;
            found = true;
        }
    }
    return found ? STATUS_OK : STATUS_UNKNOWN_HANDLE;
}

void Channel_Reset(ChannelEntry *entry) {
    entry->step = ChannelStep::NotInitialised;
}

void Channel_Initialised(ChannelEntry *entry, const SpiChannelConfig &config, uint32_t clockBaseHz,
                         uint32_t clockDivisor, uint32_t deviceType) {
    Registry_Store(entry->handle, &config);
    entry->clockBaseHz = clockBaseHz;
    entry->clockDivisor = clockDivisor;
    entry->deviceType = deviceType;
    entry->step = ChannelStep::InStep;
}

void Channel_LoseStep(ChannelEntry *entry, bool commandUnfinished) {
    if (entry->step == ChannelStep::NotInitialised) {
        return;
    }
    if (commandUnfinished) {
        entry->step = ChannelStep::CommandUnfinished;
    } else if (entry->step == ChannelStep::InStep) {
        entry->step = ChannelStep::AnswersAstray;
    }
}

void Channel_StorePins(ChannelEntry *entry, uint16_t pins) {
    Channel_StoreOptions(entry, entry->config.options, pins);
}

void Channel_StoreOptions(ChannelEntry *entry, uint32_t options, uint16_t pins) {
    SpiChannelConfig config = entry->config;
    config.options = options;
    config.pinState = pins;
    Registry_Store(entry->handle, &config);
}

void Registry_Clear() {
    const Lock lock(g_registryMutex);
    g_registry.clear();
}

std::shared_ptr<ChannelEntry> Registry_Acquire(DeviceHandle handle) {
    for (;;) {
        std::shared_ptr<ChannelEntry> entry;
        {
            const Lock lock(g_registryMutex);
            entry = LastEntry(handle);
        }
        if (entry == nullptr) {
            return nullptr;
        }
        entry->lock.lock();
        if (!entry->removed) {
            return entry;
        }
        // Closed while this call waited: look again, as the handle may have an entry anew.
        entry->lock.unlock();
    }
}

extern "C" SPIBRIDGE_API void Cleanup_libSpiBridge(void) {
    Infra_ReleaseDriver();
    // The handles belonged to the driver just released. A reloaded driver may hand out the same
    // values again; until it does, they name no channel.
    Registry_Clear();
}
