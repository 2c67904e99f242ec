// The high GPIO byte: its raw levels and directions, on the chips that have one.
#include "channel_io.h"
#include "chips.h"
#include "commands.h"
#include "infra.h"
#include "state.h"

extern "C" SPIBRIDGE_API StatusCode GPIO_Write(DeviceHandle handle, uint8_t direction,
                                               uint8_t value) {
    const Required required[] = {
        REQUIRED(handle),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("GPIO_Write"), required);
        refused != STATUS_OK) {
        return refused;
    }
    // Held, so the command does not land inside another thread's transfer on this channel.
    return Registry_WithChannel(handle, ChannelNeed::InStep, [&](ChannelEntry *entry) {
        if (!Chip_Of(entry->deviceType).highLines != 0) {
            return STATUS_NO_HIGH_PINS;
        }
        // The chip takes the levels before the directions.
        const uint8_t command[] = {CMD_SET_HIGH_PINS, value, direction};
        return Channel_Write(entry, command, sizeof command, false, nullptr);
    });
}

extern "C" SPIBRIDGE_API StatusCode GPIO_Read(DeviceHandle handle, uint8_t *value) {
    const Required required[] = {
        REQUIRED(handle),
        REQUIRED(value),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("GPIO_Read"), required);
        refused != STATUS_OK) {
        return refused;
    }
    return Registry_WithChannel(handle, ChannelNeed::InStep, [&](ChannelEntry *entry) {
        if (!Chip_Of(entry->deviceType).highLines != 0) {
            return STATUS_NO_HIGH_PINS;
        }
        // Flush at once so the sample does not wait for the latency timer.
        const uint8_t command[] = {CMD_GET_HIGH_PINS, CMD_FLUSH_TO_HOST};
        StatusCode status = Channel_Write(entry, command, sizeof command, false, nullptr);
        if (status != STATUS_OK) {
            return status;
        }
        uint8_t levels = 0;
        uint32_t got = 0;
        status = Channel_Read(entry, &levels, 1, &got);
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
