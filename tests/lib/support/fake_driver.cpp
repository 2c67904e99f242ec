/*
 * Stands in for the bridge driver by replacing the entry points in the library's global table
 * while a FakeDriver lives. Each entry point first goes through Enter, which records the call and
 * asks whether it is scripted to fail, and then answers from the script fields of the current
 * instance. The replaced global allocators let a test starve one chosen allocation, and the sleep
 * recorder hooks the library's waits in a similar way. Tests script before calling the library and
 * read the recorded calls afterwards. The current fake, the recorder in use and the armed
 * allocation failures are plain globals without locking.
 */
#include "fake_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "infra.h"
#include "state.h"

// The entry points are plain functions with no object argument, so this pointer is how they reach
// the script and the call record.
FakeDriver *FakeDriver::current = nullptr;

namespace {

bool g_failNextEntryAllocation = false;
size_t g_failingAllocationSize = 0;  // 0: none armed

}  // namespace

// The throwing allocator, with an allocation that can be made to fail; the matching releases.
void *operator new(std::size_t size) {
    // Zero means nothing is armed, so a request for zero bytes must not match it. Disarming before
    // the throw makes the failure happen once: the next request of that size succeeds.
    if (size != 0 && size == g_failingAllocationSize) {
        g_failingAllocationSize = 0;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like a full heap here, so at least one byte is
    // requested.
    if (void *memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

// The compiler takes the release of what the replaced allocator gave for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *memory) noexcept {
    std::free(memory);
}

void operator delete(void *memory, std::size_t) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

// Passing 0 disarms a failure that was never reached, so that it cannot strike a later test.
void FailNextAllocationOf(size_t bytes) {
    g_failingAllocationSize = bytes;
}

// The library allocates its registry entries with the nothrow form; everything else keeps the
// ordinary allocator.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    // Entries are recognised by their size alone, so another nothrow allocation of exactly that
    // size is treated as one too.
    const bool entry = size == sizeof(ChannelEntry);
    if (entry && g_failNextEntryAllocation) {
        g_failNextEntryAllocation = false;
        return nullptr;
    }
    // The memory comes from the throwing form above, so a size armed with FailNextAllocationOf
    // also fails here, with the exception turned into the null that this noexcept form must
    // return.
    try {
        void *memory = ::operator new(size);
        if (entry) {
            std::memset(memory, 0xA5, size);
        }
        return memory;
    } catch (...) {
        return nullptr;
    }
}

void FailNextEntryAllocation() {
    g_failNextEntryAllocation = true;
}

namespace {

// Needs a live fake: the pointer is dereferenced unchecked.
FakeDriver &Fake() {
    return *FakeDriver::current;
}

// Records the call; returns the scripted failure status if this call is to fail.
std::optional<UbStatus> Enter(const char *name, UbHandle handle, std::vector<uint32_t> args,
                              std::vector<uint8_t> data = {}) {
    // The record is made before the failure is looked up, so failed calls appear in `calls` as
    // well. The name given here must match the string a test passes to failNth or count exactly.
    DriverCall call;
    call.name = name;
    call.handle = handle;
    call.args = std::move(args);
    call.data = std::move(data);
    Fake().calls.push_back(std::move(call));
    return Fake().scriptedFailure(name);
}

UbStatus UB_API FakeGetLibraryVersion(uint32_t *version) {
    if (auto failure = Enter("UB_GetLibraryVersion", nullptr, {})) {
        return *failure;
    }
    *version = 0x00010000;
    return UB_OK;
}

UbStatus UB_API FakeCreateDeviceInfoList(uint32_t *count) {
    if (auto failure = Enter("UB_CreateDeviceInfoList", nullptr, {})) {
        return *failure;
    }
    *count = static_cast<uint32_t>(Fake().devices.size());
    return UB_OK;
}

// The count passed in is recorded as the argument before it is overwritten. With three devices and
// room for two, two records are copied and 2 is reported; listCountWrittenBack changes the
// reported number but not the records copied.
UbStatus UB_API FakeGetDeviceInfoList(UbDeviceInfoNode *list, uint32_t *count) {
    if (auto failure = Enter("UB_GetDeviceInfoList", nullptr, {*count})) {
        return *failure;
    }
    // A driver fills no more records than it was told there is room for.
    size_t filled = std::min<size_t>(*count, Fake().devices.size());
    std::copy_n(Fake().devices.begin(), filled, list);
    *count = Fake().listCountWrittenBack.value_or(static_cast<uint32_t>(filled));
    return UB_OK;
}

UbStatus UB_API FakeOpen(int32_t deviceIndex, UbHandle *handle) {
    if (auto failure = Enter("UB_Open", nullptr, {static_cast<uint32_t>(deviceIndex)})) {
        return *failure;
    }
    *handle = Fake().openHandle;
    return UB_OK;
}

UbStatus UB_API FakeClose(UbHandle handle) {
    return Enter("UB_Close", handle, {}).value_or(UB_OK);
}

UbStatus UB_API FakeResetDevice(UbHandle handle) {
    return Enter("UB_ResetDevice", handle, {}).value_or(UB_OK);
}

UbStatus UB_API FakePurge(UbHandle handle, uint32_t mask) {
    return Enter("UB_Purge", handle, {mask}).value_or(UB_OK);
}

UbStatus UB_API FakeSetUSBParameters(UbHandle handle, uint32_t in, uint32_t out) {
    return Enter("UB_SetUSBParameters", handle, {in, out}).value_or(UB_OK);
}

UbStatus UB_API FakeSetChars(UbHandle handle, uint8_t eventChar, uint8_t eventEnable,
                             uint8_t errorChar, uint8_t errorEnable) {
    return Enter("UB_SetChars", handle, {eventChar, eventEnable, errorChar, errorEnable})
        .value_or(UB_OK);
}

UbStatus UB_API FakeSetTimeouts(UbHandle handle, uint32_t readMs, uint32_t writeMs) {
    return Enter("UB_SetTimeouts", handle, {readMs, writeMs}).value_or(UB_OK);
}

UbStatus UB_API FakeSetLatencyTimer(UbHandle handle, uint8_t latencyMs) {
    return Enter("UB_SetLatencyTimer", handle, {latencyMs}).value_or(UB_OK);
}

UbStatus UB_API FakeSetBitMode(UbHandle handle, uint8_t mask, uint8_t mode) {
    return Enter("UB_SetBitMode", handle, {mask, mode}).value_or(UB_OK);
}

UbStatus UB_API FakeGetQueueStatus(UbHandle handle, uint32_t *bytesQueued) {
    if (auto failure = Enter("UB_GetQueueStatus", handle, {})) {
        return *failure;
    }
    FakeDriver &fake = Fake();
    // One arrival is taken per poll. With arrivals of 2 and 3 bytes and nothing read in between,
    // the first poll reports 2 and the second 5. A poll scripted to fail returned earlier and
    // leaves the arrivals queued.
    if (!fake.arrivals.empty()) {
        fake.input.insert(fake.input.end(), fake.arrivals.front().begin(),
                          fake.arrivals.front().end());
        fake.arrivals.pop_front();
    }
    *bytesQueued = static_cast<uint32_t>(fake.input.size());
    return UB_OK;
}

UbStatus UB_API FakeRead(UbHandle handle, void *buffer, uint32_t bytesToRead, uint32_t *bytesRead) {
    if (auto failure = Enter("UB_Read", handle, {bytesToRead})) {
        return *failure;
    }
    FakeDriver &fake = Fake();
    // Never waits: asking for 12 bytes with 11 in the input returns 11 and UB_OK, so a short
    // answer shows in the count and not in the status.
    size_t n = std::min<size_t>(bytesToRead, fake.input.size());
    std::copy_n(fake.input.begin(), n, static_cast<uint8_t *>(buffer));
    fake.input.erase(fake.input.begin(), fake.input.begin() + static_cast<std::ptrdiff_t>(n));
    *bytesRead = static_cast<uint32_t>(n);
    return UB_OK;
}

UbStatus UB_API FakeWrite(UbHandle handle, const void *buffer, uint32_t bytesToWrite,
                          uint32_t *bytesWritten) {
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    // Copied before Enter so that even a failed write records the bytes offered. Enter gets its
    // own copy, so the shortening below does not alter the record: writes() and written() show
    // what was offered, not what was taken.
    std::vector<uint8_t> data(bytes, bytes + bytesToWrite);
    if (auto failure = Enter("UB_Write", handle, {bytesToWrite}, data)) {
        return *failure;
    }
    FakeDriver &fake = Fake();
    *bytesWritten = fake.writeCountReported.value_or(bytesToWrite);
    // Enter has already counted this call, so callsAnswered is this write's own number, starting
    // at 1 and including failed writes. An entry found here overrides writeCountReported.
    const auto taken = fake.writeTaken.find(fake.callsAnswered("UB_Write"));
    if (taken != fake.writeTaken.end()) {
        *bytesWritten = taken->second;
        // The minimum keeps a scripted count larger than the write from padding the data with
        // zeros.
        data.resize(std::min<size_t>(data.size(), taken->second));
    }
    if (fake.onWrite) {
        fake.onWrite(fake, data);
    }
    return UB_OK;
}

UbStatus UB_API FakeGetDeviceInfo(UbHandle handle, uint32_t *type, uint32_t *id, char *serialNumber,
                                  char *description, void *reserved) {
    if (auto failure = Enter("UB_GetDeviceInfo", handle, {reserved == nullptr ? 0u : 1u})) {
        return *failure;
    }
    *type = Fake().deviceType;
    *id = 0x1234A001;
    std::strcpy(serialNumber, "FAKE01A");
    // A description too long for the buffer is cut and still terminated.
    std::snprintf(description, UB_DEVICE_INFO_TEXT_SIZE, "%s", Fake().deviceDescription.c_str());
    return UB_OK;
}

}  // namespace

// The table is copied in the initialiser, before the body overwrites it. Fakes may nest, but must
// be destroyed in reverse order of creation, since each puts back the table it found.
FakeDriver::FakeDriver() : savedTable_(std::make_unique<DriverTable>(g_driver)) {
    current = this;
    g_driver.loaded = true;
    g_driver.module = nullptr;
    g_driver.GetLibraryVersion = FakeGetLibraryVersion;
    g_driver.CreateDeviceInfoList = FakeCreateDeviceInfoList;
    g_driver.GetDeviceInfoList = FakeGetDeviceInfoList;
    g_driver.Open = FakeOpen;
    g_driver.Close = FakeClose;
    g_driver.ResetDevice = FakeResetDevice;
    g_driver.Purge = FakePurge;
    g_driver.SetUSBParameters = FakeSetUSBParameters;
    g_driver.SetChars = FakeSetChars;
    g_driver.SetTimeouts = FakeSetTimeouts;
    g_driver.SetLatencyTimer = FakeSetLatencyTimer;
    g_driver.SetBitMode = FakeSetBitMode;
    g_driver.GetQueueStatus = FakeGetQueueStatus;
    g_driver.Read = FakeRead;
    g_driver.Write = FakeWrite;
    g_driver.GetDeviceInfo = FakeGetDeviceInfo;
}

FakeDriver::~FakeDriver() {
    g_driver = *savedTable_;
    current = nullptr;
}

// Failures add up rather than replace each other, and nth counts from the fake's first call, not
// from this one: after two calls, 3 means the next.
void FakeDriver::failNth(const std::string &entryPoint, int nth, UbStatus status) {
    failures_.emplace(entryPoint, Failure{nth, false, status});
}

void FakeDriver::failFrom(const std::string &entryPoint, int nth, UbStatus status) {
    failures_.emplace(entryPoint, Failure{nth, true, status});
}

// Each query advances the count, so it must run once per driver call. With failNth at 2, calls 1
// and 3 pass and call 2 fails; with failFrom at 2, call 3 fails too. If several failures match,
// the one added first wins.
std::optional<UbStatus> FakeDriver::scriptedFailure(const std::string &entryPoint) {
    int n = ++callCounts_[entryPoint];
    auto range = failures_.equal_range(entryPoint);
    for (auto it = range.first; it != range.second; ++it) {
        const Failure &failure = it->second;
        if (n == failure.nth || (failure.onward && n > failure.nth)) {
            return failure.status;
        }
    }
    return std::nullopt;
}

// Takes the place of any onWrite set before. A written 0xAA queues 0xFA 0xAA as input, wherever in
// the write that byte stands.
void FakeDriver::answerProbes() {
    onWrite = [](FakeDriver &fake, const std::vector<uint8_t> &data) {
        for (uint8_t byte : data) {
            if (byte == 0xAA || byte == 0xAB) {
                fake.input.push_back(0xFA);
                fake.input.push_back(byte);
            }
        }
    };
}

int FakeDriver::callsAnswered(const std::string &entryPoint) const {
    const auto found = callCounts_.find(entryPoint);
    return found == callCounts_.end() ? 0 : found->second;
}

// A handle without an entry is ignored silently.
void FakeDriver::MarkInitialised(UbHandle handle) {
    const ChannelHold channel(handle);
    if (channel.entry() != nullptr) {
        channel.entry()->step = ChannelStep::InStep;
    }
}

SpiChannelConfig *StoredConfig(DeviceHandle handle) {
    const ChannelHold channel(handle);
    return channel.entry() != nullptr ? &channel.entry()->config : nullptr;
}

namespace {

SleepRecorder *g_sleepRecorder = nullptr;

// The position is the present size of `calls`, so a test that clears the record also restarts this
// number from 0.
void RecordSleep(uint32_t ms) {
    const FakeDriver *fake = FakeDriver::current;
    g_sleepRecorder->waits.push_back({ms, fake != nullptr ? fake->calls.size() : 0});
}

}  // namespace

std::ostream &operator<<(std::ostream &out, const RecordedSleep &sleep) {
    return out << sleep.ms << " ms after " << sleep.callsBefore << " calls";
}

SleepRecorder::SleepRecorder() {
    // Set before the hook goes in, because RecordSleep uses the pointer unchecked; the destructor
    // undoes the two in the opposite order.
    g_sleepRecorder = this;
    Library_SetSleepHook(RecordSleep);
}

SleepRecorder::~SleepRecorder() {
    Library_SetSleepHook(nullptr);
    g_sleepRecorder = nullptr;
}

std::vector<uint32_t> SleepRecorder::ms() const {
    std::vector<uint32_t> lengths;
    for (const RecordedSleep &wait : waits) {
        lengths.push_back(wait.ms);
    }
    return lengths;
}

// Cleanup runs before the table is blanked, while the entry points are still in place. A fake that
// is alive at this point gets no further calls through the table, and its destructor still
// restores the table it saved.
void ResetLibrary() {
    Cleanup_libSpiBridge();
    g_driver = DriverTable{};
    Library_SetSleepHook(nullptr);
    Library_SetSleepMicrosecondsHook(nullptr);
}

std::vector<std::string> FakeDriver::names() const {
    std::vector<std::string> result;
    for (const DriverCall &call : calls) {
        result.push_back(call.name);
    }
    return result;
}

// Counts what `calls` holds now, so clearing it resets this number but not callsAnswered or the
// numbering of scripted failures.
int FakeDriver::count(const std::string &entryPoint) const {
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&](const DriverCall &c) { return c.name == entryPoint; }));
}

std::vector<std::vector<uint8_t>> FakeDriver::writes() const {
    std::vector<std::vector<uint8_t>> result;
    for (const DriverCall &call : calls) {
        if (call.name == "UB_Write") {
            result.push_back(call.data);
        }
    }
    return result;
}

std::vector<uint8_t> FakeDriver::written() const {
    std::vector<uint8_t> result;
    for (const DriverCall &call : calls) {
        if (call.name == "UB_Write") {
            result.insert(result.end(), call.data.begin(), call.data.end());
        }
    }
    return result;
}

UbDeviceInfoNode FakeDriver::Node(uint32_t type, uint32_t locationId, const char *serial,
                                  const char *description) {
    // Zeroed first, and each copy stops one byte short of its field, so an overlong text is cut
    // and remains terminated.
    UbDeviceInfoNode node{};
    node.type = type;
    node.locationId = locationId;
    std::strncpy(node.serialNumber, serial, sizeof(node.serialNumber) - 1);
    std::strncpy(node.description, description, sizeof(node.description) - 1);
    return node;
}
