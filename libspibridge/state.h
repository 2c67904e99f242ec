// The library's state above the driver binding: the registry of open channels with the locks
// that let threads share it, and the sleep that tests replace.
//
// Threads: operations on different channels run at the same time; operations on one channel
// take turns, each holding the channel for its whole run, so one operation's commands never
// interleave with another's on the chip. Init_libSpiBridge and Cleanup_libSpiBridge change the
// driver table and the registry as a whole and must not run while anything else does.
#ifndef SPIBRIDGE_STATE_H
#define SPIBRIDGE_STATE_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "infra.h"
#include "spibridge.h"

// Whether the host and the chip still agree on a channel's command and answer streams. The chip
// answers commands in order and the library places each answer byte by its position, so once an
// answer is lost or a command is cut, nothing that comes after can be placed.
enum class ChannelStep : uint8_t {
    NotInitialised,     // SPI_InitChannel has not brought the engine up since the open
    InStep,             // every command went whole, every answer owed was read
    AnswersAstray,      // answers came short or may still come
    CommandUnfinished,  // a write went in part: the chip takes what follows as its data
};

// One registered channel. Entries form a singly linked list in the order their handles were
// added; nothing prevents two entries with the same handle.
//
// An operation finds its channel's entry without taking the registry's mutex and then holds
// the entry's own lock for its whole run. That walk may meet entries just taken off the list,
// so entries are never freed while the driver is loaded: a removed entry keeps its link for
// such walks and waits in a pool for the next Registry_Add. Whoever takes the lock checks that
// the entry still has its handle and is not removed.
struct ChannelEntry {
    std::atomic<DeviceHandle> handle;  // changed only with `lock` held
    SpiChannelConfig config;           // zero until SPI_InitChannel stores the caller's one
    // The divider setting SPI_InitChannel programmed; a base of 0 until then.
    uint32_t clockBaseHz;
    uint32_t clockDivisor;
    ChannelStep step;     // under `lock`; NotInitialised until SPI_InitChannel succeeds
    uint32_t deviceType;  // the chip's, as SPI_InitChannel found it; 0 until then
    // When the chip will have clocked every command written to it, in microseconds of the
    // steady clock (Engine_ChannelWrite): a read waits for answers until then and a timeout.
    uint64_t busyUntilUs;
    std::atomic<ChannelEntry *> next;
    std::mutex lock;            // held by the operation using the channel
    std::atomic<bool> removed;  // off the list (set under the registry's mutex)
    ChannelEntry *nextInPool;   // under the registry's mutex
};

using SleepHook = void (*)(uint32_t ms);
using MicrosecondSleepHook = void (*)(uint32_t us);

struct LibraryState {
    // Serialises changes to the list and the pool; held only for a walk, never across a
    // driver call.
    std::mutex registryMutex;
    std::atomic<ChannelEntry *> registry;  // the first entry, or null
    ChannelEntry *pool;                    // removed entries, for reuse

    SleepHook sleepHook;  // null: really sleep
    MicrosecondSleepHook microsecondSleepHook;
};

extern LibraryState g_library;

inline bool Library_DriverLoaded() {
    return g_driver.loaded;
}

// Blocks the calling thread for at least `ms` milliseconds, or hands the wait to the test hook.
void Library_Sleep(uint32_t ms);

// Tests count waits without spending them; null restores the real sleep.
void Library_SetSleepHook(SleepHook hook);

// As Library_Sleep, in microseconds, with a hook of its own.
void Library_SleepMicroseconds(uint32_t us);
void Library_SetSleepMicrosecondsHook(MicrosecondSleepHook hook);

// Tests: back to the state at process start. Releases a loaded module, forgets the driver table
// and every registered channel, and restores the real sleep.
void Library_Reset();

// Registry operations. They check no arguments and never call the status hook themselves.

// Appends an entry for the handle with a zeroed configuration. 0; 5 when the entry cannot be
// allocated (the registry is then unchanged). No search for an existing entry is made.
StatusCode Registry_Add(DeviceHandle handle);

// Unlinks the first entry with the handle, if any. Always 0.
StatusCode Registry_Remove(DeviceHandle handle);

// Copies *config into every entry with the handle; config may point at such an entry's own
// configuration. 0; 18 when no entry has the handle.
StatusCode Registry_Store(DeviceHandle handle, const SpiChannelConfig *config);

// Points *config at the stored configuration of the last entry with the handle; changes made
// through it are the stored configuration. The pointer may be used only while the channel is
// held (ChannelHold), or by a single thread until the entry is removed.
// 0; 18 when no entry has the handle (*config is then left as it was).
StatusCode Registry_Find(DeviceHandle handle, SpiChannelConfig **config);

// Forgets every entry and frees them: the handles are unknown from then on. Not while any
// operation runs.
void Registry_Clear();

// What Registry_Acquire does when the walk without the mutex misses or finds an entry gone:
// walk again with the mutex, which settles whether the handle has an entry now.
ChannelEntry *Registry_AcquireSettled(DeviceHandle handle);

// A walk without the mutex gives up after this many steps and asks again with it: entries
// taken off the list while it runs may lead it astray.
constexpr int REGISTRY_UNLOCKED_WALK_LIMIT = 64;

// Holds the channel of the last entry with the handle for one operation, waiting while another
// operation holds it. Null when the handle has no entry (or its entry went while waiting).
// A channel held by the caller may be removed (Registry_Remove) before it is released.
// Inline: every operation passes here, and taking the lock is most of its cost.
inline ChannelEntry *Registry_Acquire(DeviceHandle handle) {
    ChannelEntry *found = nullptr;
    int steps = 0;
    for (ChannelEntry *entry = g_library.registry.load(std::memory_order_acquire); entry != nullptr;
         entry = entry->next.load(std::memory_order_acquire)) {
        if (++steps > REGISTRY_UNLOCKED_WALK_LIMIT) {
            return Registry_AcquireSettled(handle);
        }
        if (entry->handle.load(std::memory_order_relaxed) == handle) {
            found = entry;
        }
    }
    if (found == nullptr) {
        return Registry_AcquireSettled(handle);
    }
    found->lock.lock();
    if (found->handle.load(std::memory_order_relaxed) == handle &&
        !found->removed.load(std::memory_order_relaxed)) {
        return found;
    }
    found->lock.unlock();
    return Registry_AcquireSettled(handle);
}

inline void Registry_Release(ChannelEntry *entry) {
    entry->lock.unlock();
}

// The channel held for the lifetime of the object; config() is null for an unknown handle.
class ChannelHold {
  public:
    explicit ChannelHold(DeviceHandle handle) : entry_(Registry_Acquire(handle)) {}
    ~ChannelHold() {
        if (entry_ != nullptr) {
            Registry_Release(entry_);
        }
    }
    ChannelHold(const ChannelHold &) = delete;
    ChannelHold &operator=(const ChannelHold &) = delete;

    SpiChannelConfig *config() const { return entry_ != nullptr ? &entry_->config : nullptr; }
    ChannelEntry *entry() const { return entry_; }

  private:
    ChannelEntry *entry_;
};

#endif  // SPIBRIDGE_STATE_H
