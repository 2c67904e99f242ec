// Channel engine: bringing an opened channel into engine mode at a clock rate. Every step writes
// to the driver directly: until the engine is up the channel has no step to keep.
#include "engine.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "channel_io.h"
#include "chips.h"
#include "commands.h"
#include "infra.h"
#include "state.h"

namespace {

// Channel set-up values.
constexpr uint32_t MAX_LATENCY_MS = 255;
constexpr uint32_t USB_TRANSFER_SIZE = 65536;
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
    if (!Cmd_ChooseClock(Chip_Of(*deviceType), clockHz, atMost, clock)) {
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
    // A chip without the stage (a fixed master clock) has no command for it either.
    if (Chip_Of(deviceType).divideBy5) {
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
