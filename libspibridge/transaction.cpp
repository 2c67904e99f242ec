// SPI protocol layer: transactions. A list of segments becomes one command stream: pin commands
// for chip select, clocking commands in the channel's SPI mode, one flush at the end. It goes to
// the chip in as few writes as the stream's size allows, and every answer comes back in one
// read. The engine runs commands in order, so the release after a segment's last clock is after
// its last edge without any wait on the host.
//
// A stream with more answers than the driver buffers goes in parts of at most
// TRANSACTION_PART_ANSWERS answers, each ended by a flush, and the host keeps the chip busy
// across them: it writes the next part before it reads the answers of the one before, so at most
// two parts' answers are ever unread.
//
// Transactions over ports serve several devices of one bus: each segment names the port of its
// device (chip-select line and level, SPI mode, clock), and before a segment whose port differs
// from the one before the stream gets the commands that switch: the divider (and its
// divide-by-5 stage) where the clocks differ, one pin command (the new line at its released
// level, the clock at the new mode's idle level) where the options do. A switch is refused up
// front while a chip select is asserted, and the channel's own setting is restored at the end.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "channel_io.h"
#include "chips.h"
#include "commands.h"
#include "infra.h"
#include "spi.h"
#include "state.h"

namespace {

// One driver write carries at most this much of the stream, cut between commands: a clocking
// command of the full 65536 bytes together with the pin and flush commands around it.
constexpr size_t TRANSACTION_WRITE_LIMIT = CMD_MAX_BYTE_LENGTH + 1024;
// Answers of one part. Two parts' answers, those being read and those being made, stay within
// the 64 KiB a driver buffers at least (one in-transfer of the size the library sets); beyond
// that the chip would stall and the next part's write would wait for a read that never comes.
constexpr size_t TRANSACTION_PART_ANSWERS = 32768;

constexpr uint8_t FILL_HIGH = 0xFF;
constexpr uint8_t FILL_LOW = 0x00;

// How the engine talks to one device: mode, chip-select line and level, and the divider.
struct Setting {
    uint32_t options;
    CmdClock clock;
};

bool SameClock(const CmdClock &a, const CmdClock &b) {
    return a.divideBy5 == b.divideBy5 && a.baseHz == b.baseHz && a.divisor == b.divisor;
}

bool SameSetting(const Setting &a, const Setting &b) {
    return a.options == b.options && SameClock(a.clock, b.clock);
}

// The segments of a transaction and the setting each one runs in: the channel's own for plain
// segments.
struct Segments {
    const SpiSegment *plain = nullptr;
    const SpiPortSegment *ported = nullptr;
    uint32_t count = 0;
    std::vector<Setting> settings;  // per port; empty for plain segments

    const SpiSegment &at(uint32_t i) const {
        return ported != nullptr ? ported[i].segment : plain[i];
    }
};

// Where `length` answer bytes go (null: dropped); `segment` is the segment they belong to.
struct AnswerSlot {
    uint8_t *dest;
    uint32_t length;
    uint32_t segment;
};

// The answers a part of the stream owes, where they go, and the segments whose every command
// was in the stream when the part ended.
struct Part {
    std::vector<AnswerSlot> slots;
    size_t owed = 0;
    uint32_t emitted = 0;
};

struct Transaction {
    ChannelEntry *entry;
    const SpiChannelConfig *stored;  // the entry's configuration
    const ChipTraits *chip;
    Setting channel;               // the channel's own setting, restored at the end
    Setting active;                // the setting the stream is in
    std::vector<uint8_t> pending;  // commands not yet written
    uint64_t pendingNs = 0;        // bus time of the pending commands
    Part building;                 // the part being put together
    Part written;                  // the part written whose answers are not yet read
    std::vector<uint8_t> answers;  // the read's buffer
    uint32_t done = 0;             // segments completed in full
    uint32_t emitted = 0;          // segments whose every command is in the stream
    uint16_t chipPins;             // the low pin byte as the chip has it from the writes made
    uint16_t streamPins;           // as it will be after the pending commands
    bool pendingAsserts = false;   // the pending commands assert chip select somewhere
    bool wrote = false;            // a write has reached the driver
};

bool CsAsserted(uint32_t options, uint16_t pins) {
    const uint8_t mask = Spi_CsMask(options);
    const bool high = (Spi_ValueByte(pins) & mask) != 0;
    return mask != 0 && high != ((options & CFG_CS_ACTIVE_LOW) != 0);
}

// The channel's own setting, as SPI_InitChannel left it.
Setting ChannelSetting(const ChannelEntry &entry) {
    const bool stage =
        Chip_Of(entry.deviceType).divideBy5 && entry.clockBaseHz == CMD_CLOCK_DIV5_BASE_HZ;
    return Setting{entry.config.options, CmdClock{stage, entry.clockBaseHz, entry.clockDivisor}};
}

// The ports' settings, and whether the segments may run: every port a line 0 to 4 and a clock
// the chip makes at or below its ceiling (0: the channel's), every segment a port, and no
// switch of setting while a chip select is asserted, at the end included. False: refused (6).
bool PlanPorts(const ChannelEntry &entry, const SpiPort *ports, uint32_t portCount,
               Segments *segments) {
    const Setting channel = ChannelSetting(entry);
    for (uint32_t p = 0; p < portCount; ++p) {
        const SpiPort &port = ports[p];
        if (!Spi_CsLineExists(port.options) ||
            (port.options & ~(CFG_MODE_MASK | CFG_CS_LINE_MASK | CFG_CS_ACTIVE_LOW)) != 0) {
            return false;
        }
        Setting setting{port.options, channel.clock};
        if (port.clockHz != 0 &&
            !Cmd_ChooseClock(Chip_Of(entry.deviceType), std::min(port.clockHz, MAX_CLOCK_HZ), true,
                             &setting.clock)) {
            return false;
        }
        segments->settings.push_back(setting);
    }
    Setting active = channel;
    bool asserted = CsAsserted(channel.options, entry.config.pinState);
    for (uint32_t i = 0; i < segments->count; ++i) {
        const SpiPortSegment &segment = segments->ported[i];
        if (segment.port >= portCount) {
            return false;
        }
        const Setting &setting = segments->settings[segment.port];
        if (asserted && !SameSetting(setting, active)) {
            return false;
        }
        active = setting;
        asserted = (asserted || (segment.segment.options & XFER_CS_ASSERT) != 0) &&
                   (segment.segment.options & XFER_CS_RELEASE) == 0;
    }
    return !asserted || SameSetting(active, channel);
}

// Appends n bytes to the stream for the caller to fill, writing out what is pending first when
// they would take the write past its limit. Null after a failed write (status set).
uint8_t *WriteIfFullThenAppend(Transaction &transaction, size_t n, StatusCode *status);

StatusCode WritePending(Transaction &transaction) {
    if (transaction.pending.empty()) {
        return STATUS_OK;
    }
    // Cut between commands: a write taken whole leaves the chip at the start of one.
    transaction.wrote = true;
    const StatusCode status = Channel_Write(transaction.entry, transaction.pending.data(),
                                            static_cast<uint32_t>(transaction.pending.size()),
                                            false, nullptr, (transaction.pendingNs + 999) / 1000);
    if (status != STATUS_OK) {
        return status;
    }
    transaction.pending.clear();
    transaction.pendingNs = 0;
    transaction.chipPins = transaction.streamPins;
    transaction.pendingAsserts = false;
    return STATUS_OK;
}

uint8_t *WriteIfFullThenAppend(Transaction &transaction, size_t n, StatusCode *status) {
    if (!transaction.pending.empty() && transaction.pending.size() + n > TRANSACTION_WRITE_LIMIT) {
        *status = WritePending(transaction);
        if (*status != STATUS_OK) {
            return nullptr;
        }
    }
    const size_t at = transaction.pending.size();
    transaction.pending.resize(at + n);
    return transaction.pending.data() + at;
}

StatusCode EmitPins(Transaction &transaction, bool asserting) {
    const uint16_t pins = Spi_CsPins(transaction.streamPins, transaction.active.options, asserting);
    StatusCode status = STATUS_OK;
    uint8_t *at = WriteIfFullThenAppend(transaction, 3, &status);
    if (at == nullptr) {
        return status;
    }
    at[0] = CMD_SET_LOW_PINS;
    at[1] = Spi_ValueByte(pins);
    at[2] = Spi_DirectionByte(pins);
    transaction.streamPins = pins;
    transaction.pendingAsserts = transaction.pendingAsserts || asserting;
    return STATUS_OK;
}

// Reads the answers of the part written, each to its place. When fewer come than are owed, a
// byte may have been lost anywhere among them and every later one moved up: none is placed, and
// the segments done stop before the first with answers in this read.
StatusCode ReadWritten(Transaction &transaction) {
    Part &part = transaction.written;
    if (part.owed == 0) {
        return STATUS_OK;
    }
    transaction.answers.resize(part.owed);
    uint32_t got = 0;
    const StatusCode status = Channel_Read(transaction.entry, transaction.answers.data(),
                                           static_cast<uint32_t>(part.owed), &got);
    if (status != STATUS_OK) {
        transaction.done = part.slots.front().segment;
        part = Part{};
        return status;
    }
    size_t offset = 0;
    for (const AnswerSlot &slot : part.slots) {
        if (slot.dest != nullptr) {
            std::memcpy(slot.dest, transaction.answers.data() + offset, slot.length);
        }
        offset += slot.length;
    }
    transaction.done = part.emitted;
    part = Part{};
    return STATUS_OK;
}

// Ends the part being built: its flush and every pending command written, then the answers of
// the part before it read while the chip works on this one.
StatusCode SendPart(Transaction &transaction) {
    StatusCode status = STATUS_OK;
    if (transaction.building.owed > 0) {
        uint8_t *at = WriteIfFullThenAppend(transaction, 1, &status);
        if (at == nullptr) {
            return status;
        }
        *at = CMD_FLUSH_TO_HOST;
    }
    status = WritePending(transaction);
    if (status != STATUS_OK) {
        return status;
    }
    status = ReadWritten(transaction);
    if (status != STATUS_OK) {
        return status;
    }
    transaction.building.emitted = transaction.emitted;
    transaction.written = std::move(transaction.building);
    transaction.building = Part{};
    return STATUS_OK;
}

// Writes everything and reads every answer owed.
StatusCode FinishAll(Transaction &transaction) {
    StatusCode status = SendPart(transaction);
    if (status == STATUS_OK) {
        status = ReadWritten(transaction);
    }
    if (status == STATUS_OK) {
        transaction.done = transaction.emitted;
    }
    return status;
}

// Makes room for `length` more answers, sending the part when they would pass its size.
StatusCode OweAnswers(Transaction &transaction, uint8_t *dest, uint32_t length, uint32_t segment) {
    if (transaction.building.owed > 0 &&
        transaction.building.owed + length > TRANSACTION_PART_ANSWERS) {
        const StatusCode status = SendPart(transaction);
        if (status != STATUS_OK) {
            return status;
        }
    }
    transaction.building.slots.push_back(AnswerSlot{dest, length, segment});
    transaction.building.owed += length;
    return STATUS_OK;
}

// The clocking commands of one segment: pieces of at most 65536 bytes (a part's answers when it
// reads), or 8 bits.
StatusCode EmitData(Transaction &transaction, const SpiSegment &segment, uint32_t index) {
    const uint32_t mode = transaction.active.options;
    const CmdClock &clock = transaction.active.clock;
    const uint8_t fill = (segment.options & XFER_FILL_ZERO) != 0 ? FILL_LOW : FILL_HIGH;
    const bool bits = (segment.options & XFER_BITS) != 0;
    const bool reading = segment.rxBuffer != nullptr;
    const ShiftFamily family = bits ? (reading ? SHIFT_BITS_OUT_IN : SHIFT_BITS_OUT)
                                    : (reading ? SHIFT_BYTES_OUT_IN : SHIFT_BYTES_OUT);
    // A byte piece that reads also keeps within a part's answers.
    const uint32_t limit =
        !bits && reading ? static_cast<uint32_t>(TRANSACTION_PART_ANSWERS) : Cmd_ShiftLimit(family);
    StatusCode status = STATUS_OK;
    for (uint32_t offset = 0; offset < segment.size;) {
        const uint32_t piece = segment.size - offset < limit ? segment.size - offset : limit;
        // A bit piece uses byte offset / 8 of the buffers, a byte piece bytes from offset on.
        const uint32_t first = bits ? offset / 8 : offset;
        const uint32_t bufferBytes = bits ? 1 : piece;
        if (reading) {
            status = OweAnswers(transaction, segment.rxBuffer + first, bufferBytes, index);
            if (status != STATUS_OK) {
                return status;
            }
        }
        const CmdShift shift = Cmd_Shift(family, mode, piece);
        uint8_t *at = WriteIfFullThenAppend(transaction, shift.headerSize + bufferBytes, &status);
        if (at == nullptr) {
            return status;
        }
        std::memcpy(at, shift.header.data(), shift.headerSize);
        if (segment.txBuffer != nullptr) {
            std::memcpy(at + shift.headerSize, segment.txBuffer + first, bufferBytes);
        } else {
            std::memset(at + shift.headerSize, fill, bufferBytes);
        }
        // No bus time before SPI_InitChannel programmed a clock.
        transaction.pendingNs += clock.baseHz == 0 ? 0
                                                   : shift.periods * (uint64_t{clock.divisor} + 1) *
                                                         1000000000u / clock.baseHz;
        offset += piece;
    }
    return STATUS_OK;
}

// The commands that take the stream from the active setting to `to`: 4 bytes for a clock (3
// on a chip without the divide-by-5 stage), 3 for options that change the pins; none of them
// clocks the bus.
StatusCode EmitSwitch(Transaction &transaction, const Setting &to) {
    StatusCode status = STATUS_OK;
    if (!SameClock(transaction.active.clock, to.clock)) {
        const bool stage = transaction.chip->divideBy5;
        uint8_t *at = WriteIfFullThenAppend(transaction, stage ? 4 : 3, &status);
        if (at == nullptr) {
            return status;
        }
        if (stage) {
            *at++ = to.clock.divideBy5 ? CMD_CLOCK_DIV5_ON : CMD_CLOCK_DIV5_OFF;
        }
        const std::array<uint8_t, 2> divisor = Cmd_EncodeClockDivisor(to.clock.divisor);
        at[0] = CMD_SET_CLOCK_DIVISOR;
        at[1] = divisor[0];
        at[2] = divisor[1];
    }
    if (transaction.active.options != to.options) {
        // The new device's line an output at its released level, the clock at its idle level.
        const uint16_t released = Spi_CsPins(transaction.streamPins, to.options, false);
        uint8_t value = Spi_ValueByte(released);
        value = (to.options & CFG_MODE_MASK) >= 2 ? static_cast<uint8_t>(value | PIN_CLOCK)
                                                  : static_cast<uint8_t>(value & ~PIN_CLOCK);
        const uint16_t pins = Spi_PinState(value, Spi_DirectionByte(released));
        if (pins != transaction.streamPins) {
            uint8_t *at = WriteIfFullThenAppend(transaction, 3, &status);
            if (at == nullptr) {
                return status;
            }
            at[0] = CMD_SET_LOW_PINS;
            at[1] = Spi_ValueByte(pins);
            at[2] = Spi_DirectionByte(pins);
            transaction.streamPins = pins;
        }
    }
    transaction.active = to;
    return STATUS_OK;
}

StatusCode RunSegments(Transaction &transaction, const Segments &segments) {
    const uint32_t count = segments.count;
    for (uint32_t i = 0; i < count; ++i) {
        const SpiSegment &segment = segments.at(i);
        StatusCode status = STATUS_OK;
        if (segments.ported != nullptr) {
            const Setting &setting = segments.settings[segments.ported[i].port];
            if (!SameSetting(setting, transaction.active)) {
                status = EmitSwitch(transaction, setting);
            }
        }
        if ((segment.options & XFER_CS_ASSERT) != 0) {
            status = EmitPins(transaction, true);
        }
        if (status == STATUS_OK) {
            status = EmitData(transaction, segment, i);
        }
        if (status == STATUS_OK && (segment.options & XFER_CS_RELEASE) != 0) {
            status = EmitPins(transaction, false);
        }
        if (status != STATUS_OK) {
            return status;
        }
        transaction.emitted = i + 1;
        if (segment.delayUs > 0) {
            // The pin sample's answer comes after the segment's last edge: once it is in, the
            // bus is done and the pause can start.
            status = OweAnswers(transaction, nullptr, 1, i);
            uint8_t *at =
                status == STATUS_OK ? WriteIfFullThenAppend(transaction, 1, &status) : nullptr;
            if (at == nullptr) {
                return status;
            }
            *at = CMD_GET_LOW_PINS;
            status = FinishAll(transaction);
            if (status != STATUS_OK) {
                return status;
            }
            Library_SleepMicroseconds(segment.delayUs);
        }
    }
    if (!SameSetting(transaction.active, transaction.channel)) {
        if (const StatusCode status = EmitSwitch(transaction, transaction.channel);
            status != STATUS_OK) {
            return status;
        }
    }
    return FinishAll(transaction);
}

// After a failure: chip select released if the transaction may have left it asserted, unless a
// write was cut short (the chip would take the release as data of the unfinished command). The
// commands not yet written are dropped; those written have run.
void ReleaseAfterFailure(Transaction &transaction) {
    const uint32_t options = transaction.active.options;
    const bool mayBeAsserted =
        CsAsserted(transaction.active.options, transaction.chipPins) || transaction.pendingAsserts;
    transaction.pending.clear();
    transaction.streamPins = transaction.chipPins;
    if (!mayBeAsserted) {
        return;
    }
    const uint16_t released = Spi_CsPins(transaction.chipPins, options, false);
    if (transaction.entry->step != ChannelStep::CommandUnfinished &&
        Spi_SendLowPins(transaction.entry, released) == STATUS_OK) {
        transaction.chipPins = released;
    } else if (!CsAsserted(options, transaction.chipPins)) {
        // Unknown: the failed write may have asserted it. Record it asserted, so a later
        // transaction's failure releases it again.
        transaction.chipPins = Spi_CsPins(transaction.chipPins, options, true);
    }
}

// Runs the segments on a held channel, their ports planned (ports null: the channel's own).
StatusCode Transfer(ChannelEntry *entry, const SpiPort *ports, uint32_t portCount,
                    Segments &segments, uint32_t *segmentsDone, uint8_t *csAsserted) {
    const SpiChannelConfig *stored = &entry->config;
    Transaction transaction{};
    transaction.entry = entry;
    transaction.stored = stored;
    transaction.chip = &Chip_Of(entry->deviceType);
    transaction.channel = transaction.active = ChannelSetting(*entry);
    transaction.chipPins = stored->pinState;
    transaction.streamPins = stored->pinState;
    StatusCode status = STATUS_OK;
    // The command stream grows on the heap: running out of memory is a status here, never an
    // exception through the C interface.
    try {
        if (segments.ported != nullptr && !PlanPorts(*entry, ports, portCount, &segments)) {
            return STATUS_BAD_ARGUMENT;
        }
        transaction.pending.reserve(TRANSACTION_WRITE_LIMIT + 3);
        status = RunSegments(transaction, segments);
    } catch (const std::bad_alloc &) {
        status = STATUS_NO_MEMORY;
        // Answers of what was written may be owed and never read.
        if (transaction.wrote) {
            Channel_LoseStep(entry, false);
        }
    }
    if (status != STATUS_OK) {
        ReleaseAfterFailure(transaction);
    }
    Channel_StorePins(entry, transaction.chipPins);
    if (segmentsDone != nullptr) {
        *segmentsDone = transaction.done;
    }
    if (csAsserted != nullptr) {
        *csAsserted = CsAsserted(transaction.active.options, stored->pinState) ? 1 : 0;
    }
    return status;
}

// The calls' common part once their arguments are checked: nothing done yet, then the segments
// on the held channel.
StatusCode Run(DeviceHandle handle, const SpiPort *ports, uint32_t portCount, Segments segments,
               uint32_t *segmentsDone, uint8_t *csAsserted) {
    if (segmentsDone != nullptr) {
        *segmentsDone = 0;
    }
    return Registry_WithChannel(handle, ChannelNeed::InStep, [&](ChannelEntry *entry) {
        return Transfer(entry, ports, portCount, segments, segmentsDone, csAsserted);
    });
}

}  // namespace

extern "C" SPIBRIDGE_API StatusCode SPI_Transfer(DeviceHandle handle, const SpiSegment *segments,
                                                 uint32_t count, uint32_t *segmentsDone,
                                                 uint8_t *csAsserted) {
    const Required required[] = {
        REQUIRED(handle),
        REQUIRED(segments != nullptr || count == 0),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("SPI_Transfer"), required);
        refused != STATUS_OK) {
        return refused;
    }
    Segments plain;
    plain.plain = segments;
    plain.count = count;
    return Run(handle, nullptr, 0, plain, segmentsDone, csAsserted);
}

extern "C" SPIBRIDGE_API StatusCode SPI_TransferPorts(DeviceHandle handle, const SpiPort *ports,
                                                      uint32_t portCount,
                                                      const SpiPortSegment *segments,
                                                      uint32_t count, uint32_t *segmentsDone,
                                                      uint8_t *csAsserted) {
    const Required required[] = {
        REQUIRED(handle),
        REQUIRED(ports != nullptr || portCount == 0),
        REQUIRED(segments != nullptr || count == 0),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("SPI_TransferPorts"), required);
        refused != STATUS_OK) {
        return refused;
    }
    Segments ported;
    ported.ported = segments;
    ported.count = count;
    return Run(handle, ports, portCount, ported, segmentsDone, csAsserted);
}
