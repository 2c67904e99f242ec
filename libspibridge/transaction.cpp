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
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "channel_io.h"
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
    std::vector<uint8_t> pending;    // commands not yet written
    uint64_t pendingPeriods = 0;     // clock periods the pending commands make
    Part building;                   // the part being put together
    Part written;                    // the part written whose answers are not yet read
    std::vector<uint8_t> answers;    // the read's buffer
    uint32_t done = 0;               // segments completed in full
    uint32_t emitted = 0;            // segments whose every command is in the stream
    uint16_t chipPins;               // the low pin byte as the chip has it from the writes made
    uint16_t streamPins;             // as it will be after the pending commands
    bool pendingAsserts = false;     // the pending commands assert chip select somewhere
    bool wrote = false;              // a write has reached the driver
};

bool CsAsserted(const SpiChannelConfig &config, uint16_t pins) {
    const uint8_t mask = Spi_CsMask(config.options);
    const bool high = (Spi_ValueByte(pins) & mask) != 0;
    return mask != 0 && high != ((config.options & CFG_CS_ACTIVE_LOW) != 0);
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
    const StatusCode status =
        Channel_Write(transaction.entry, transaction.pending.data(),
                      static_cast<uint32_t>(transaction.pending.size()), false, nullptr,
                      Channel_BusTimeUs(transaction.entry, transaction.pendingPeriods));
    if (status != STATUS_OK) {
        return status;
    }
    transaction.pending.clear();
    transaction.pendingPeriods = 0;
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
    const uint16_t pins =
        Spi_CsPins(transaction.streamPins, transaction.stored->options, asserting);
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
    const uint32_t mode = transaction.stored->options;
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
        transaction.pendingPeriods += shift.periods;
        offset += piece;
    }
    return STATUS_OK;
}

StatusCode RunSegments(Transaction &transaction, const SpiSegment *segments, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const SpiSegment &segment = segments[i];
        StatusCode status = STATUS_OK;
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
    return FinishAll(transaction);
}

// After a failure: chip select released if the transaction may have left it asserted, unless a
// write was cut short (the chip would take the release as data of the unfinished command). The
// commands not yet written are dropped; those written have run.
void ReleaseAfterFailure(Transaction &transaction) {
    const bool mayBeAsserted =
        CsAsserted(*transaction.stored, transaction.chipPins) || transaction.pendingAsserts;
    transaction.pending.clear();
    transaction.streamPins = transaction.chipPins;
    if (!mayBeAsserted) {
        return;
    }
    const uint32_t options = transaction.stored->options;
    const uint16_t released = Spi_CsPins(transaction.chipPins, options, false);
    if (transaction.entry->step != ChannelStep::CommandUnfinished &&
        Spi_SendLowPins(transaction.entry, released) == STATUS_OK) {
        transaction.chipPins = released;
    } else if (!CsAsserted(*transaction.stored, transaction.chipPins)) {
        // Unknown: the failed write may have asserted it. Record it asserted, so a later
        // transaction's failure releases it again.
        transaction.chipPins = Spi_CsPins(transaction.chipPins, options, true);
    }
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
    if (segmentsDone != nullptr) {
        *segmentsDone = 0;
    }
    return Registry_WithChannel(handle, ChannelNeed::InStep, [&](ChannelEntry *entry) {
        const SpiChannelConfig *stored = &entry->config;
        Transaction transaction{};
        transaction.entry = entry;
        transaction.stored = stored;
        transaction.chipPins = stored->pinState;
        transaction.streamPins = stored->pinState;
        StatusCode status = STATUS_OK;
        // The command stream grows on the heap: running out of memory is a status here, never
        // an exception through the C interface.
        try {
            transaction.pending.reserve(TRANSACTION_WRITE_LIMIT + 3);
            status = RunSegments(transaction, segments, count);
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
            *csAsserted = CsAsserted(*stored, stored->pinState) ? 1 : 0;
        }
        return status;
    });
}
