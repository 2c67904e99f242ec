// A scripted bridge driver for unit tests. While a FakeDriver lives, the library's driver table
// points at its entry points and the driver counts as loaded: every call is recorded with its
// arguments and the bytes written, statuses can be made to fail on chosen calls, and reads are
// answered from a scripted input.
#ifndef SPIBRIDGE_TESTS_FAKE_DRIVER_H
#define SPIBRIDGE_TESTS_FAKE_DRIVER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "spibridge.h"

struct DriverTable;

struct DriverCall {
    std::string name;            // entry point, e.g. "UB_Write"
    UbHandle handle = nullptr;   // the handle passed, if the entry point takes one
    std::vector<uint32_t> args;  // the numeric arguments, in order (sizes, masks, bytes)
    std::vector<uint8_t> data;   // UB_Write: the bytes written
};

class FakeDriver {
  public:
    FakeDriver();
    ~FakeDriver();
    FakeDriver(const FakeDriver &) = delete;
    FakeDriver &operator=(const FakeDriver &) = delete;

    // --- Script ---
    // The device list, in driver order.
    std::vector<UbDeviceInfoNode> devices;
    // When set, UB_GetDeviceInfoList writes this count back instead of the number it filled.
    std::optional<uint32_t> listCountWrittenBack;
    // The type and description UB_GetDeviceInfo reports.
    uint32_t deviceType = UB_DEVICE_DUAL_HIGH_SPEED;
    std::string deviceDescription = "Fake Bridge A";
    // The handle UB_Open hands out.
    UbHandle openHandle = reinterpret_cast<UbHandle>(static_cast<uintptr_t>(0x5A00));
    // Bytes waiting to be read.
    std::deque<uint8_t> input;
    // Each UB_GetQueueStatus first moves the next arrival, if any, into the input.
    std::deque<std::vector<uint8_t>> arrivals;
    // Called after each successful UB_Write with the bytes written; may queue answers.
    std::function<void(FakeDriver &, const std::vector<uint8_t> &)> onWrite;
    // The count UB_Write reports, when set; otherwise the count asked.
    std::optional<uint32_t> writeCountReported;
    // The nth UB_Write (from 1) takes only this many bytes, as a write that times out does: it
    // reports that count and onWrite sees only those bytes.
    std::map<int, uint32_t> writeTaken;

    // The nth call (from 1) of an entry point returns `status` and does nothing else.
    void failNth(const std::string &entryPoint, int nth, UbStatus status);
    // Every call of an entry point from the nth on fails.
    void failFrom(const std::string &entryPoint, int nth, UbStatus status);
    // Answers the probe bytes 0xAA and 0xAB the way a chip in engine mode does.
    void answerProbes();

    // Marks the channel of a registered handle as SPI_InitChannel leaves it: initialised and in
    // step (its stored configuration is the test's to set).
    static void MarkInitialised(UbHandle handle);

    // --- Observation ---
    std::vector<DriverCall> calls;
    std::vector<std::string> names() const;            // entry points in call order
    int count(const std::string &entryPoint) const;    // how often it was called
    std::vector<std::vector<uint8_t>> writes() const;  // the bytes of each UB_Write
    std::vector<uint8_t> written() const;              // all bytes written, in order

    // A device-list record; `type` and `locationId` decide whether it is an engine channel.
    static UbDeviceInfoNode Node(uint32_t type, uint32_t locationId, const char *serial = "",
                                 const char *description = "");

    // The instance the entry points answer for (the one alive).
    static FakeDriver *current;

    // Used by the entry points: counts the call and returns the scripted failure, if any.
    std::optional<UbStatus> scriptedFailure(const std::string &entryPoint);
    // How many calls of an entry point this fake has answered, whatever `calls` holds now.
    int callsAnswered(const std::string &entryPoint) const;

  private:
    struct Failure {
        int nth;
        bool onward;
        UbStatus status;
    };
    std::multimap<std::string, Failure> failures_;
    std::map<std::string, int> callCounts_;
    std::unique_ptr<DriverTable> savedTable_;  // the table before this fake, put back after
};

// The stored configuration of a handle's channel, as every call finds it (the last entry with
// the handle), or null when the handle is not registered. The record is the registry's own:
// changes made through it are the stored configuration, until the entry is removed.
SpiChannelConfig *StoredConfig(DeviceHandle handle);

// A wait the library asked for, recorded instead of spent.
struct RecordedSleep {
    uint32_t ms;
    size_t callsBefore;  // driver calls the fake in use had answered when the wait began
    bool operator==(const RecordedSleep &other) const {
        return ms == other.ms && callsBefore == other.callsBefore;
    }
};
std::ostream &operator<<(std::ostream &out, const RecordedSleep &sleep);

// While it lives, the library's millisecond waits are recorded instead of spent.
class SleepRecorder {
  public:
    SleepRecorder();
    ~SleepRecorder();
    SleepRecorder(const SleepRecorder &) = delete;
    SleepRecorder &operator=(const SleepRecorder &) = delete;

    std::vector<RecordedSleep> waits;
    std::vector<uint32_t> ms() const;  // the waits' lengths alone
};

// Registry entries come from the nothrow allocator, which the unit tests replace: a new entry's
// memory holds stale bytes, as memory a removed entry used would, so a field the entry leaves
// unset shows. Armed, the next entry's allocation fails instead, as on a full heap.
void FailNextEntryAllocation();

// The next allocation of exactly `bytes` bytes through the throwing allocator fails with
// std::bad_alloc, as on a full heap.
void FailNextAllocationOf(size_t bytes);

// Back to the state at process start: the driver released and its table forgotten, every
// channel forgotten, the real sleeps restored.
void ResetLibrary();

#endif  // SPIBRIDGE_TESTS_FAKE_DRIVER_H
