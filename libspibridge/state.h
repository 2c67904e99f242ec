// The library's state above the driver binding: the registry of open channels, each with the
// lock its operations hold, and the sleep that tests replace.
//
// Threads: operations on different channels run at the same time; operations on one channel
// take turns, each holding the channel for its whole run, so one operation's commands never
// interleave with another's on the chip. The registry's mutex is held only to find, add or take
// off an entry, never across a driver call. Init_libSpiBridge and Cleanup_libSpiBridge change
// the driver table and the registry as a whole and must not run while anything else does.
#ifndef SPIBRIDGE_STATE_H
#define SPIBRIDGE_STATE_H

#include <atomic>
#include <cstdint>
#include <memory>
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

// One registered channel. The registry keeps its entries in the order their handles were
// added; nothing prevents two entries with the same handle. An operation holds the entry's lock
// for its whole run, and everything but `handle` and `removed` is its to use meanwhile: it
// changes the step and the configuration through the Channel_ writers below alone, and
// busyUntilUs through its writes (channel_io.h). A configuration stored for a handle registered
// twice goes into both entries.
struct ChannelEntry {
    explicit ChannelEntry(DeviceHandle channelHandle) : handle(channelHandle) {}

    const DeviceHandle handle;
    std::mutex lock;            // held by the operation using the channel, for its whole run
    SpiChannelConfig config{};  // zero until SPI_InitChannel stores the caller's one
    // The divider setting SPI_InitChannel programmed; a base of 0 until then.
    uint32_t clockBaseHz = 0;
    uint32_t clockDivisor = 0;
    ChannelStep step = ChannelStep::NotInitialised;
    uint32_t deviceType = 0;  // the chip's, as SPI_InitChannel found it; 0 until then
    // When the chip will have clocked every command written to it, in microseconds of the
    // steady clock (Channel_Write): a read waits for answers until then and a timeout.
    uint64_t busyUntilUs = 0;
    // Set when the entry leaves the registry: an operation that was waiting for its lock then
    // finds the channel gone. The entry itself lives on until its last holder lets go.
    std::atomic<bool> removed{false};
};

using SleepHook = void (*)(uint32_t ms);
using MicrosecondSleepHook = void (*)(uint32_t us);

// Blocks the calling thread for at least `ms` milliseconds, or hands the wait to the test hook.
void Library_Sleep(uint32_t ms);

// Tests count waits without spending them; null restores the real sleep.
void Library_SetSleepHook(SleepHook hook);

// As Library_Sleep, in microseconds, with a hook of its own.
void Library_SleepMicroseconds(uint32_t us);
void Library_SetSleepMicrosecondsHook(MicrosecondSleepHook hook);

// Registry operations. They check no arguments.

// Appends an entry for the handle with a zeroed configuration. 0; 5 when the entry cannot be
// allocated (the registry is then unchanged). No search for an existing entry is made.
StatusCode Registry_Add(DeviceHandle handle);

// Takes the first entry with the handle, if any, off the registry. The caller may hold that
// channel: it is released as usual.
void Registry_Remove(DeviceHandle handle);

// Copies *config into every entry with the handle; config may point at such an entry's own
// configuration. 0; 18 when no entry has the handle.
StatusCode Registry_Store(DeviceHandle handle, const SpiChannelConfig *config);

// The writers of a held channel's step and configuration, the only ones. The configuration goes
// into every entry with the channel's handle (Registry_Store).

// SPI_InitChannel is about to reset the chip: not initialised until Channel_Initialised.
void Channel_Reset(ChannelEntry *entry);
// The chip was reset and brought up with `config` at the divider setting given: in step, the
// streams start afresh.
void Channel_Initialised(ChannelEntry *entry, const SpiChannelConfig &config, uint32_t clockBaseHz,
                         uint32_t clockDivisor, uint32_t deviceType);
// Out of step after a failure: with a command left unfinished in the chip, or with answers
// astray. A channel not initialised stays so.
void Channel_LoseStep(ChannelEntry *entry, bool commandUnfinished);
// The low pin byte as last driven (SpiChannelConfig.pinState), and with it new options.
void Channel_StorePins(ChannelEntry *entry, uint16_t pins);
void Channel_StoreOptions(ChannelEntry *entry, uint32_t options, uint16_t pins);

// Forgets every entry: the handles are unknown from then on. Not while any operation runs.
void Registry_Clear();

// The last entry with the handle, its lock taken for the caller; waits while another operation
// holds it. Null when the handle has no entry, or its entry went while this call waited.
std::shared_ptr<ChannelEntry> Registry_Acquire(DeviceHandle handle);

// The channel of a handle held for the lifetime of the object; entry() is null for a handle
// not registered.
class ChannelHold {
  public:
    explicit ChannelHold(DeviceHandle handle) : entry_(Registry_Acquire(handle)) {}
    ~ChannelHold() {
        if (entry_ != nullptr) {
            entry_->lock.unlock();
        }
    }
    ChannelHold(const ChannelHold &) = delete;
    ChannelHold &operator=(const ChannelHold &) = delete;

    ChannelEntry *entry() const { return entry_.get(); }

  private:
    std::shared_ptr<ChannelEntry> entry_;
};

// What an exported call needs its channel to be.
enum class ChannelNeed {
    Registered,  // SPI_InitChannel and SPI_CloseChannel: any registered channel
    InStep,      // every other call: initialised and in step
};

// The last step of the boundary (infra.h) for a call on a channel: once a driver is loaded
// (else 3), body(entry) with the handle's channel held for the whole of it, when the handle is
// registered (else 18) and its channel is as the call needs: for ChannelNeed::InStep 260 until
// SPI_InitChannel succeeds and 259 while it is out of step.
template <typename Body>
StatusCode Registry_WithChannel(DeviceHandle handle, ChannelNeed need, Body &&body) {
    return Infra_WithDriver([&] {
        const ChannelHold channel(handle);
        ChannelEntry *entry = channel.entry();
        if (entry == nullptr) {
            return STATUS_UNKNOWN_HANDLE;
        }
        if (need == ChannelNeed::InStep) {
            switch (entry->step) {
                case ChannelStep::InStep:
                    break;
                case ChannelStep::NotInitialised:
                    // Still a serial port, or an engine not known to be up: its reads would
                    // wait for answers that never come.
                    return STATUS_NOT_INITIALISED;
                default:
                    return STATUS_OUT_OF_STEP;
            }
        }
        return body(entry);
    });
}

#endif  // SPIBRIDGE_STATE_H
