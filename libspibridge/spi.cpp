// SPI protocol layer: the classic SPI calls on an open channel, its set-up and its close. Every
// one holds the channel from its first step to its last (Registry_WithChannel), so the commands
// of two threads never interleave on one channel.
#include "spi.h"

#include <cstddef>

#include "channel_io.h"
#include "commands.h"
#include "engine.h"
#include "infra.h"
#include "state.h"

StatusCode Spi_SendLowPins(ChannelEntry *entry, uint16_t pins) {
    const uint8_t command[] = {CMD_SET_LOW_PINS, Spi_ValueByte(pins), Spi_DirectionByte(pins)};
    return Channel_Write(entry, command, sizeof command, false, nullptr);
}

namespace {

// The chip select waits this long before every release, so the device sees the last clock
// edge settle before the frame ends.
constexpr uint32_t CS_RELEASE_WAIT_MS = 2;

// Modes 2 and 3 idle the clock high, modes 0 and 1 low.
bool ClockIdlesHigh(uint32_t options) {
    return (options & CFG_MODE_MASK) >= 2;
}

// Sets chip select of a held channel to its asserted or released level. A release waits first,
// whatever the line's level.
StatusCode SetCs(ChannelEntry *entry, bool asserted) {
    if (!asserted) {
        Library_Sleep(CS_RELEASE_WAIT_MS);
    }
    const SpiChannelConfig &stored = entry->config;
    Channel_StorePins(entry, Spi_CsPins(stored.pinState, stored.options, asserted));
    return Spi_SendLowPins(entry, stored.pinState);
}

// What sets the three transfers apart; everything else is one frame (ClassicFrame, below).
struct TransferShape {
    const char *operation;    // the exported name, for the null-argument report
    ShiftFamily bytesFamily;  // the clocking command in byte mode
    ShiftFamily bitsFamily;   // and in bit mode
    // A byte-mode read asks for its answer at once instead of at the latency timer. In bit
    // mode an input-only chunk's third byte is that request; a duplex chunk's is the data.
    bool flushByteRead;
    // The byte-mode count is set to 0 before the clocking starts; otherwise it is first
    // written with the driver's figure for the first piece (or 0 for a size of 0). Bit mode
    // always counts up from 0.
    bool countFromZero;
};

constexpr TransferShape READ_SHAPE = {"SPI_Read", SHIFT_BYTES_IN, SHIFT_BITS_IN, true, false};
constexpr TransferShape WRITE_SHAPE = {"SPI_Write", SHIFT_BYTES_OUT, SHIFT_BITS_OUT, false, false};
constexpr TransferShape READ_WRITE_SHAPE = {"SPI_ReadWrite", SHIFT_BYTES_OUT_IN, SHIFT_BITS_OUT_IN,
                                            false, true};

// The data of one transfer: in is null for a write, out for a read.
struct TransferData {
    uint8_t *in;
    const uint8_t *out;
    uint32_t size;
    uint32_t *count;
};

// Size of the next piece of a transfer: one command carries at most `limit`.
uint32_t NextChunk(uint32_t remaining, uint32_t limit) {
    return remaining < limit ? remaining : limit;
}

// Bit mode: chunks of at most 8 bits, chunk k from and into byte k, each its own command, with
// a one-byte answer for an input chunk. The count is the bits of the chunks completed.
StatusCode ClockBits(const TransferShape &shape, ChannelEntry *entry, const TransferData &data) {
    *data.count = 0;
    while (*data.count < data.size) {
        const uint32_t chunk = NextChunk(data.size - *data.count, Cmd_ShiftLimit(shape.bitsFamily));
        const uint32_t k = *data.count / 8;
        const CmdShift shift = Cmd_Shift(shape.bitsFamily, entry->config.options, chunk);
        const uint8_t command[] = {shift.header[0], shift.header[1],
                                   data.out != nullptr ? data.out[k] : CMD_FLUSH_TO_HOST};
        StatusCode status = Channel_Write(entry, command, sizeof command, false, nullptr,
                                          Channel_BusTimeUs(entry, shift.periods));
        if (status != STATUS_OK) {
            return status;
        }
        if (data.in != nullptr) {
            uint8_t received = 0;
            uint32_t got = 0;
            status = Channel_Read(entry, &received, 1, &got);
            if (status != STATUS_OK) {
                return status;
            }
            data.in[k] = received;
        }
        *data.count += chunk;
    }
    return STATUS_OK;
}

// Byte mode: one command and one data write and/or read per piece of at most 65536 bytes, the
// count kept up to date after each piece. The count is the driver's figure: bytes read when
// the transfer reads, bytes written otherwise; a piece that falls short still counts what came
// of it, a driver failure within a piece nothing of it.
StatusCode ClockBytes(const TransferShape &shape, ChannelEntry *entry, const TransferData &data) {
    if (shape.countFromZero || data.size == 0) {
        *data.count = 0;
    }
    uint32_t done = 0;
    while (done < data.size) {
        const uint32_t chunk = NextChunk(data.size - done, Cmd_ShiftLimit(shape.bytesFamily));
        const CmdShift shift = Cmd_Shift(shape.bytesFamily, entry->config.options, chunk);
        const uint8_t command[4] = {shift.header[0], shift.header[1], shift.header[2],
                                    CMD_FLUSH_TO_HOST};
        // The piece's clocking starts with its command, or with its data where it sends some.
        const uint64_t busUs = Channel_BusTimeUs(entry, shift.periods);
        StatusCode status =
            Channel_Write(entry, command, shift.headerSize + (shape.flushByteRead ? 1 : 0), false,
                          nullptr, data.out != nullptr ? 0 : busUs);
        if (status != STATUS_OK) {
            return status;
        }
        uint32_t moved = 0;
        if (data.out != nullptr) {
            status = Channel_Write(entry, data.out + done, chunk, true, &moved, busUs);
            if (status == STATUS_OUT_OF_STEP && data.in == nullptr) {
                *data.count = done + moved;
            }
            if (status != STATUS_OK) {
                return status;
            }
        }
        if (data.in != nullptr) {
            status = Channel_Read(entry, data.in + done, chunk, &moved);
            if (status == STATUS_OUT_OF_STEP) {
                *data.count = done + moved;
            }
            if (status != STATUS_OK) {
                return status;
            }
        }
        done += moved;
        *data.count = done;
    }
    return STATUS_OK;
}

// The one frame of every transfer: check the arguments in order, hold the channel, assert chip
// select if asked, clock the data in bytes or bits, release if asked. The first failing step
// ends it with its status; chip select then stays as it was left.
StatusCode ClassicFrame(const TransferShape &shape, DeviceHandle handle, const TransferData &data,
                        uint32_t transferOptions) {
    const Required required[] = {
        REQUIRED(handle),
        REQUIRED(data.in != nullptr || (shape.bytesFamily & SHIFT_DATA_IN) == 0),
        REQUIRED(data.out != nullptr || (shape.bytesFamily & SHIFT_DATA_OUT) == 0),
        REQUIRED(data.count),
    };
    if (const StatusCode refused = Infra_Arguments(CALL(shape.operation), required);
        refused != STATUS_OK) {
        return refused;
    }
    return Registry_WithChannel(handle, ChannelNeed::InStep, [&](ChannelEntry *entry) {
        if ((transferOptions & XFER_CS_ASSERT) != 0) {
            const StatusCode status = SetCs(entry, true);
            if (status != STATUS_OK) {
                return status;
            }
        }
        const StatusCode status = (transferOptions & XFER_BITS) != 0
                                      ? ClockBits(shape, entry, data)
                                      : ClockBytes(shape, entry, data);
        if (status != STATUS_OK || (transferOptions & XFER_CS_RELEASE) == 0) {
            return status;
        }
        return SetCs(entry, false);
    });
}

}  // namespace

extern "C" SPIBRIDGE_API StatusCode SPI_InitChannel(DeviceHandle handle, SpiChannelConfig *config) {
    const Required required[] = {
        REQUIRED(config),
        REQUIRED(handle),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("SPI_InitChannel"), required);
        refused != STATUS_OK) {
        return refused;
    }
    // Refused before the caller's record is touched, like any other bad argument.
    if (!Spi_CsLineExists(config->options)) {
        return STATUS_BAD_ARGUMENT;
    }
    return Registry_WithChannel(handle, ChannelNeed::Registered, [&](ChannelEntry *entry) {
        uint32_t pinWord = config->pinWord;
        pinWord |= PIN_CLOCK | PIN_DATA_OUT;
        pinWord &= ~static_cast<uint32_t>(PIN_DATA_IN);
        pinWord |= Spi_CsMask(config->options);
        // The clock starts at its idle level; the chip-select level is the caller's.
        if (ClockIdlesHigh(config->options)) {
            pinWord |= static_cast<uint32_t>(PIN_CLOCK) << 8;
        } else {
            pinWord &= ~(static_cast<uint32_t>(PIN_CLOCK) << 8);
        }
        config->pinWord = pinWord;
        config->pinState = static_cast<uint16_t>(pinWord & 0xFFFF);

        CmdClock clock{};
        uint32_t deviceType = 0;
        StatusCode status =
            Engine_PrepareChannel(handle, config->clockHz, config->latencyMs,
                                  (config->options & CFG_CLOCK_AT_MOST) != 0, &clock, &deviceType);
        if (status != STATUS_OK) {
            return status;
        }
        // From the reset on, the channel is up only once all of it went well.
        Channel_Reset(entry);
        status = Engine_StartChannel(handle, deviceType, config->latencyMs, clock);
        if (status != STATUS_OK) {
            return status;
        }
        status = Spi_SendLowPins(entry, config->pinState);
        if (status != STATUS_OK) {
            return status;
        }
        // The chip was reset and what was on its way dropped: the streams start afresh.
        Channel_Initialised(entry, *config, clock.baseHz, clock.divisor, deviceType);
        return STATUS_OK;
    });
}

extern "C" SPIBRIDGE_API StatusCode SPI_GetClock(DeviceHandle handle, uint32_t *clockHz,
                                                 uint32_t *divisor) {
    const Required required[] = {
        REQUIRED(handle),
        REQUIRED(clockHz),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("SPI_GetClock"), required);
        refused != STATUS_OK) {
        return refused;
    }
    return Registry_WithChannel(handle, ChannelNeed::InStep, [&](ChannelEntry *entry) {
        const CmdClock clock{false, entry->clockBaseHz, entry->clockDivisor};
        *clockHz = Cmd_ClockRate(clock);
        if (divisor != nullptr) {
            *divisor = clock.divisor;
        }
        return STATUS_OK;
    });
}

extern "C" SPIBRIDGE_API StatusCode SPI_CloseChannel(DeviceHandle handle) {
    const Required required[] = {
        REQUIRED(handle),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("SPI_CloseChannel"), required);
        refused != STATUS_OK) {
        return refused;
    }
    return Registry_WithChannel(handle, ChannelNeed::Registered, [&](ChannelEntry *entry) {
        // Only an initialised channel has a final state, and an engine to drive it with; after a
        // write cut short the chip would take the pin command as data of the unfinished one and
        // clock it out to the device. Otherwise the pins stay as they are.
        if (entry->step == ChannelStep::InStep || entry->step == ChannelStep::AnswersAstray) {
            const uint16_t finalPins =
                Spi_PinState(static_cast<uint8_t>(entry->config.pinWord >> 24),
                             static_cast<uint8_t>(entry->config.pinWord >> 16));
            const StatusCode status = Spi_SendLowPins(entry, finalPins);
            if (status != STATUS_OK) {
                return status;
            }
        }
        // A failed close keeps the entry, so a retry drives the final state and closes again.
        const StatusCode status = Drv_Close(handle);
        if (status != STATUS_OK) {
            return status;
        }
        // Operations waiting for the channel find it gone when this one lets go.
        Registry_Remove(handle);
        return STATUS_OK;
    });
}

extern "C" SPIBRIDGE_API StatusCode SPI_ChangeCS(DeviceHandle handle, uint32_t configOptions) {
    const Required required[] = {
        REQUIRED(handle),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("SPI_ChangeCS"), required);
        refused != STATUS_OK) {
        return refused;
    }
    if (!Spi_CsLineExists(configOptions)) {
        return STATUS_BAD_ARGUMENT;
    }
    return Registry_WithChannel(handle, ChannelNeed::InStep, [&](ChannelEntry *entry) {
        // The previous chip-select line stays an output at its level; the new line keeps the
        // level its value bit already holds.
        const uint16_t pins = entry->config.pinState;
        uint8_t value = Spi_ValueByte(pins);
        const uint8_t direction = Spi_DirectionByte(pins) | Spi_CsMask(configOptions);
        if (ClockIdlesHigh(configOptions)) {
            value |= PIN_CLOCK;
        } else {
            value &= static_cast<uint8_t>(~PIN_CLOCK);
        }
        Channel_StoreOptions(entry, configOptions, Spi_PinState(value, direction));
        return Spi_SendLowPins(entry, entry->config.pinState);
    });
}

extern "C" SPIBRIDGE_API StatusCode SPI_ToggleCS(DeviceHandle handle, uint8_t state) {
    const Required required[] = {
        REQUIRED(handle),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("SPI_ToggleCS"), required);
        refused != STATUS_OK) {
        return refused;
    }
    return Registry_WithChannel(handle, ChannelNeed::InStep,
                                [&](ChannelEntry *entry) { return SetCs(entry, state != 0); });
}

extern "C" SPIBRIDGE_API StatusCode SPI_IsBusy(DeviceHandle handle, uint8_t *state) {
    const Required required[] = {
        REQUIRED(handle),
        REQUIRED(state),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("SPI_IsBusy"), required);
        refused != STATUS_OK) {
        return refused;
    }
    return Registry_WithChannel(handle, ChannelNeed::InStep, [&](ChannelEntry *entry) {
        // The device may be addressed only while selected.
        StatusCode status = SetCs(entry, true);
        if (status != STATUS_OK) {
            return status;
        }
        const uint8_t command[] = {CMD_GET_LOW_PINS, CMD_FLUSH_TO_HOST};
        status = Channel_Write(entry, command, sizeof command, false, nullptr);
        if (status != STATUS_OK) {
            return status;
        }
        // No byte within the read timeout: the line's level is unknown, not low.
        uint8_t levels = 0;
        uint32_t got = 0;
        status = Channel_Read(entry, &levels, 1, &got);
        if (status != STATUS_OK) {
            return status;
        }
        status = SetCs(entry, false);
        if (status != STATUS_OK) {
            return status;
        }
        *state = (levels & PIN_DATA_IN) != 0 ? 1 : 0;
        return STATUS_OK;
    });
}

extern "C" SPIBRIDGE_API StatusCode SPI_Read(DeviceHandle handle, uint8_t *buffer,
                                             uint32_t sizeToTransfer, uint32_t *sizeTransferred,
                                             uint32_t transferOptions) {
    return ClassicFrame(READ_SHAPE, handle, {buffer, nullptr, sizeToTransfer, sizeTransferred},
                        transferOptions);
}

extern "C" SPIBRIDGE_API StatusCode SPI_Write(DeviceHandle handle, const uint8_t *buffer,
                                              uint32_t sizeToTransfer, uint32_t *sizeTransferred,
                                              uint32_t transferOptions) {
    return ClassicFrame(WRITE_SHAPE, handle, {nullptr, buffer, sizeToTransfer, sizeTransferred},
                        transferOptions);
}

extern "C" SPIBRIDGE_API StatusCode SPI_ReadWrite(DeviceHandle handle, uint8_t *inBuffer,
                                                  const uint8_t *outBuffer, uint32_t sizeToTransfer,
                                                  uint32_t *sizeTransferred,
                                                  uint32_t transferOptions) {
    return ClassicFrame(READ_WRITE_SHAPE, handle,
                        {inBuffer, outBuffer, sizeToTransfer, sizeTransferred}, transferOptions);
}
