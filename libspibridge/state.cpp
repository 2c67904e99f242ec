// The library's state above the driver binding: the registry of open channels and its locks,
// the sleep, and Cleanup_libSpiBridge, which forgets it all and releases the driver.
#include "state.h"

#include <new>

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

void Library_SleepMicroseconds(uint32_t us) {
    if (g_library.microsecondSleepHook != nullptr) {
        g_library.microsecondSleepHook(us);
        return;
    }
    Platform_SleepMicroseconds(us);
}

void Library_SetSleepMicrosecondsHook(MicrosecondSleepHook hook) {
    g_library.microsecondSleepHook = hook;
}

void Library_Reset() {
    Cleanup_libSpiBridge();
    g_driver = DriverTable{};
    g_library.sleepHook = nullptr;
    g_library.microsecondSleepHook = nullptr;
}

namespace {

using Lock = std::lock_guard<std::mutex>;

ChannelEntry *First() {
    return g_library.registry.load(std::memory_order_acquire);
}
ChannelEntry *Next(const ChannelEntry *entry) {
    return entry->next.load(std::memory_order_acquire);
}
DeviceHandle HandleOf(const ChannelEntry *entry) {
    return entry->handle.load(std::memory_order_relaxed);
}

// With several entries for one handle the last one counts. Called with the registry's mutex.
ChannelEntry *LastEntry(DeviceHandle handle) {
    ChannelEntry *found = nullptr;
    for (ChannelEntry *entry = First(); entry != nullptr; entry = Next(entry)) {
        if (HandleOf(entry) == handle) {
            found = entry;
        }
    }
    return found;
}

// Locks the entry; true if it is still the handle's, else it is unlocked again.
bool LockIfStill(ChannelEntry *entry, DeviceHandle handle) {
    entry->lock.lock();
    if (HandleOf(entry) == handle && !entry->removed.load(std::memory_order_relaxed)) {
        return true;
    }
    entry->lock.unlock();
    return false;
}

void FreeList(ChannelEntry *entry, ChannelEntry *(*next)(const ChannelEntry *)) {
    while (entry != nullptr) {
        ChannelEntry *following = next(entry);
        delete entry;
        entry = following;
    }
}

}  // namespace

StatusCode Registry_Add(DeviceHandle handle) {
    ChannelEntry *entry = nullptr;
    {
        const Lock lock(g_library.registryMutex);
        entry = g_library.pool;
        if (entry != nullptr) {
            g_library.pool = entry->nextInPool;
        }
    }
    if (entry == nullptr) {
        entry = new (std::nothrow) ChannelEntry{};
        if (entry == nullptr) {
            return UB_INSUFFICIENT_RESOURCES;
        }
    }
    {
        // A late walker may hold a pooled entry for a moment, only to find it not its own.
        const Lock hold(entry->lock);
        entry->handle.store(handle, std::memory_order_relaxed);
        entry->config = SpiChannelConfig{};
        entry->clockBaseHz = 0;
        entry->clockDivisor = 0;
        entry->step = ChannelStep::NotInitialised;
        entry->deviceType = 0;
        entry->busyUntilUs = 0;
        entry->removed.store(false, std::memory_order_relaxed);
        entry->nextInPool = nullptr;
    }
    const Lock lock(g_library.registryMutex);
    entry->next.store(nullptr, std::memory_order_release);
    // A linear walk: there is one entry per open channel.
    std::atomic<ChannelEntry *> *link = &g_library.registry;
    while (link->load(std::memory_order_relaxed) != nullptr) {
        link = &link->load(std::memory_order_relaxed)->next;
    }
    link->store(entry, std::memory_order_release);
    return UB_OK;
}

StatusCode Registry_Remove(DeviceHandle handle) {
    const Lock lock(g_library.registryMutex);
    std::atomic<ChannelEntry *> *link = &g_library.registry;
    for (ChannelEntry *entry = First(); entry != nullptr; entry = Next(entry)) {
        if (HandleOf(entry) == handle) {
            // Its own link stays, so a walk standing on it goes on to the rest of the list.
            link->store(Next(entry), std::memory_order_release);
            entry->removed.store(true, std::memory_order_relaxed);
            entry->nextInPool = g_library.pool;
            g_library.pool = entry;
            break;
        }
        link = &entry->next;
    }
    return UB_OK;
}

StatusCode Registry_Store(DeviceHandle handle, const SpiChannelConfig *config) {
    const Lock lock(g_library.registryMutex);
    // Copy first: config may be one of the entries' own records.
    const SpiChannelConfig copy = *config;
    bool found = false;
    for (ChannelEntry *entry = First(); entry != nullptr; entry = Next(entry)) {
        if (HandleOf(entry) == handle) {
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
    FreeList(g_library.registry.exchange(nullptr), Next);
    FreeList(g_library.pool, [](const ChannelEntry *entry) { return entry->nextInPool; });
    g_library.pool = nullptr;
}

ChannelEntry *Registry_AcquireSettled(DeviceHandle handle) {
    // Not found, or gone by the time its lock was had (closed while this call waited): ask
    // again with the mutex, which settles whether the handle has an entry now.
    for (;;) {
        ChannelEntry *entry = nullptr;
        {
            const Lock lock(g_library.registryMutex);
            entry = LastEntry(handle);
        }
        if (entry == nullptr) {
            return nullptr;
        }
        if (LockIfStill(entry, handle)) {
            return entry;
        }
    }
}

extern "C" SPIBRIDGE_API void Cleanup_libSpiBridge(void) {
    Infra_ReleaseDriver();
    // The handles belonged to the driver just released. A reloaded driver may hand out the same
    // values again; until it does, they name no channel.
    Registry_Clear();
}
