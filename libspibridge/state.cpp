// The library's process-wide state: the driver table, the registry of open channels and its
// locks, and the sleep.
#include "state.h"

#include <new>

#include "infra.h"

LibraryState g_library{};

void Library_Sleep(uint32_t ms) {
    if (g_library.sleepHook != nullptr) {
        g_library.sleepHook(ms);
        return;
    }
    Platform_SleepMs(ms);
}

void Library_SetSleepHook(SleepHook hook) {
    g_library.sleepHook = hook;
}

void Library_Reset() {
    Cleanup_libSpiBridge();
    g_library.driver = DriverTable{};
    g_library.sleepHook = nullptr;
}

namespace {

using Lock = std::unique_lock<std::mutex>;

// Takes the entry off the list (previous is the entry before it, or null for the first).
// True when nobody holds or awaits it, so the caller may free it.
bool Unlink(ChannelEntry *previous, ChannelEntry *entry) {
    if (previous == nullptr) {
        g_library.registry = entry->next;
    } else {
        previous->next = entry->next;
    }
    entry->next = nullptr;
    entry->removed = true;
    return !entry->busy && entry->waiters == 0;
}

// With several entries for one handle the last one counts. Called with the registry locked.
ChannelEntry *LastEntry(DeviceHandle handle) {
    ChannelEntry *found = nullptr;
    for (ChannelEntry *entry = g_library.registry; entry != nullptr; entry = entry->next) {
        if (entry->handle == handle) {
            found = entry;
        }
    }
    return found;
}

}  // namespace

StatusCode Registry_Add(DeviceHandle handle) {
    ChannelEntry *entry = new (std::nothrow) ChannelEntry{};
    if (entry == nullptr) {
        return UB_INSUFFICIENT_RESOURCES;
    }
    entry->handle = handle;
    const Lock lock(g_library.registryMutex);
    // A linear walk: there is one entry per open channel.
    ChannelEntry **link = &g_library.registry;
    while (*link != nullptr) {
        link = &(*link)->next;
    }
    *link = entry;
    return UB_OK;
}

StatusCode Registry_Remove(DeviceHandle handle) {
    const Lock lock(g_library.registryMutex);
    ChannelEntry *previous = nullptr;
    for (ChannelEntry *entry = g_library.registry; entry != nullptr; entry = entry->next) {
        if (entry->handle == handle) {
            if (Unlink(previous, entry)) {
                delete entry;
            }
            break;
        }
        previous = entry;
    }
    return UB_OK;
}

StatusCode Registry_Store(DeviceHandle handle, const SpiChannelConfig *config) {
    const Lock lock(g_library.registryMutex);
    // Copy first: config may be one of the entries' own records.
    const SpiChannelConfig copy = *config;
    bool found = false;
    for (ChannelEntry *entry = g_library.registry; entry != nullptr; entry = entry->next) {
        if (entry->handle == handle) {
            entry->config = copy;
            found = true;
        }
    }
    return found ? UB_OK : UB_OTHER_ERROR;
}

StatusCode Registry_Find(DeviceHandle handle, SpiChannelConfig **config) {
    const Lock lock(g_library.registryMutex);
    ChannelEntry *entry = LastEntry(handle);
    if (entry == nullptr) {
        return UB_OTHER_ERROR;
    }
    *config = &entry->config;
    return UB_OK;
}

void Registry_Clear() {
    const Lock lock(g_library.registryMutex);
    while (g_library.registry != nullptr) {
        ChannelEntry *entry = g_library.registry;
        if (Unlink(nullptr, entry)) {
            delete entry;
        }
    }
}

ChannelEntry *Registry_Acquire(DeviceHandle handle) {
    Lock lock(g_library.registryMutex);
    ChannelEntry *entry = LastEntry(handle);
    if (entry == nullptr) {
        return nullptr;
    }
    if (entry->busy) {
        // Held by another operation: wait, without the registry's mutex, for it to let go.
        ++entry->waiters;
        entry->idle.wait(lock, [entry] { return !entry->busy; });
        --entry->waiters;
        // Closed (or forgotten) while this operation waited: the handle is unknown now.
        if (entry->removed) {
            if (entry->waiters == 0) {
                delete entry;
            }
            return nullptr;
        }
    }
    entry->busy = true;
    return entry;
}

void Registry_Release(ChannelEntry *entry) {
    const Lock lock(g_library.registryMutex);
    entry->busy = false;
    if (entry->waiters > 0) {
        // A removed entry sends every waiter away; otherwise the next one takes over. Signalled
        // under the mutex: the last waiter to leave a removed entry frees it.
        if (entry->removed) {
            entry->idle.notify_all();
        } else {
            entry->idle.notify_one();
        }
    } else if (entry->removed) {
        delete entry;
    }
}
