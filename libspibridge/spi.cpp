// SPI protocol layer: the registry of open channels and the exported SPI operations. Exported
// channel numbers count from 0, the engine's from 1.
#include "spi.h"

#include <cstddef>
#include <new>

#include "commands.h"
#include "engine.h"
#include "infra.h"
#include "platform.h"

namespace {

// The first registered channel, or null. The layer's only state; one thread, no lock.
ChannelEntry *g_registry = nullptr;

// A failing status passes the status hook on its way out.
StatusCode Failed(StatusCode status) {
    Infra_CheckStatus(status);
    return status;
}

// Hands a status on, through the hook when it is a failure.
StatusCode Checked(StatusCode status) {
    return status == UB_OK ? status : Failed(status);
}

// Registry entries are found by a linear walk: there is one per open channel.
ChannelEntry *NewEntry(DeviceHandle handle) {
    ChannelEntry *entry = new (std::nothrow) ChannelEntry{};
    if (entry != nullptr) {
        entry->handle = handle;
        entry->next = nullptr;
    }
    return entry;
}

}  // namespace

StatusCode Registry_Add(DeviceHandle handle) {
    ChannelEntry *entry = NewEntry(handle);
    if (entry == nullptr) {
        return UB_INSUFFICIENT_RESOURCES;
    }
    if (g_registry == nullptr) {
        g_registry = entry;
        return UB_OK;
    }
    ChannelEntry *last = g_registry;
    while (last->next != nullptr) {
        last = last->next;
    }
    last->next = entry;
    return UB_OK;
}

StatusCode Registry_Remove(DeviceHandle handle) {
    ChannelEntry *previous = nullptr;
    for (ChannelEntry *entry = g_registry; entry != nullptr; entry = entry->next) {
        if (entry->handle == handle) {
            if (previous == nullptr) {
                g_registry = entry->next;
            } else {
                previous->next = entry->next;
            }
            delete entry;
            break;
        }
        previous = entry;
    }
    return UB_OK;
}

StatusCode Registry_Store(DeviceHandle handle, const SpiChannelConfig *config) {
    // Copy first: config may be one of the entries' own records.
    const SpiChannelConfig copy = *config;
    bool found = false;
    for (ChannelEntry *entry = g_registry; entry != nullptr; entry = entry->next) {
        if (entry->handle == handle) {
            entry->config = copy;
            found = true;
        }
    }
    return found ? UB_OK : UB_OTHER_ERROR;
}

StatusCode Registry_Find(DeviceHandle handle, SpiChannelConfig **config) {
    bool found = false;
    for (ChannelEntry *entry = g_registry; entry != nullptr; entry = entry->next) {
        if (entry->handle == handle) {
            *config = &entry->config;  // the last match wins
            found = true;
        }
    }
    return found ? UB_OK : UB_OTHER_ERROR;
}

void Registry_Clear() {
    while (g_registry != nullptr) {
        ChannelEntry *next = g_registry->next;
        delete g_registry;
        g_registry = next;
    }
}

extern "C" SPIBRIDGE_API StatusCode SPI_GetNumChannels(uint32_t *numChannels) {
    if (numChannels == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_GetNumChannels");
        return UB_INVALID_PARAMETER;
    }
    return Checked(Engine_CountChannels(numChannels));
}

extern "C" SPIBRIDGE_API StatusCode SPI_GetChannelInfo(uint32_t index, DeviceInfoNode *chanInfo) {
    if (chanInfo == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_GetChannelInfo");
        return UB_INVALID_PARAMETER;
    }
    // Unsigned: the largest index wraps to 0, which names no engine channel.
    return Checked(Engine_GetChannelInfo(index + 1u, chanInfo));
}

extern "C" SPIBRIDGE_API StatusCode SPI_OpenChannel(uint32_t index, DeviceHandle *handle) {
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_OpenChannel");
        return UB_INVALID_PARAMETER;
    }
    StatusCode status = Engine_OpenChannel(index + 1u, handle);
    if (status != UB_OK) {
        return Failed(status);
    }
    // Without an entry the device stays open but every later SPI operation on it fails.
    return Checked(Registry_Add(*handle));
}

namespace {

// Low GPIO byte lines: 0 clock, 1 data out, 2 data in; chip-select line n is line 3 + n.
constexpr uint8_t PIN_CLOCK = 0x01;
constexpr uint8_t PIN_DATA_OUT = 0x02;
constexpr uint8_t PIN_DATA_IN = 0x04;
constexpr uint8_t PIN_FIRST_CS = 0x08;
constexpr uint32_t CS_LINE_COUNT = 5;

// The chip select waits this long before every release, so the device sees the last clock
// edge settle before the frame ends.
constexpr uint32_t CS_RELEASE_WAIT_MS = 2;

uint32_t CsLine(uint32_t options) {
    return (options & CFG_CS_LINE_MASK) >> 2;
}

// Lines 5 to 7 do not exist: 0x08 << 5 is 0x100, past the low byte and, in a pin word, onto
// the clock's level bit.
bool CsLineExists(uint32_t options) {
    return CsLine(options) < CS_LINE_COUNT;
}

uint8_t CsMask(uint32_t options) {
    return CsLineExists(options) ? static_cast<uint8_t>(PIN_FIRST_CS << CsLine(options)) : 0;
}

// Modes 2 and 3 idle the clock high, modes 0 and 1 low.
bool ClockIdlesHigh(uint32_t options) {
    return (options & CFG_MODE_MASK) >= 2;
}

uint8_t ValueByte(uint16_t pinState) {
    return static_cast<uint8_t>(pinState >> 8);
}
uint8_t DirectionByte(uint16_t pinState) {
    return static_cast<uint8_t>(pinState & 0xFF);
}
uint16_t PinState(uint8_t value, uint8_t direction) {
    return static_cast<uint16_t>((value << 8) | direction);
}

// One command, one driver write; the count the driver reports is not needed.
StatusCode SendCommand(DeviceHandle handle, const uint8_t *bytes, uint32_t length) {
    uint32_t bytesWritten = 0;
    return Drv_Write(handle, length, bytes, &bytesWritten);
}

StatusCode SendLowPins(DeviceHandle handle, uint8_t value, uint8_t direction) {
    const uint8_t cmdBuffer[] = {CMD_SET_LOW_PINS, value, direction};
    return SendCommand(handle, cmdBuffer, sizeof cmdBuffer);
}

// The three-byte header of a byte-counted command, length = byteCount - 1, low byte first.
uint32_t ByteHeader(uint8_t *cmdBuffer, ShiftFamily family, uint32_t options, uint32_t byteCount) {
    const auto length = Cmd_EncodeByteLength(byteCount);
    cmdBuffer[0] = Cmd_ShiftOpcode(family, options);
    cmdBuffer[1] = length[0];
    cmdBuffer[2] = length[1];
    return 3;
}

// Size of the next piece of a transfer: one command carries at most `limit`.
uint32_t NextChunk(uint32_t remaining, uint32_t limit) {
    return remaining < limit ? remaining : limit;
}

// Ends a transfer that went through: release chip select when asked to.
StatusCode FinishTransfer(DeviceHandle handle, uint32_t transferOptions) {
    if ((transferOptions & XFER_CS_RELEASE) != 0) {
        return SPI_ToggleCS(handle, 0);
    }
    return UB_OK;
}

}  // namespace

extern "C" SPIBRIDGE_API StatusCode SPI_InitChannel(DeviceHandle handle, SpiChannelConfig *config) {
    if (config == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_InitChannel");
        return UB_INVALID_PARAMETER;
    }
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_InitChannel");
        return UB_INVALID_PARAMETER;
    }
    // Refused before the caller's record is touched, like any other bad argument.
    if (!CsLineExists(config->options)) {
        return Failed(UB_INVALID_PARAMETER);
    }

    uint32_t pinWord = config->pinWord;
    pinWord |= PIN_CLOCK | PIN_DATA_OUT;
    pinWord &= ~static_cast<uint32_t>(PIN_DATA_IN);
    pinWord |= CsMask(config->options);
    // The clock starts at its idle level; the chip-select level is the caller's.
    if (ClockIdlesHigh(config->options)) {
        pinWord |= static_cast<uint32_t>(PIN_CLOCK) << 8;
    } else {
        pinWord &= ~(static_cast<uint32_t>(PIN_CLOCK) << 8);
    }
    config->pinWord = pinWord;
    config->pinState = static_cast<uint16_t>(pinWord & 0xFFFF);

    StatusCode status = Engine_InitChannel(handle, config->clockHz, config->latencyMs);
    if (status != UB_OK) {
        return Failed(status);
    }
    status = SendLowPins(handle, ValueByte(config->pinState), DirectionByte(config->pinState));
    if (status != UB_OK) {
        return Failed(status);
    }
    status = Registry_Store(handle, config);
    if (status != UB_OK) {
        return Failed(status);
    }
    return UB_OK;
}

extern "C" SPIBRIDGE_API StatusCode SPI_CloseChannel(DeviceHandle handle) {
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_CloseChannel");
        return UB_INVALID_PARAMETER;
    }
    SpiChannelConfig *stored = nullptr;
    StatusCode status = Registry_Find(handle, &stored);
    if (status != UB_OK) {
        return Failed(status);
    }
    const uint8_t finalValue = static_cast<uint8_t>(stored->pinWord >> 24);
    const uint8_t finalDirection = static_cast<uint8_t>(stored->pinWord >> 16);
    status = SendLowPins(handle, finalValue, finalDirection);
    if (status != UB_OK) {
        return Failed(status);
    }
    // A failed close keeps the entry, so a retry drives the final state and closes again.
    status = Drv_Close(handle);
    if (status != UB_OK) {
        return Failed(status);
    }
    return Registry_Remove(handle);
}

extern "C" SPIBRIDGE_API StatusCode SPI_ChangeCS(DeviceHandle handle, uint32_t configOptions) {
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_ChangeCS");
        return UB_INVALID_PARAMETER;
    }
    if (!CsLineExists(configOptions)) {
        return Failed(UB_INVALID_PARAMETER);
    }
    SpiChannelConfig *stored = nullptr;
    StatusCode status = Registry_Find(handle, &stored);
    if (status != UB_OK) {
        return Failed(status);
    }
    stored->options = configOptions;
    // The previous chip-select line stays an output at its level; the new line keeps the level
    // its value bit already holds.
    uint8_t value = ValueByte(stored->pinState);
    const uint8_t direction = DirectionByte(stored->pinState) | CsMask(configOptions);
    if (ClockIdlesHigh(configOptions)) {
        value |= PIN_CLOCK;
    } else {
        value &= static_cast<uint8_t>(~PIN_CLOCK);
    }
    stored->pinState = PinState(value, direction);
    status = SendLowPins(handle, value, direction);
    if (status != UB_OK) {
        return Failed(status);
    }
    status = Registry_Store(handle, stored);
    if (status != UB_OK) {
        return Failed(status);
    }
    return UB_OK;
}

extern "C" SPIBRIDGE_API StatusCode SPI_ToggleCS(DeviceHandle handle, uint8_t state) {
    const bool asserting = state != 0;
    if (!asserting) {
        Platform_SleepMs(CS_RELEASE_WAIT_MS);
    }
    SpiChannelConfig *stored = nullptr;
    StatusCode status = Registry_Find(handle, &stored);
    if (status != UB_OK) {
        return Failed(status);
    }
    const uint8_t mask = CsMask(stored->options);
    const uint8_t direction = DirectionByte(stored->pinState) | mask;
    const bool activeLow = (stored->options & CFG_CS_ACTIVE_LOW) != 0;
    const bool driveHigh = asserting != activeLow;
    uint8_t value = ValueByte(stored->pinState);
    if (driveHigh) {
        value |= mask;
    } else {
        value &= static_cast<uint8_t>(~mask);
    }
    stored->pinState = PinState(value, direction);
    status = SendLowPins(handle, value, direction);
    if (status != UB_OK) {
        return Failed(status);
    }
    return UB_OK;
}

extern "C" SPIBRIDGE_API StatusCode SPI_IsBusy(DeviceHandle handle, uint8_t *state) {
    if (state == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_IsBusy");
        return UB_INVALID_PARAMETER;
    }
    // The device may be addressed only while selected; a failed select still lets the sample
    // be taken.
    (void)SPI_ToggleCS(handle, 1);
    const uint8_t cmdBuffer[] = {CMD_GET_LOW_PINS, CMD_FLUSH_TO_HOST};
    StatusCode status = SendCommand(handle, cmdBuffer, sizeof cmdBuffer);
    if (status != UB_OK) {
        return Failed(status);
    }
    uint8_t levels = 0;
    uint32_t bytesRead = 0;
    status = Drv_Read(handle, 1, &levels, &bytesRead);
    if (status != UB_OK) {
        return Failed(status);
    }
    // No byte within the read timeout: the line's level is unknown, not low.
    if (bytesRead == 0) {
        return Failed(UB_IO_ERROR);
    }
    *state = (levels & PIN_DATA_IN) != 0 ? 1 : 0;
    (void)SPI_ToggleCS(handle, 0);
    return UB_OK;
}

StatusCode SPI_ClockOutBits(DeviceHandle handle, uint8_t data, uint8_t bitCount) {
    SpiChannelConfig *stored = nullptr;
    StatusCode status = Registry_Find(handle, &stored);
    if (status != UB_OK) {
        return Failed(status);
    }
    const uint8_t cmdBuffer[] = {Cmd_ShiftOpcode(SHIFT_BITS_OUT, stored->options),
                                 Cmd_EncodeBitLength(bitCount), data};
    status = SendCommand(handle, cmdBuffer, sizeof cmdBuffer);
    if (status != UB_OK) {
        return Failed(status);
    }
    return UB_OK;
}

StatusCode SPI_ClockInBits(DeviceHandle handle, uint8_t *data, uint8_t bitCount,
                           uint32_t *bytesRead) {
    SpiChannelConfig *stored = nullptr;
    StatusCode status = Registry_Find(handle, &stored);
    if (status != UB_OK) {
        return Failed(status);
    }
    const uint8_t cmdBuffer[] = {Cmd_ShiftOpcode(SHIFT_BITS_IN, stored->options),
                                 Cmd_EncodeBitLength(bitCount), CMD_FLUSH_TO_HOST};
    status = SendCommand(handle, cmdBuffer, sizeof cmdBuffer);
    if (status != UB_OK) {
        return Failed(status);
    }
    uint8_t received = 0;
    *bytesRead = 0;
    status = Drv_Read(handle, 1, &received, bytesRead);
    if (status != UB_OK) {
        return Failed(status);
    }
    if (*bytesRead != 0) {
        *data = received;
    }
    return UB_OK;
}

extern "C" SPIBRIDGE_API StatusCode SPI_Read(DeviceHandle handle, uint8_t *buffer,
                                             uint32_t sizeToTransfer, uint32_t *sizeTransferred,
                                             uint32_t transferOptions) {
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_Read");
        return UB_INVALID_PARAMETER;
    }
    if (buffer == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_Read");
        return UB_INVALID_PARAMETER;
    }
    if (sizeTransferred == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_Read");
        return UB_INVALID_PARAMETER;
    }
    StatusCode status = UB_OK;
    if ((transferOptions & XFER_CS_ASSERT) != 0) {
        status = SPI_ToggleCS(handle, 1);
        if (status != UB_OK) {
            return Failed(status);
        }
    }

    if ((transferOptions & XFER_BITS) != 0) {
        *sizeTransferred = 0;
        while (*sizeTransferred < sizeToTransfer) {
            const uint32_t chunk = NextChunk(sizeToTransfer - *sizeTransferred, CMD_MAX_BIT_LENGTH);
            uint32_t bytesRead = 0;
            status = SPI_ClockInBits(handle, &buffer[*sizeTransferred / 8],
                                     static_cast<uint8_t>(chunk), &bytesRead);
            if (status != UB_OK) {
                return Failed(status);
            }
            // No answer within the read timeout: those bits were never received, and what
            // follows would no longer line up with the buffer.
            if (bytesRead == 0) {
                break;
            }
            *sizeTransferred += chunk;
        }
        return FinishTransfer(handle, transferOptions);
    }

    SpiChannelConfig *stored = nullptr;
    status = Registry_Find(handle, &stored);
    if (status != UB_OK) {
        return Failed(status);
    }
    // Transfers longer than one command can carry go as successive commands, the count kept
    // up to date after each; a short answer ends the transfer, since what follows would no
    // longer line up with the buffer.
    if (sizeToTransfer == 0) {
        *sizeTransferred = 0;
    }
    uint32_t received = 0;
    while (received < sizeToTransfer) {
        const uint32_t chunk = NextChunk(sizeToTransfer - received, CMD_MAX_BYTE_LENGTH);
        uint8_t cmdBuffer[4];
        uint32_t length = ByteHeader(cmdBuffer, SHIFT_BYTES_IN, stored->options, chunk);
        cmdBuffer[length++] = CMD_FLUSH_TO_HOST;
        status = SendCommand(handle, cmdBuffer, length);
        if (status != UB_OK) {
            return Failed(status);
        }
        uint32_t bytesRead = 0;
        status = Drv_Read(handle, chunk, buffer + received, &bytesRead);
        if (status != UB_OK) {
            return Failed(status);
        }
        received += bytesRead;
        *sizeTransferred = received;
        if (bytesRead < chunk) {
            break;
        }
    }
    return FinishTransfer(handle, transferOptions);
}

extern "C" SPIBRIDGE_API StatusCode SPI_Write(DeviceHandle handle, const uint8_t *buffer,
                                              uint32_t sizeToTransfer, uint32_t *sizeTransferred,
                                              uint32_t transferOptions) {
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_Write");
        return UB_INVALID_PARAMETER;
    }
    if (buffer == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_Write");
        return UB_INVALID_PARAMETER;
    }
    if (sizeTransferred == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_Write");
        return UB_INVALID_PARAMETER;
    }
    SpiChannelConfig *stored = nullptr;
    StatusCode status = Registry_Find(handle, &stored);
    if (status != UB_OK) {
        return Failed(status);
    }
    if ((transferOptions & XFER_CS_ASSERT) != 0) {
        status = SPI_ToggleCS(handle, 1);
        if (status != UB_OK) {
            return Failed(status);
        }
    }

    if ((transferOptions & XFER_BITS) != 0) {
        *sizeTransferred = 0;
        while (*sizeTransferred < sizeToTransfer) {
            const uint32_t chunk = NextChunk(sizeToTransfer - *sizeTransferred, CMD_MAX_BIT_LENGTH);
            status =
                SPI_ClockOutBits(handle, buffer[*sizeTransferred / 8], static_cast<uint8_t>(chunk));
            if (status != UB_OK) {
                return Failed(status);
            }
            *sizeTransferred += chunk;
        }
        return FinishTransfer(handle, transferOptions);
    }

    if (sizeToTransfer == 0) {
        *sizeTransferred = 0;
    }
    uint32_t sent = 0;
    while (sent < sizeToTransfer) {
        const uint32_t chunk = NextChunk(sizeToTransfer - sent, CMD_MAX_BYTE_LENGTH);
        uint8_t cmdBuffer[3];
        const uint32_t length = ByteHeader(cmdBuffer, SHIFT_BYTES_OUT, stored->options, chunk);
        status = SendCommand(handle, cmdBuffer, length);
        if (status != UB_OK) {
            return Failed(status);
        }
        uint32_t bytesWritten = 0;
        status = Drv_Write(handle, chunk, buffer + sent, &bytesWritten);
        if (status != UB_OK) {
            return Failed(status);
        }
        sent += bytesWritten;
        *sizeTransferred = sent;
        if (bytesWritten < chunk) {
            break;
        }
    }
    return FinishTransfer(handle, transferOptions);
}

extern "C" SPIBRIDGE_API StatusCode SPI_ReadWrite(DeviceHandle handle, uint8_t *inBuffer,
                                                  const uint8_t *outBuffer, uint32_t sizeToTransfer,
                                                  uint32_t *sizeTransferred,
                                                  uint32_t transferOptions) {
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_ReadWrite");
        return UB_INVALID_PARAMETER;
    }
    if (inBuffer == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_ReadWrite");
        return UB_INVALID_PARAMETER;
    }
    if (outBuffer == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_ReadWrite");
        return UB_INVALID_PARAMETER;
    }
    if (sizeTransferred == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_ReadWrite");
        return UB_INVALID_PARAMETER;
    }
    SpiChannelConfig *stored = nullptr;
    StatusCode status = Registry_Find(handle, &stored);
    if (status != UB_OK) {
        return Failed(status);
    }
    const uint32_t options = stored->options;
    if ((transferOptions & XFER_CS_ASSERT) != 0) {
        status = SPI_ToggleCS(handle, 1);
        if (status != UB_OK) {
            return Failed(status);
        }
    }
    *sizeTransferred = 0;

    if ((transferOptions & XFER_BITS) != 0) {
        while (*sizeTransferred < sizeToTransfer) {
            const uint32_t chunk = NextChunk(sizeToTransfer - *sizeTransferred, CMD_MAX_BIT_LENGTH);
            const uint32_t k = *sizeTransferred / 8;
            const uint8_t cmdBuffer[] = {Cmd_ShiftOpcode(SHIFT_BITS_OUT_IN, options),
                                         Cmd_EncodeBitLength(chunk), outBuffer[k]};
            status = SendCommand(handle, cmdBuffer, sizeof cmdBuffer);
            if (status != UB_OK) {
                return Failed(status);
            }
            uint32_t bytesRead = 0;
            status = Drv_Read(handle, 1, &inBuffer[k], &bytesRead);
            if (status != UB_OK) {
                return Failed(status);
            }
            if (bytesRead == 0) {
                break;  // as for a bit read: the chunk's bits never came
            }
            *sizeTransferred += chunk;
        }
        return FinishTransfer(handle, transferOptions);
    }

    uint32_t received = 0;
    while (received < sizeToTransfer) {
        const uint32_t chunk = NextChunk(sizeToTransfer - received, CMD_MAX_BYTE_LENGTH);
        uint8_t cmdBuffer[3];
        const uint32_t length = ByteHeader(cmdBuffer, SHIFT_BYTES_OUT_IN, options, chunk);
        status = SendCommand(handle, cmdBuffer, length);
        if (status != UB_OK) {
            return Failed(status);
        }
        uint32_t bytesWritten = 0;
        status = Drv_Write(handle, chunk, outBuffer + received, &bytesWritten);
        if (status != UB_OK) {
            return Failed(status);
        }
        uint32_t bytesRead = 0;
        status = Drv_Read(handle, chunk, inBuffer + received, &bytesRead);
        if (status != UB_OK) {
            return Failed(status);
        }
        received += bytesRead;
        *sizeTransferred = received;
        if (bytesRead < chunk) {
            break;
        }
    }
    return FinishTransfer(handle, transferOptions);
}
