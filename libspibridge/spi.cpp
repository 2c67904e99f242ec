// SPI protocol layer: the exported SPI operations. Exported channel numbers count from 0, the
// engine's from 1. Every operation on an open channel holds it from its first step to its last
// (ChannelHold), so the commands of two threads never interleave on one channel.
#include "spi.h"

#include <cstddef>

#include "commands.h"
#include "engine.h"
#include "infra.h"
#include "state.h"

extern "C" SPIBRIDGE_API StatusCode SPI_GetNumChannels(uint32_t *numChannels) {
    if (numChannels == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_GetNumChannels");
        return STATUS_BAD_ARGUMENT;
    }
    if (!Library_DriverLoaded()) {
        return Infra_Checked(STATUS_NO_DRIVER);
    }
    return Infra_Checked(Engine_CountChannels(numChannels));
}

extern "C" SPIBRIDGE_API StatusCode SPI_GetChannelInfo(uint32_t index, DeviceInfoNode *chanInfo) {
    if (chanInfo == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_GetChannelInfo");
        return STATUS_BAD_ARGUMENT;
    }
    if (!Library_DriverLoaded()) {
        return Infra_Checked(STATUS_NO_DRIVER);
    }
    // Unsigned: the largest index wraps to 0, which names no engine channel.
    return Infra_Checked(Engine_GetChannelInfo(index + 1u, chanInfo));
}

extern "C" SPIBRIDGE_API StatusCode SPI_OpenChannel(uint32_t index, DeviceHandle *handle) {
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_OpenChannel");
        return STATUS_BAD_ARGUMENT;
    }
    if (!Library_DriverLoaded()) {
        return Infra_Checked(STATUS_NO_DRIVER);
    }
    StatusCode status = Engine_OpenChannel(index + 1u, handle);
    if (status != STATUS_OK) {
        return Infra_Checked(status);
    }
    // Without an entry the device stays open but every later SPI operation on it fails.
    return Infra_Checked(Registry_Add(*handle));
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

StatusCode SendLowPins(ChannelEntry *entry, uint8_t value, uint8_t direction) {
    const uint8_t cmdBuffer[] = {CMD_SET_LOW_PINS, value, direction};
    return Engine_ChannelWrite(entry, cmdBuffer, sizeof cmdBuffer, false, nullptr);
}

// Asserts or releases chip select of a held channel. A release waits first, whatever the line's
// level.
StatusCode ToggleCs(ChannelEntry *entry, bool asserting) {
    if (!asserting) {
        Library_Sleep(CS_RELEASE_WAIT_MS);
    }
    SpiChannelConfig *stored = &entry->config;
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
    return Infra_Checked(SendLowPins(entry, value, direction));
}

// What sets the three transfers apart; everything else is one frame (Transfer, below).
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
        const uint32_t chunk = NextChunk(data.size - *data.count, CMD_MAX_BIT_LENGTH);
        const uint32_t k = *data.count / 8;
        const uint8_t cmdBuffer[] = {Cmd_ShiftOpcode(shape.bitsFamily, entry->config.options),
                                     Cmd_EncodeBitLength(chunk),
                                     data.out != nullptr ? data.out[k] : CMD_FLUSH_TO_HOST};
        StatusCode status = Engine_ChannelWrite(entry, cmdBuffer, sizeof cmdBuffer, false, nullptr,
                                                Engine_BusTimeUs(entry, chunk));
        if (status != STATUS_OK) {
            return status;
        }
        if (data.in != nullptr) {
            uint8_t received = 0;
            uint32_t got = 0;
            status = Engine_ChannelRead(entry, &received, 1, &got);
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
        const uint32_t chunk = NextChunk(data.size - done, CMD_MAX_BYTE_LENGTH);
        const auto length = Cmd_EncodeByteLength(chunk);
        uint8_t cmdBuffer[4] = {Cmd_ShiftOpcode(shape.bytesFamily, entry->config.options),
                                length[0], length[1], CMD_FLUSH_TO_HOST};
        // The piece's clocking starts with its command, or with its data where it sends some.
        const uint64_t busUs = Engine_BusTimeUs(entry, 8ull * chunk);
        StatusCode status = Engine_ChannelWrite(entry, cmdBuffer, shape.flushByteRead ? 4 : 3,
                                                false, nullptr, data.out != nullptr ? 0 : busUs);
        if (status != STATUS_OK) {
            return status;
        }
        uint32_t moved = 0;
        if (data.out != nullptr) {
            status = Engine_ChannelWrite(entry, data.out + done, chunk, true, &moved, busUs);
            if (status == STATUS_OUT_OF_STEP && data.in == nullptr) {
                *data.count = done + moved;
            }
            if (status != STATUS_OK) {
                return status;
            }
        }
        if (data.in != nullptr) {
            status = Engine_ChannelRead(entry, data.in + done, chunk, &moved);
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
StatusCode Transfer(const TransferShape &shape, DeviceHandle handle, const TransferData &data,
                    uint32_t transferOptions) {
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION(shape.operation);
        return STATUS_BAD_ARGUMENT;
    }
    if ((shape.bytesFamily & SHIFT_DATA_IN) != 0 && data.in == nullptr) {
        REPORT_NULL_EXPRESSION(shape.operation);
        return STATUS_BAD_ARGUMENT;
    }
    if ((shape.bytesFamily & SHIFT_DATA_OUT) != 0 && data.out == nullptr) {
        REPORT_NULL_EXPRESSION(shape.operation);
        return STATUS_BAD_ARGUMENT;
    }
    if (data.count == nullptr) {
        REPORT_NULL_EXPRESSION(shape.operation);
        return STATUS_BAD_ARGUMENT;
    }
    if (!Library_DriverLoaded()) {
        return Infra_Checked(STATUS_NO_DRIVER);
    }
    const ChannelHold channel(handle);
    ChannelEntry *entry = channel.entry();
    const StatusCode usable = Engine_ChannelUsable(entry);
    if (usable != STATUS_OK) {
        return Infra_Checked(usable);
    }
    if ((transferOptions & XFER_CS_ASSERT) != 0) {
        const StatusCode status = ToggleCs(entry, true);
        if (status != STATUS_OK) {
            return status;
        }
    }
    const StatusCode status = (transferOptions & XFER_BITS) != 0 ? ClockBits(shape, entry, data)
                                                                 : ClockBytes(shape, entry, data);
    if (status != STATUS_OK) {
        return Infra_Checked(status);
    }
    if ((transferOptions & XFER_CS_RELEASE) != 0) {
        return ToggleCs(entry, false);
    }
    return STATUS_OK;
}

}  // namespace

extern "C" SPIBRIDGE_API StatusCode SPI_InitChannel(DeviceHandle handle, SpiChannelConfig *config) {
    if (config == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_InitChannel");
        return STATUS_BAD_ARGUMENT;
    }
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_InitChannel");
        return STATUS_BAD_ARGUMENT;
    }
    // Refused before the caller's record is touched, like any other bad argument.
    if (!CsLineExists(config->options)) {
        return Infra_Checked(STATUS_BAD_ARGUMENT);
    }
    if (!Library_DriverLoaded()) {
        return Infra_Checked(STATUS_NO_DRIVER);
    }
    const ChannelHold channel(handle);
    if (channel.entry() == nullptr) {
        return Infra_Checked(STATUS_UNKNOWN_HANDLE);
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

    CmdClock clock{};
    uint32_t deviceType = 0;
    StatusCode status =
        Engine_PrepareChannel(handle, config->clockHz, config->latencyMs,
                              (config->options & CFG_CLOCK_AT_MOST) != 0, &clock, &deviceType);
    if (status != STATUS_OK) {
        return Infra_Checked(status);
    }
    // From the reset on, the channel is up only once all of it went well.
    ChannelEntry *entry = channel.entry();
    entry->step = ChannelStep::NotInitialised;
    status = Engine_StartChannel(handle, deviceType, config->latencyMs, clock);
    if (status != STATUS_OK) {
        return Infra_Checked(status);
    }
    status = SendLowPins(entry, ValueByte(config->pinState), DirectionByte(config->pinState));
    if (status != STATUS_OK) {
        return Infra_Checked(status);
    }
    status = Registry_Store(handle, config);
    if (status == STATUS_OK) {
        entry->clockBaseHz = clock.baseHz;
        entry->clockDivisor = clock.divisor;
        entry->deviceType = deviceType;
        // The chip was reset and what was on its way dropped: the streams start afresh.
        entry->step = ChannelStep::InStep;
    }
    return Infra_Checked(status);
}

extern "C" SPIBRIDGE_API StatusCode SPI_GetClock(DeviceHandle handle, uint32_t *clockHz,
                                                 uint32_t *divisor) {
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_GetClock");
        return STATUS_BAD_ARGUMENT;
    }
    if (clockHz == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_GetClock");
        return STATUS_BAD_ARGUMENT;
    }
    if (!Library_DriverLoaded()) {
        return Infra_Checked(STATUS_NO_DRIVER);
    }
    const ChannelHold channel(handle);
    const ChannelEntry *entry = channel.entry();
    const StatusCode usable = Engine_ChannelUsable(entry);
    if (usable != STATUS_OK) {
        return Infra_Checked(usable);
    }
    const CmdClock clock{false, entry->clockBaseHz, entry->clockDivisor};
    *clockHz = Cmd_ClockRate(clock);
    if (divisor != nullptr) {
        *divisor = clock.divisor;
    }
    return STATUS_OK;
}

extern "C" SPIBRIDGE_API StatusCode SPI_CloseChannel(DeviceHandle handle) {
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_CloseChannel");
        return STATUS_BAD_ARGUMENT;
    }
    if (!Library_DriverLoaded()) {
        return Infra_Checked(STATUS_NO_DRIVER);
    }
    const ChannelHold channel(handle);
    ChannelEntry *entry = channel.entry();
    if (entry == nullptr) {
        return Infra_Checked(STATUS_UNKNOWN_HANDLE);
    }
    // Only an initialised channel has a final state, and an engine to drive it with; after a
    // write cut short the chip would take the pin command as data of the unfinished one and
    // clock it out to the device. Otherwise the pins stay as they are.
    if (entry->step == ChannelStep::InStep || entry->step == ChannelStep::AnswersAstray) {
        const uint8_t finalValue = static_cast<uint8_t>(entry->config.pinWord >> 24);
        const uint8_t finalDirection = static_cast<uint8_t>(entry->config.pinWord >> 16);
        const StatusCode status = SendLowPins(entry, finalValue, finalDirection);
        if (status != STATUS_OK) {
            return Infra_Checked(status);
        }
    }
    // A failed close keeps the entry, so a retry drives the final state and closes again.
    const StatusCode status = Drv_Close(handle);
    if (status != STATUS_OK) {
        return Infra_Checked(status);
    }
    // Operations waiting for the channel find it gone when this one lets go.
    return Registry_Remove(handle);
}

extern "C" SPIBRIDGE_API StatusCode SPI_ChangeCS(DeviceHandle handle, uint32_t configOptions) {
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_ChangeCS");
        return STATUS_BAD_ARGUMENT;
    }
    if (!CsLineExists(configOptions)) {
        return Infra_Checked(STATUS_BAD_ARGUMENT);
    }
    if (!Library_DriverLoaded()) {
        return Infra_Checked(STATUS_NO_DRIVER);
    }
    const ChannelHold channel(handle);
    const StatusCode usable = Engine_ChannelUsable(channel.entry());
    if (usable != STATUS_OK) {
        return Infra_Checked(usable);
    }
    SpiChannelConfig *stored = channel.config();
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
    const StatusCode status = SendLowPins(channel.entry(), value, direction);
    if (status != STATUS_OK) {
        return Infra_Checked(status);
    }
    return Infra_Checked(Registry_Store(handle, stored));
}

extern "C" SPIBRIDGE_API StatusCode SPI_ToggleCS(DeviceHandle handle, uint8_t state) {
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_ToggleCS");
        return STATUS_BAD_ARGUMENT;
    }
    if (!Library_DriverLoaded()) {
        return Infra_Checked(STATUS_NO_DRIVER);
    }
    const ChannelHold channel(handle);
    const StatusCode usable = Engine_ChannelUsable(channel.entry());
    if (usable != STATUS_OK) {
        return Infra_Checked(usable);
    }
    return ToggleCs(channel.entry(), state != 0);
}

extern "C" SPIBRIDGE_API StatusCode SPI_IsBusy(DeviceHandle handle, uint8_t *state) {
    if (handle == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_IsBusy");
        return STATUS_BAD_ARGUMENT;
    }
    if (state == nullptr) {
        REPORT_NULL_EXPRESSION("SPI_IsBusy");
        return STATUS_BAD_ARGUMENT;
    }
    if (!Library_DriverLoaded()) {
        return Infra_Checked(STATUS_NO_DRIVER);
    }
    const ChannelHold channel(handle);
    ChannelEntry *entry = channel.entry();
    StatusCode status = Engine_ChannelUsable(entry);
    if (status != STATUS_OK) {
        return Infra_Checked(status);
    }
    // The device may be addressed only while selected.
    status = ToggleCs(entry, true);
    if (status != STATUS_OK) {
        return status;
    }
    const uint8_t cmdBuffer[] = {CMD_GET_LOW_PINS, CMD_FLUSH_TO_HOST};
    status = Engine_ChannelWrite(entry, cmdBuffer, sizeof cmdBuffer, false, nullptr);
    if (status != STATUS_OK) {
        return Infra_Checked(status);
    }
    // No byte within the read timeout: the line's level is unknown, not low.
    uint8_t levels = 0;
    uint32_t got = 0;
    status = Engine_ChannelRead(entry, &levels, 1, &got);
    if (status != STATUS_OK) {
        return Infra_Checked(status);
    }
    status = ToggleCs(entry, false);
    if (status != STATUS_OK) {
        return status;
    }
    *state = (levels & PIN_DATA_IN) != 0 ? 1 : 0;
    return STATUS_OK;
}

extern "C" SPIBRIDGE_API StatusCode SPI_Read(DeviceHandle handle, uint8_t *buffer,
                                             uint32_t sizeToTransfer, uint32_t *sizeTransferred,
                                             uint32_t transferOptions) {
    return Transfer(READ_SHAPE, handle, {buffer, nullptr, sizeToTransfer, sizeTransferred},
                    transferOptions);
}

extern "C" SPIBRIDGE_API StatusCode SPI_Write(DeviceHandle handle, const uint8_t *buffer,
                                              uint32_t sizeToTransfer, uint32_t *sizeTransferred,
                                              uint32_t transferOptions) {
    return Transfer(WRITE_SHAPE, handle, {nullptr, buffer, sizeToTransfer, sizeTransferred},
                    transferOptions);
}

extern "C" SPIBRIDGE_API StatusCode SPI_ReadWrite(DeviceHandle handle, uint8_t *inBuffer,
                                                  const uint8_t *outBuffer, uint32_t sizeToTransfer,
                                                  uint32_t *sizeTransferred,
                                                  uint32_t transferOptions) {
    return Transfer(READ_WRITE_SHAPE, handle,
                    {inBuffer, outBuffer, sizeToTransfer, sizeTransferred}, transferOptions);
}

uint8_t Spi_CsMask(uint32_t options) {
    return CsMask(options);
}

StatusCode Spi_SendLowPins(ChannelEntry *entry, uint8_t value, uint8_t direction) {
    return SendLowPins(entry, value, direction);
}
