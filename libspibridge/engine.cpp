// Channel engine: finding the engine channels among the driver's devices, opening them, bringing
// an opened channel into engine mode at a clock rate, and the high GPIO byte.
#include "engine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "commands.h"
#include "infra.h"
#include "state.h"

namespace {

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
        StatusCode status = Drv_GetDeviceInfoList(nodes.get(), count);
        *count = std::min(*count, allocated);
        return status;
    }
};

// Looks up the engine channel with one-based `index`: its record and its position in the
// driver's list (the driver device index).
StatusCode FindChannel(uint32_t index, DeviceInfoNode *record, uint32_t *position) {
    uint32_t deviceCount = 0;
    StatusCode status = Drv_CreateDeviceInfoList(&deviceCount);
    if (status != STATUS_OK) {
        return status;
    }
    // The guard counts all devices, not only engine channels; the scan settles the rest.
    if (index == 0 || index > deviceCount) {
        return STATUS_NO_SUCH_CHANNEL;
    }
    DeviceList list;
    if (!list.Allocate(deviceCount)) {
        return STATUS_NO_MEMORY;
    }
    status = list.Fill(&deviceCount);
    if (status != STATUS_OK) {
        return status;
    }
    uint32_t capable = 0;
    for (uint32_t i = 0; i < deviceCount; ++i) {
        if (Engine_IsCapable(list.nodes[i]) && ++capable == index) {
            std::memcpy(record, &list.nodes[i], sizeof(DeviceInfoNode));
            *position = i;
            return STATUS_OK;
        }
    }
    return STATUS_NO_SUCH_CHANNEL;
}

// Channel set-up values.
constexpr uint32_t MAX_CLOCK_HZ = 30000000;
constexpr uint32_t MAX_LATENCY_MS = 255;
constexpr uint32_t USB_TRANSFER_SIZE = 65536;
constexpr uint32_t DRIVER_TIMEOUT_MS = 5000;
constexpr uint32_t SETTLE_AFTER_SYNC_MS = 50;
constexpr uint32_t SETTLE_AFTER_CLOCK_MS = 20;

// Echo wait: one queue check per 1 ms poll, the wait over once the count passes the limit.
constexpr uint32_t ECHO_POLL_SLEEP_MS = 1;
constexpr uint32_t ECHO_POLL_LIMIT = 4096;

// Largest single read into a scratch buffer.
constexpr uint32_t SCRATCH_SIZE = 4096;

using ScratchBuffer = std::unique_ptr<uint8_t[]>;

ScratchBuffer NewScratch() {
    return ScratchBuffer(new (std::nothrow) uint8_t[SCRATCH_SIZE]);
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

bool Engine_HasHighPins(uint32_t deviceType) {
    return deviceType != UB_DEVICE_QUAD_HIGH_SPEED;
}

StatusCode Engine_CountChannels(uint32_t *numChannels) {
    *numChannels = 0;
    // The driver's count on a failed enumeration is its own affair; start from a defined one.
    uint32_t deviceCount = 0;
    StatusCode status = Drv_CreateDeviceInfoList(&deviceCount);
    if (status != STATUS_OK) {
        *numChannels = deviceCount;
        return status;
    }
    if (deviceCount == 0) {
        return STATUS_OK;
    }
    DeviceList list;
    if (!list.Allocate(deviceCount)) {
        return STATUS_NO_MEMORY;
    }
    // A failing fill still gets its scan; its status is what the caller sees.
    status = list.Fill(&deviceCount);
    for (uint32_t i = 0; i < deviceCount; ++i) {
        if (Engine_IsCapable(list.nodes[i])) {
            ++*numChannels;
        }
    }
    return status;
}

StatusCode Engine_GetChannelInfo(uint32_t index, DeviceInfoNode *record) {
    DeviceInfoNode found{};
    uint32_t position = 0;
    StatusCode status = FindChannel(index, &found, &position);
    if (status == STATUS_OK) {
        *record = found;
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
    return Drv_Open(static_cast<int32_t>(position), handle);
}

// Finding a channel by the texts of its record: a user knows an adapter by its serial number or
// description, which stay when it moves to another port, while indexes follow the driver's list.
namespace {

// Whether a record's text field holds exactly `text`. The driver's fields are fixed-size and
// need not end in a NUL: a text that fills the field matches its whole length.
bool FieldIs(const char *field, size_t size, const char *text) {
    const size_t length = std::strlen(text);
    return length <= size && std::memcmp(field, text, length) == 0 &&
           (length == size || field[length] == '\0');
}

StatusCode FindByTexts(const char *serialNumber, const char *description, uint32_t *index) {
    uint32_t count = 0;
    StatusCode status = Drv_CreateDeviceInfoList(&count);
    if (status != STATUS_OK) {
        return status;
    }
    DeviceList list;
    if (count != 0 && !list.Allocate(count)) {
        return STATUS_NO_MEMORY;
    }
    if (count != 0 && (status = list.Fill(&count)) != STATUS_OK) {
        return status;
    }
    uint32_t channel = 0;  // engine channels met so far: the index of the next one
    uint32_t matches = 0;
    uint32_t found = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const DeviceInfoNode &node = list.nodes[i];
        if (!Engine_IsCapable(node)) {
            continue;
        }
        if ((serialNumber == nullptr ||
             FieldIs(node.serialNumber, sizeof node.serialNumber, serialNumber)) &&
            (description == nullptr ||
             FieldIs(node.description, sizeof node.description, description))) {
            found = channel;
            ++matches;
        }
        ++channel;
    }
    if (matches == 0) {
        return CHANNEL_NOT_FOUND;
    }
    if (matches > 1) {
        return CHANNEL_AMBIGUOUS;
    }
    *index = found;
    return STATUS_OK;
}

}  // namespace

extern "C" SPIBRIDGE_API StatusCode SPI_FindChannel(const char *serialNumber,
                                                    const char *description, uint32_t *index) {
    const Required required[] = {
        REQUIRED(index),
        REQUIRED(serialNumber != nullptr || description != nullptr),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("SPI_FindChannel"), required);
        refused != STATUS_OK) {
        return refused;
    }
    return Infra_WithDriver([&] { return FindByTexts(serialNumber, description, index); });
}

StatusCode Engine_PrepareChannel(DeviceHandle handle, uint32_t clockHz, uint32_t latencyMs,
                                 bool atMost, CmdClock *clock, uint32_t *deviceType) {
    // A clock of 0 has no divisor; refuse it with the other out-of-range values, before
    // anything reaches the chip. As a ceiling, a clock above every chip's fastest asks for
    // the fastest.
    if (atMost && clockHz > MAX_CLOCK_HZ) {
        clockHz = MAX_CLOCK_HZ;
    }
    if (clockHz == 0 || clockHz > MAX_CLOCK_HZ || latencyMs > MAX_LATENCY_MS) {
        return STATUS_BAD_ARGUMENT;
    }
    const StatusCode status = Engine_GetDeviceType(handle, deviceType);
    if (status != STATUS_OK) {
        return status;
    }
    // The setting depends on the chip: a rate at or below the one asked may not exist.
    if (!Cmd_ChooseClock(Cmd_ClockChipOf(*deviceType), clockHz, atMost, clock)) {
        return STATUS_BAD_ARGUMENT;
    }
    return STATUS_OK;
}

StatusCode Engine_StartChannel(DeviceHandle handle, uint32_t deviceType, uint32_t latencyMs,
                               const CmdClock &clock) {
    // Strictly in this order; the first failing step ends the sequence and nothing done before
    // it is undone.
    StatusCode status = Drv_ResetDevice(handle);
    if (status == STATUS_OK) {
        status = Drv_Purge(handle);
    }
    if (status == STATUS_OK) {
        status = Drv_SetUSBParameters(handle, USB_TRANSFER_SIZE, USB_TRANSFER_SIZE);
    }
    if (status == STATUS_OK) {
        status = Drv_SetChars(handle, 0, 0, 0, 0);  // no event or error character
    }
    if (status == STATUS_OK) {
        status = Drv_SetTimeouts(handle, DRIVER_TIMEOUT_MS, DRIVER_TIMEOUT_MS);
    }
    if (status == STATUS_OK) {
        status = Drv_SetLatencyTimer(handle, static_cast<uint8_t>(latencyMs));
    }
    if (status == STATUS_OK) {
        status = Drv_ResetBitMode(handle);
    }
    if (status == STATUS_OK) {
        status = Drv_EnableEngine(handle);
    }
    // With loopback on, data in comes from the chip itself until the clock is set.
    if (status == STATUS_OK) {
        status = Engine_SetLoopback(handle, 1);
    }
    if (status == STATUS_OK) {
        status = Engine_Synchronize(handle);
    }
    if (status == STATUS_OK) {
        Library_Sleep(SETTLE_AFTER_SYNC_MS);
        status = Engine_ProgramClock(handle, deviceType, clock);
    }
    if (status == STATUS_OK) {
        Library_Sleep(SETTLE_AFTER_CLOCK_MS);
        status = Engine_SetLoopback(handle, 0);
    }
    if (status == STATUS_OK) {
        status = Engine_DrainInput(handle);
    }
    return status;
}

StatusCode Engine_GetDeviceType(DeviceHandle handle, uint32_t *deviceType) {
    // The driver fills them all; only the type is wanted.
    uint32_t id = 0;
    char serialNumber[UB_DEVICE_INFO_TEXT_SIZE];
    char description[UB_DEVICE_INFO_TEXT_SIZE];
    return Drv_GetDeviceInfo(handle, deviceType, &id, serialNumber, description);
}

StatusCode Engine_SetLoopback(DeviceHandle handle, uint8_t enable) {
    const uint8_t command[] = {enable != 0 ? CMD_LOOPBACK_ON : CMD_LOOPBACK_OFF};
    return Infra_SendCommand(handle, command, sizeof command);
}

StatusCode Engine_Synchronize(DeviceHandle handle) {
    StatusCode status = Engine_DrainInput(handle);
    if (status != STATUS_OK) {
        return status;
    }
    // No drain between the probes: late answers to surplus first probes do not match the second
    // probe and are skipped; the caller's final drain discards the rest.
    const struct {
        uint8_t resendEachPoll;
        uint8_t probe;
    } probes[] = {{1, SYNC_PROBE_FIRST}, {0, SYNC_PROBE_SECOND}};
    for (const auto &probe : probes) {
        uint8_t echoed = 0;
        status = Engine_EchoBadCommand(handle, probe.resendEachPoll, probe.probe, &echoed);
        if (status != STATUS_OK) {
            return status;
        }
        if (echoed != 1) {
            return STATUS_NOT_SYNCHRONISED;
        }
    }
    return STATUS_OK;
}

StatusCode Engine_EchoBadCommand(DeviceHandle handle, uint8_t resendEachPoll, uint8_t badCommand,
                                 uint8_t *echoed) {
    ScratchBuffer scratch = NewScratch();
    if (!scratch) {
        return STATUS_NO_MEMORY;
    }
    *echoed = 0;
    // Set while the byte just scanned was the bad-command answer's first byte; it carries over
    // from one read to the next, as the answer may be split between them.
    bool afterBadCommandMarker = false;
    uint32_t polls = 0;
    const uint8_t probe[] = {badCommand};
    if (resendEachPoll == 0) {
        StatusCode status = Infra_SendCommand(handle, probe, sizeof probe);
        if (status != STATUS_OK) {
            return status;
        }
    }
    for (;;) {
        if (resendEachPoll != 0) {
            StatusCode status = Infra_SendCommand(handle, probe, sizeof probe);
            if (status != STATUS_OK) {
                return status;
            }
        }
        uint32_t queued = 0;
        StatusCode status = Drv_GetQueueStatus(handle, &queued);
        if (status != STATUS_OK) {
            return status;
        }
        Library_Sleep(ECHO_POLL_SLEEP_MS);
        if (queued > 0) {
            // More than a scratch buffer at once: this is not a chip answering probes.
            if (queued > SCRATCH_SIZE) {
                return STATUS_NO_MEMORY;
            }
            uint32_t got = 0;
            status = Drv_Read(handle, queued, scratch.get(), &got);
            if (status != STATUS_OK) {
                return status;
            }
            const uint32_t scanned = std::min(got, queued);
            for (uint32_t i = 0; i < scanned && *echoed == 0; ++i) {
                const uint8_t byte = scratch[i];
                if (byte == RESP_BAD_COMMAND) {
                    afterBadCommandMarker = true;
                    continue;
                }
                if (afterBadCommandMarker && byte == badCommand) {
                    *echoed = 1;
                }
                afterBadCommandMarker = false;
            }
        }
        if (++polls > ECHO_POLL_LIMIT) {
            return STATUS_NOT_SYNCHRONISED;
        }
        if (*echoed == 1) {
            return STATUS_OK;
        }
    }
}

StatusCode Engine_ProgramClock(DeviceHandle handle, uint32_t deviceType, const CmdClock &clock) {
    // The dual full-speed chip has a fixed master clock and no divide-by-5 command.
    if (Cmd_ClockChipOf(deviceType).hasDivideBy5) {
        const uint8_t stage[] = {clock.divideBy5 ? CMD_CLOCK_DIV5_ON : CMD_CLOCK_DIV5_OFF};
        StatusCode status = Infra_SendCommand(handle, stage, sizeof stage);
        if (status != STATUS_OK) {
            return status;
        }
    }
    const std::array<uint8_t, 2> divisor = Cmd_EncodeClockDivisor(clock.divisor);
    const uint8_t command[] = {CMD_SET_CLOCK_DIVISOR, divisor[0], divisor[1]};
    return Infra_SendCommand(handle, command, sizeof command);
}

StatusCode Engine_DrainInput(DeviceHandle handle) {
    ScratchBuffer scratch = NewScratch();
    if (!scratch) {
        return STATUS_NO_MEMORY;
    }
    // Counted once: bytes arriving meanwhile stay queued.
    uint32_t queued = 0;
    StatusCode status = Drv_GetQueueStatus(handle, &queued);
    if (status != STATUS_OK) {
        return status;
    }
    while (queued > 0) {
        uint32_t got = 0;
        status = Drv_Read(handle, std::min(queued, SCRATCH_SIZE), scratch.get(), &got);
        if (status != STATUS_OK) {
            return status;
        }
        // A read that times out empty means the rest is gone; waiting on would never end.
        if (got == 0) {
            break;
        }
        queued -= std::min(got, queued);
    }
    return STATUS_OK;
}

void Engine_ChannelLoseStep(ChannelEntry *entry, bool commandUnfinished) {
    if (entry->step == ChannelStep::NotInitialised) {
        return;
    }
    if (commandUnfinished) {
        entry->step = ChannelStep::CommandUnfinished;
    } else if (entry->step == ChannelStep::InStep) {
        entry->step = ChannelStep::AnswersAstray;
    }
}

namespace {

uint64_t NowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Driver calls one transfer may take: the first, and one more for each driver timeout that the
// bus time still owed at `endUs` spans. A driver call comes back short only when its timeout
// ran out, so a call that takes that many has waited for the bus and a timeout beyond it.
uint32_t DriverCallsFor(uint64_t endUs) {
    const uint64_t now = NowUs();
    const uint64_t owed = endUs > now ? endUs - now : 0;
    const uint64_t timeoutUs = static_cast<uint64_t>(DRIVER_TIMEOUT_MS) * 1000;
    return static_cast<uint32_t>(1 + (owed + timeoutUs - 1) / timeoutUs);
}

}  // namespace

uint64_t Engine_BusTimeUs(const ChannelEntry *entry, uint64_t bits) {
    if (entry->clockBaseHz == 0) {
        return 0;
    }
    const uint64_t divisor = static_cast<uint64_t>(entry->clockDivisor) + 1;
    return (bits * divisor * 1000000 + entry->clockBaseHz - 1) / entry->clockBaseHz;
}

StatusCode Engine_ChannelWrite(ChannelEntry *entry, const uint8_t *bytes, uint32_t length,
                               bool continuesCommand, uint32_t *taken, uint64_t busUs) {
    const DeviceHandle handle = entry->handle;
    entry->busyUntilUs = std::max(entry->busyUntilUs, NowUs()) + busUs;
    const uint32_t calls = DriverCallsFor(entry->busyUntilUs);
    uint32_t count = 0;
    StatusCode status = Infra_Write(handle, bytes, length, &count);
    for (uint32_t call = 1; status == STATUS_OUT_OF_STEP && call < calls && count < length;
         ++call) {
        uint32_t more = 0;
        status = Infra_Write(handle, bytes + count, length - count, &more);
        count += more;
    }
    if (taken != nullptr) {
        *taken = count;
    }
    if (status != STATUS_OK) {
        Engine_ChannelLoseStep(entry, (count > 0 && count < length) || continuesCommand);
    }
    return status;
}

StatusCode Engine_ChannelRead(ChannelEntry *entry, uint8_t *buffer, uint32_t length,
                              uint32_t *got) {
    const DeviceHandle handle = entry->handle;
    const uint32_t calls = DriverCallsFor(entry->busyUntilUs);
    *got = 0;
    StatusCode status = STATUS_OK;
    for (uint32_t call = 0; status == STATUS_OK && call < calls && *got < length; ++call) {
        uint32_t more = 0;
        status = Drv_Read(handle, length - *got, buffer + *got, &more);
        *got += more;
    }
    if (status == STATUS_OK && *got != length) {
        status = STATUS_OUT_OF_STEP;
    }
    if (status != STATUS_OK) {
        Engine_ChannelLoseStep(entry, false);
    }
    return status;
}

StatusCode GPIO_Write(DeviceHandle handle, uint8_t direction, uint8_t value) {
    const Required required[] = {
        REQUIRED(handle),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("GPIO_Write"), required);
        refused != STATUS_OK) {
        return refused;
    }
    // Held, so the command does not land inside another thread's transfer on this channel.
    return Registry_WithChannel(handle, ChannelNeed::InStep, [&](ChannelEntry *entry) {
        if (!Engine_HasHighPins(entry->deviceType)) {
            return STATUS_NO_HIGH_PINS;
        }
        // The chip takes the levels before the directions.
        const uint8_t command[] = {CMD_SET_HIGH_PINS, value, direction};
        return Engine_ChannelWrite(entry, command, sizeof command, false, nullptr);
    });
}

StatusCode GPIO_Read(DeviceHandle handle, uint8_t *value) {
    const Required required[] = {
        REQUIRED(handle),
        REQUIRED(value),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("GPIO_Read"), required);
        refused != STATUS_OK) {
        return refused;
    }
    return Registry_WithChannel(handle, ChannelNeed::InStep, [&](ChannelEntry *entry) {
        if (!Engine_HasHighPins(entry->deviceType)) {
            return STATUS_NO_HIGH_PINS;
        }
        // Flush at once so the sample does not wait for the latency timer.
        const uint8_t command[] = {CMD_GET_HIGH_PINS, CMD_FLUSH_TO_HOST};
        StatusCode status = Engine_ChannelWrite(entry, command, sizeof command, false, nullptr);
        if (status != STATUS_OK) {
            return status;
        }
        uint8_t levels = 0;
        uint32_t got = 0;
        status = Engine_ChannelRead(entry, &levels, 1, &got);
        // Nothing arrived within the read timeout: store 0 rather than a byte that was never
        // received.
        if (status == STATUS_OUT_OF_STEP) {
            *value = 0;
        } else if (status == STATUS_OK) {
            *value = levels;
        }
        return status;
    });
}
