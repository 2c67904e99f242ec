#include "device.h"

#include "table.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <thread>

namespace spiflash {
namespace {

constexpr uint8_t OP_WRITE_ENABLE = 0x06;
constexpr uint8_t OP_READ_STATUS = 0x05;
constexpr uint8_t OP_FAST_READ = 0x0B;
constexpr uint8_t OP_FAST_READ_4B = 0x0C;
constexpr uint8_t OP_PROGRAM = 0x02;
constexpr uint8_t OP_PROGRAM_4B = 0x12;
constexpr uint8_t OP_CHIP_ERASE = 0xC7;
constexpr uint8_t OP_READ_ID = 0x9F;
constexpr uint8_t OP_READ_TABLE = 0x5A;
constexpr uint8_t OP_RELEASE_POWER_DOWN = 0xAB;
constexpr uint8_t OP_CLEAR_STATUS = 0x30;
constexpr uint8_t OP_READ_FLAGS = 0x70;
constexpr uint8_t OP_CLEAR_FLAGS = 0x50;
constexpr uint8_t OP_READ_STATUS2 = 0x35;
constexpr uint8_t OP_WRITE_STATUS = 0x01;
constexpr uint8_t OP_GLOBAL_UNLOCK = 0x98;

constexpr uint8_t kWriteEnable[] = {OP_WRITE_ENABLE};
// A part without the global unlock leaves its latch set: cleared, as it was.
constexpr uint8_t kWriteDisable[] = {0x04};
constexpr uint8_t kReadStatus[] = {OP_READ_STATUS, 0xFF};
constexpr uint8_t kChipErase[] = {OP_CHIP_ERASE};
constexpr uint8_t kReleasePowerDown[] = {OP_RELEASE_POWER_DOWN};
constexpr uint8_t kReadId[] = {OP_READ_ID};
constexpr uint8_t kClearStatus[] = {OP_CLEAR_STATUS};
constexpr uint8_t kReadFlags[] = {OP_READ_FLAGS, 0xFF};
constexpr uint8_t kClearFlags[] = {OP_CLEAR_FLAGS};
constexpr uint8_t kReadStatus2[] = {OP_READ_STATUS2, 0xFF};
constexpr uint8_t kGlobalUnlock[] = {OP_GLOBAL_UNLOCK};

// The flag status register's program (4), erase (5) and protection (1) error bits.
constexpr uint8_t kFlagErrors = 0x32;
// A part found busy at identification tells nothing, its longest operation included, until it
// is idle: a chip erase of a large part is the longest any takes, and this bounds it.
constexpr double kIdentifyWaitUs = 60e6;
// A status register write takes 15 ms at most on the common parts: bounded with room to spare.
constexpr double kStatusWriteMaxUs = 200e3;

// Longest wait clocked on the chip in one piece; past it the host sleeps instead (a chip erase).
constexpr uint32_t kOnChipWaitLimit = 4u << 20;
// The part leaves power-down within a few tens of microseconds.
constexpr double kPowerUpUs = 50;
// How long an operation may outlast its typical time before the part counts as hung.
constexpr double kBusyLimitFactor = 20;
constexpr double kBusyLimitFloorUs = 2e6;

SpiSegment Frame(const uint8_t *tx, uint8_t *rx, uint32_t size, uint32_t options) {
    return SpiSegment{tx, rx, size, options, 0};
}

SpiSegment Clocks(uint32_t bytes) {
    return SpiSegment{nullptr, nullptr, bytes, 0, 0};
}

// The erase opcode of the four-byte address set, or 0 where the part has none.
uint8_t FourByteErase(uint8_t opcode) {
    switch (opcode) {
        case 0x20:
            return 0x21;
        case 0x52:
            return 0x5C;
        case 0xD8:
            return 0xDC;
        default:
            return 0;
    }
}

// A page read back against what it should hold (NULL: erased): Yes when it does, Ignored when
// every byte that differs reads erased (nothing was done), NotErased otherwise.
Taken Classify(const uint8_t *back, size_t size, const uint8_t *wanted) {
    bool right = true;
    bool erased = true;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t want = wanted != nullptr ? wanted[i] : 0xFF;
        right = right && back[i] == want;
        erased = erased && (back[i] == want || back[i] == 0xFF);
    }
    return right ? Taken::Yes : erased || wanted == nullptr ? Taken::Ignored : Taken::NotErased;
}

}  // namespace

Device::Device(DeviceHandle handle, uint32_t clockHz, const Times &times)
    : handle_(handle), clockHz_(clockHz), times_(times), pageWaitUs_(times.pageUs) {}

uint32_t Device::WaitBytes(double us) const {
    const double bytes = std::ceil(us * clockHz_ / 8e6);
    return bytes >= kOnChipWaitLimit ? kOnChipWaitLimit : static_cast<uint32_t>(bytes);
}

void Device::Header(uint8_t opcode, uint64_t address, std::vector<uint8_t> *out) const {
    out->push_back(opcode);
    if (identity_.fourByteAddresses) {
        out->push_back(static_cast<uint8_t>(address >> 24));
    }
    out->push_back(static_cast<uint8_t>(address >> 16));
    out->push_back(static_cast<uint8_t>(address >> 8));
    out->push_back(static_cast<uint8_t>(address));
}

StatusCode Device::ReadStatus(uint8_t *status) {
    uint8_t answer[2] = {0, 0};
    const SpiSegment frame = Frame(kReadStatus, answer, 2, XFER_CS_ASSERT | XFER_CS_RELEASE);
    const StatusCode result = SPI_Transfer(handle_, &frame, 1, nullptr, nullptr);
    *status = answer[1];
    return result;
}

bool GuardedArea(uint8_t status, int status2, uint64_t size, uint64_t *begin, uint64_t *end) {
    *begin = *end = 0;
    const bool complement = status2 >= 0 && (status2 & 0x40) != 0;
    if ((status & 0x40) != 0 || complement) {
        *end = size;
        return false;
    }
    const unsigned bp = (status >> 2) & 7u;
    if (bp == 0) {
        return true;
    }
    const bool bottom = (status & 0x20) != 0 || (status2 >= 0 && (status2 & 0x20) != 0);
    const uint64_t guarded = bp == 7 ? size : size >> (7 - bp);
    *begin = bp == 7 || bottom ? 0 : size - guarded;
    *end = *begin + guarded;
    return true;
}

StatusCode Device::ReadStatus2(int *status2) {
    *status2 = -1;
    if (identity_.status2 < 0) {
        return 0;
    }
    uint8_t answer[2] = {0, 0};
    const SpiSegment frame = Frame(kReadStatus2, answer, 2, XFER_CS_ASSERT | XFER_CS_RELEASE);
    const StatusCode result = SPI_Transfer(handle_, &frame, 1, nullptr, nullptr);
    *status2 = status2_ = answer[1];
    return result;
}

StatusCode Device::ProtectedArea(uint8_t *status, uint64_t *begin, uint64_t *end, int *status2,
                                 bool *placed) {
    *begin = *end = 0;
    int second = -1;
    if (const StatusCode result = ReadStatus(status); result != 0) {
        return result;
    }
    if (const StatusCode result = ReadStatus2(&second); result != 0) {
        return result;
    }
    const bool known = GuardedArea(*status, second, identity_.size, begin, end);
    if (status2 != nullptr) {
        *status2 = second;
    }
    if (placed != nullptr) {
        *placed = known;
    }
    return 0;
}

double Device::pageMaxUs() const {
    return tablePageMaxUs_ > 0 ? tablePageMaxUs_ : std::max(times_.pageUs * kBusyLimitFactor, 1e6);
}

double Device::chipEraseTypicalUs() const {
    return tableChipTypicalUs_ > 0
               ? tableChipTypicalUs_
               : times_.chipUsPerMiB * static_cast<double>(identity_.size) / (1 << 20);
}

double Device::chipEraseMaxUs() const {
    return tableChipMaxUs_ > 0
               ? tableChipMaxUs_
               : std::max(chipEraseTypicalUs() * kBusyLimitFactor, kBusyLimitFloorUs);
}

StatusCode Device::Unprotect(Unprotected *result) {
    *result = Unprotected{};
    if (const StatusCode status = ReadStatus(&result->status1Before); status != 0) {
        return status;
    }
    if (const StatusCode status = ReadStatus2(&result->status2Before); status != 0) {
        return status;
    }
    // Register 1 written all zero clears every layout's protect bits (busy and the latch are
    // read-only); register 2 loses its complement (6) and top/bottom (5) bits only, as its
    // others are settings. Both go in one write where there are two.
    const uint8_t write[] = {OP_WRITE_STATUS, 0x00,
                             static_cast<uint8_t>(result->status2Before & ~0x60)};
    const SpiSegment segments[] = {
        Frame(kWriteEnable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Frame(write, nullptr, result->status2Before >= 0 ? 3 : 2, XFER_CS_ASSERT | XFER_CS_RELEASE),
    };
    if (const StatusCode status = SPI_Transfer(handle_, segments, 2, nullptr, nullptr);
        status != 0) {
        return status;
    }
    uint8_t now = 0;
    uint32_t polls = 0;
    if (const StatusCode status = WaitIdle(1000, kStatusWriteMaxUs, &now, &polls); status != 0) {
        return status;
    }
    // The global unlock lifts a power-up lock and takes the latch; a part without locks ignores
    // it and keeps the latch, cleared after as it was.
    uint8_t latch[2] = {0, 0};
    const SpiSegment unlock[] = {
        Frame(kWriteEnable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Frame(kGlobalUnlock, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Frame(kReadStatus, latch, 2, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Frame(kWriteDisable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
    };
    if (const StatusCode status = SPI_Transfer(handle_, unlock, 4, nullptr, nullptr); status != 0) {
        return status;
    }
    result->unlockTaken = unlockTaken_ = (latch[1] & kStatusWriteEnabled) == 0;
    ignoredOne_ = false;
    if (const StatusCode status = ReadStatus(&result->status1); status != 0) {
        return status;
    }
    idleErrorBits_ = result->status1 & kStatusErrors;
    return ReadStatus2(&result->status2);
}

bool Device::StickyError(uint8_t status) const {
    return (status & kStatusBusy) != 0 && (status & kStatusErrors & ~idleErrorBits_) != 0;
}

StatusCode Device::ClearSticky(uint8_t shown, uint8_t *status) {
    refusal_ = Refusal{Refusal::How::Sticky, shown};
    const SpiSegment frame = Frame(kClearStatus, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE);
    if (const StatusCode result = SPI_Transfer(handle_, &frame, 1, nullptr, nullptr); result != 0) {
        return result;
    }
    return ReadStatus(status);
}

StatusCode Device::CheckFlags(uint8_t flags, bool *refused) {
    *refused = identity_.flagStatus && (flags & kFlagErrors) != 0;
    if (!*refused) {
        return 0;
    }
    refusal_ = Refusal{Refusal::How::Flags, flags};
    const SpiSegment frame = Frame(kClearFlags, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE);
    return SPI_Transfer(handle_, &frame, 1, nullptr, nullptr);
}

StatusCode Device::Check(uint64_t address, const uint8_t *wanted, Taken *taken) {
    std::vector<uint8_t> back(identity_.pageSize);
    if (const StatusCode result = Read(address, back.data(), identity_.pageSize); result != 0) {
        return result;
    }
    *taken = Classify(back.data(), back.size(), wanted);
    ignoredOne_ = ignoredOne_ || *taken == Taken::Ignored;
    return 0;
}

StatusCode Device::WaitIdle(double stepUs, double limitUs, uint8_t *status, uint32_t *polls) {
    *polls = 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Timed from before the poll: a busy answer counts only from a poll begun past the
        // limit, however long the host took over it.
        const double sentUs =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        uint8_t answer[2] = {0, 0};
        const bool onChip = WaitBytes(stepUs) < kOnChipWaitLimit;
        const SpiSegment segments[] = {
            Clocks(onChip ? WaitBytes(stepUs) : 0),
            Frame(kReadStatus, answer, 2, XFER_CS_ASSERT | XFER_CS_RELEASE)};
        if (!onChip) {
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(stepUs)));
        }
        if (const StatusCode result = SPI_Transfer(handle_, segments, 2, nullptr, nullptr);
            result != 0) {
            return result;
        }
        ++*polls;
        *status = answer[1];
        if ((*status & kStatusBusy) == 0 || StickyError(*status) || sentUs > limitUs) {
            return 0;
        }
    }
}

StatusCode Device::Identify(Identity *identity) {
    identity_ = Identity{};
    uint8_t id[3] = {0, 0, 0};
    uint8_t status[2] = {0, 0};
    const SpiSegment segments[] = {
        Frame(kReleasePowerDown, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Clocks(WaitBytes(kPowerUpUs)),
        Frame(kReadId, nullptr, 1, XFER_CS_ASSERT),
        Frame(nullptr, id, 3, XFER_CS_RELEASE),
        Frame(kReadStatus, status, 2, XFER_CS_ASSERT | XFER_CS_RELEASE),
    };
    if (const StatusCode result = SPI_Transfer(handle_, segments, 5, nullptr, nullptr);
        result != 0) {
        return result;
    }
    // An operation left running by an earlier program: the part answers nothing but the status
    // read until it ends, so its identification is read again after. An absent part's status
    // reads all ones. A sticky error left by an earlier run holds the part busy for good with
    // bit 5 or 6 set: those get a clear status first, which a part merely busy ignores (its
    // protect bits may sit there).
    idleErrorBits_ = kStatusErrors;
    if ((status[1] & kStatusBusy) != 0 && status[1] != 0xFF) {
        const auto start = std::chrono::steady_clock::now();
        if ((status[1] & kStatusErrors) != 0) {
            if (const StatusCode result = ClearSticky(status[1], &status[1]); result != 0) {
                return result;
            }
            identity_.clearedError = (status[1] & kStatusBusy) == 0;
        }
        uint32_t polls = 0;
        if ((status[1] & kStatusBusy) != 0) {
            if (const StatusCode result = WaitIdle(1000, kIdentifyWaitUs, &status[1], &polls);
                result != 0) {
                return result;
            }
        }
        identity_.waitedUs =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        if ((status[1] & kStatusBusy) != 0) {
            identity_.status = status[1];
            identity_.stillBusy = true;
            *identity = identity_;
            return 0;
        }
        if (const StatusCode result = SPI_Transfer(handle_, segments + 2, 2, nullptr, nullptr);
            result != 0) {
            return result;
        }
    }
    std::copy(id, id + 3, identity_.id);
    identity_.status = status[1];
    const bool answered = std::any_of(id, id + 3, [](uint8_t b) { return b != 0xFF; }) &&
                          std::any_of(id, id + 3, [](uint8_t b) { return b != 0x00; });
    if (!answered) {
        *identity = identity_;
        return 0;
    }
    if (id[2] >= 10 && id[2] <= 32) {
        identity_.size = uint64_t{1} << id[2];
    }
    // Register 2 and the flag status, each answered 0xFF (the released bus) by a part without
    // it: no register of either reads all ones while idle (a flag status shows ready, bit 7,
    // with four-byte mode, bit 0, and every error only after four kinds at once).
    uint8_t more[4] = {0, 0, 0, 0};
    const SpiSegment registers[] = {
        Frame(kReadStatus2, more, 2, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Frame(kReadFlags, more + 2, 2, XFER_CS_ASSERT | XFER_CS_RELEASE),
    };
    if (const StatusCode result = SPI_Transfer(handle_, registers, 2, nullptr, nullptr);
        result != 0) {
        return result;
    }
    identity_.status2 = status2_ = more[1] != 0xFF ? more[1] : -1;
    ignoredOne_ = unlockTaken_ = false;
    identity_.flagStatus = more[3] != 0xFF;
    bool flagged = false;
    if (const StatusCode result = CheckFlags(more[3], &flagged); result != 0) {
        return result;
    }
    identity_.clearedError = identity_.clearedError || flagged;
    idleErrorBits_ = identity_.status & kStatusErrors;

    // The discoverable parameter table, any revision: what it says of the part counts, the
    // capacity byte and the common erases only where it says nothing.
    const TableRead readTable = [this](uint32_t address, uint8_t *out, uint32_t count) {
        const uint8_t command[] = {OP_READ_TABLE, static_cast<uint8_t>(address >> 16),
                                   static_cast<uint8_t>(address >> 8),
                                   static_cast<uint8_t>(address), 0};
        const SpiSegment frame[] = {Frame(command, nullptr, 5, XFER_CS_ASSERT),
                                    Frame(nullptr, out, count, XFER_CS_RELEASE)};
        return SPI_Transfer(handle_, frame, 2, nullptr, nullptr);
    };
    uint32_t tableStatus = 0;
    std::string why;
    const std::optional<FlashGeometry> table = ReadParameterTable(readTable, &tableStatus, &why);
    if (tableStatus != 0) {
        return tableStatus;
    }
    std::vector<EraseType> erases;
    std::vector<uint32_t> kept;  // the table's erase index of each erase kept
    if (table) {
        identity_.size = table->size;
        identity_.sizeFromTable = true;
        identity_.pageSize = table->pageSize;
    }
    // Beyond 16 MiB every command carries four address bytes, with the 4-byte opcodes.
    identity_.fourByteAddresses = identity_.size > (16u << 20);
    if (table) {
        for (size_t i = 0; i < table->erases.size(); ++i) {
            const FlashGeometry::Erase &e = table->erases[i];
            const uint8_t opcode = !identity_.fourByteAddresses ? e.opcode
                                   : e.opcode4 != 0             ? e.opcode4
                                                                : FourByteErase(e.opcode);
            if (opcode == 0) {
                continue;  // no 4-byte form: unusable on a part driven with 4 address bytes
            }
            erases.push_back(EraseType{e.size, opcode, static_cast<double>(e.typicalUs),
                                       static_cast<double>(e.maxUs)});
            kept.push_back(static_cast<uint32_t>(i));
        }
        tablePageMaxUs_ = table->pageProgramMaxUs;
        tableChipTypicalUs_ = static_cast<double>(table->chipEraseTypicalUs);
        tableChipMaxUs_ = static_cast<double>(table->chipEraseMaxUs);
    }
    if (erases.empty()) {
        kept.clear();
        for (const EraseType &common : {EraseType{4096, 0x20, 0, 0}, EraseType{32768, 0x52, 0, 0},
                                        EraseType{65536, 0xD8, 0, 0}}) {
            const uint8_t opcode =
                identity_.fourByteAddresses ? FourByteErase(common.opcode) : common.opcode;
            if (opcode != 0) {
                erases.push_back(EraseType{common.size, opcode, 0, 0});
            }
        }
    }
    for (EraseType &type : erases) {
        // The table's times where it has them; else between the common typical times, by
        // size: a larger block takes longer.
        if (type.typicalUs <= 0) {
            type.typicalUs = type.size <= 4096    ? times_.sector4kUs
                             : type.size <= 32768 ? times_.block32kUs
                                                  : times_.block64kUs * (type.size / 65536.0);
        }
        if (type.maxUs <= 0) {
            type.maxUs = std::max(type.typicalUs * kBusyLimitFactor, kBusyLimitFloorUs);
        }
    }
    // The sector map, on the erases kept: a region none of them erases makes the map unusable,
    // and the part is then taken as uniform.
    if (table && table->regions.size() > 1 && !kept.empty()) {
        std::vector<Region> regions;
        for (const FlashGeometry::Region &r : table->regions) {
            uint32_t types = 0;
            for (size_t k = 0; k < kept.size(); ++k) {
                types |= (r.eraseMask >> kept[k] & 1u) << k;
            }
            regions.push_back(Region{r.begin, r.size, types});
        }
        if (std::all_of(regions.begin(), regions.end(),
                        [](const Region &r) { return r.types != 0; })) {
            identity_.regions = regions;
        }
    }
    identity_.erases = erases;
    // Each erase's wait starts below its typical time, where Erase keeps it.
    eraseWaitUs_.clear();
    for (const EraseType &type : identity_.erases) {
        eraseWaitUs_.push_back(type.typicalUs * 3 / 4);
    }
    *identity = identity_;
    return 0;
}

StatusCode Device::Read(uint64_t address, uint8_t *data, uint32_t size) {
    std::vector<uint8_t> header;
    // Fast read: its dummy byte gives slower parts their time at the bus clock.
    Header(identity_.fourByteAddresses ? OP_FAST_READ_4B : OP_FAST_READ, address, &header);
    header.push_back(0);
    const SpiSegment segments[] = {
        Frame(header.data(), nullptr, static_cast<uint32_t>(header.size()), XFER_CS_ASSERT),
        Frame(nullptr, data, size, XFER_CS_RELEASE)};
    return SPI_Transfer(handle_, segments, 2, nullptr, nullptr);
}

StatusCode Device::Erase(uint64_t address, const EraseType &type, Taken *taken) {
    // The wait learnt for this size of erase; the caller's type may be a copy of ours.
    size_t which = 0;
    while (which + 1 < identity_.erases.size() && identity_.erases[which].size != type.size) {
        ++which;
    }
    double &waitUs = eraseWaitUs_[which];
    std::vector<uint8_t> header;
    Header(type.opcode, address, &header);
    // A status read at 15/16 of the wait tells whether the wait could be shorter; the one at
    // its end whether it was long enough.
    const uint32_t wait = WaitBytes(waitUs);
    const uint32_t late = std::max<uint32_t>(1, wait / 16);
    uint8_t early[2] = {0, 0};
    uint8_t final[2] = {0, 0};
    uint8_t flags[2] = {0, 0};
    const SpiSegment segments[] = {
        Frame(kWriteEnable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Frame(header.data(), nullptr, static_cast<uint32_t>(header.size()),
              XFER_CS_ASSERT | XFER_CS_RELEASE),
        Clocks(wait > late ? wait - late : 0),
        Frame(kReadStatus, early, 2, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Clocks(late),
        Frame(kReadStatus, final, 2, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Frame(kReadFlags, flags, 2, XFER_CS_ASSERT | XFER_CS_RELEASE),
    };
    if (const StatusCode result =
            SPI_Transfer(handle_, segments, identity_.flagStatus ? 7 : 6, nullptr, nullptr);
        result != 0) {
        return result;
    }
    *taken = Taken::Yes;
    uint8_t status = final[1];
    // The wait aims below most erases (it shrinks by 1/16 when one ends before 15/16 of it and
    // grows by 1/128 when one outlasts it: it settles near the fastest ninth): an erase shorter
    // than the wait leaves the part idle until the wait ends, while past it the host polls in
    // small steps, so an erase that runs longer costs a fraction of a step and a round trip.
    if ((status & kStatusBusy) == 0) {
        if ((early[1] & kStatusBusy) == 0) {
            waitUs -= waitUs / 16;
        }
    } else if (!StickyError(status)) {
        const double stepUs = std::max(waitUs / 256, 250.0);
        uint32_t polls = 0;
        if (const StatusCode result =
                WaitIdle(stepUs, std::max(type.maxUs - waitUs, stepUs), &status, &polls);
            result != 0) {
            return result;
        }
        waitUs += waitUs / 128;
    }
    return Finished(status, flags[1], address, nullptr, taken);
}

StatusCode Device::Finished(uint8_t status, uint8_t flags, uint64_t address, const uint8_t *wanted,
                            Taken *taken) {
    *taken = Taken::Yes;
    if (StickyError(status)) {
        *taken = Taken::No;
        return ClearSticky(status, &status);
    }
    if ((status & kStatusBusy) != 0) {
        *taken = Taken::StillBusy;
        return 0;
    }
    bool flagged = false;
    if (const StatusCode result = CheckFlags(flags, &flagged); result != 0 || flagged) {
        *taken = Taken::No;
        return result;
    }
    // A finished operation clears write enable; one refused may leave it set.
    if ((status & kStatusWriteEnabled) != 0) {
        refusal_ = Refusal{Refusal::How::LatchKept, status};
        *taken = Taken::No;
        return 0;
    }
    return Check(address, wanted, taken);
}

StatusCode Device::EraseChip(Taken *taken) {
    const SpiSegment segments[] = {
        Frame(kWriteEnable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Frame(kChipErase, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
    };
    if (const StatusCode result = SPI_Transfer(handle_, segments, 2, nullptr, nullptr);
        result != 0) {
        return result;
    }
    const double limitUs = chipEraseMaxUs();
    const auto start = std::chrono::steady_clock::now();
    uint8_t status = 0;
    // Seconds long: the host sleeps between polls, from a millisecond up to a tenth of a second.
    for (double stepUs = 0;; stepUs = std::min(std::max(stepUs * 2, 1000.0), 100000.0)) {
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(stepUs)));
        const double sentUs =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        if (const StatusCode result = ReadStatus(&status); result != 0) {
            return result;
        }
        if ((status & kStatusBusy) == 0 || StickyError(status) || sentUs > limitUs) {
            break;
        }
    }
    uint8_t flags[2] = {0, 0};
    if (identity_.flagStatus) {
        const SpiSegment frame = Frame(kReadFlags, flags, 2, XFER_CS_ASSERT | XFER_CS_RELEASE);
        if (const StatusCode result = SPI_Transfer(handle_, &frame, 1, nullptr, nullptr);
            result != 0) {
            return result;
        }
    }
    return Finished(status, flags[1], 0, nullptr, taken);
}

void Device::Adapt(const Pace &pace, size_t attemptBytes) {
    if (streaming_ || pace.seen == 0) {
        return;
    }
    const double attemptUs = static_cast<double>(attemptBytes) * 8e6 / clockHz_;
    if (pace.overruns == 0) {
        if (pace.byHalf == pace.seen) {
            pageWaitUs_ -= pageWaitUs_ * 3 / 8;
        } else if (pace.byLate == pace.seen) {
            pageWaitUs_ -= pageWaitUs_ / 32;
        }
    } else {
        // A page that outlasted its wait ran at least until the last attempt it made ignored.
        pageWaitUs_ = std::max(pageWaitUs_ + pageWaitUs_ / 32,
                               pageWaitUs_ + pace.overrunSlots * (attemptUs + pageWaitUs_));
    }
    window_.seen += pace.seen;
    window_.overruns += pace.overruns;
    window_.byLate += pace.byLate;
    if (window_.seen < kPaceWindow) {
        return;
    }
    // Times that vary both ways about the wait: some pages done well before its end, others
    // past it, each of those costing a whole attempt and wait more. Attempts sent back to back
    // then cost less: a page waits on average half an attempt past its end.
    const double overrunRate = static_cast<double>(window_.overruns) / window_.seen;
    const double earlyRate = static_cast<double>(window_.byLate) / window_.seen;
    streaming_ = overrunRate * (attemptUs + pageWaitUs_) > attemptUs / 2 && earlyRate >= 0.125;
    window_ = Pace{};
}

StatusCode Device::Program(const std::vector<PageWrite> &pages, Programmed *result) {
    *result = Programmed{};
    const size_t none = pages.size();
    if (pages.empty()) {
        return 0;
    }
    const uint32_t pageSize = identity_.pageSize;
    const bool flagged = identity_.flagStatus;
    const uint8_t opcode = identity_.fourByteAddresses ? OP_PROGRAM_4B : OP_PROGRAM;
    // Per attempt, two bytes each with the answer second: the status after its write enable,
    // after its program, the flags, and the status at half and at 15/16 of the wait after it.
    constexpr size_t kAnswers = 10;
    std::vector<size_t> pending(pages.size());  // indices into pages; those sent again first
    std::iota(pending.begin(), pending.end(), size_t{0});
    size_t lastTaken = none;
    // A failure: its page, and the status and flags that told it.
    const auto fail = [&](size_t page, uint8_t status, uint8_t flags) -> StatusCode {
        result->failed = page;
        if (page == lastTaken) {
            --result->pages;
        }
        Taken taken = Taken::Yes;
        const StatusCode finish =
            Finished(status, flags, pages[page].address, pages[page].data, &taken);
        result->taken = taken;
        return finish;
    };
    // Polls from the host until the part is idle, at most its longest page.
    const auto settle = [&](uint8_t *status) {
        uint32_t polls = 0;
        return WaitIdle(std::max(pageWaitUs_ / 16, 20.0), pageMaxUs(), status, &polls);
    };
    while (!pending.empty()) {
        const size_t count = std::min(pending.size(), kAttemptsPerTransaction);
        const uint32_t gap = streaming_ ? 0 : WaitBytes(pageWaitUs_);
        const uint32_t half = gap / 2;
        const uint32_t late = gap == 0 ? 0 : std::max<uint32_t>(1, gap / 16);
        std::vector<std::vector<uint8_t>> headers(count);
        std::vector<uint8_t> answers(count * kAnswers, 0);
        std::vector<SpiSegment> segments;
        segments.reserve(count * 11);
        for (size_t i = 0; i < count; ++i) {
            const PageWrite &page = pages[pending[i]];
            uint8_t *answer = &answers[kAnswers * i];
            Header(opcode, page.address, &headers[i]);
            segments.push_back(Frame(kWriteEnable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE));
            segments.push_back(Frame(kReadStatus, answer, 2, XFER_CS_ASSERT | XFER_CS_RELEASE));
            segments.push_back(Frame(headers[i].data(), nullptr,
                                     static_cast<uint32_t>(headers[i].size()), XFER_CS_ASSERT));
            segments.push_back(Frame(page.data, nullptr, pageSize, XFER_CS_RELEASE));
            segments.push_back(Frame(kReadStatus, answer + 2, 2, XFER_CS_ASSERT | XFER_CS_RELEASE));
            if (flagged) {
                segments.push_back(
                    Frame(kReadFlags, answer + 4, 2, XFER_CS_ASSERT | XFER_CS_RELEASE));
            }
            if (gap > 0) {
                segments.push_back(Clocks(half));
                segments.push_back(
                    Frame(kReadStatus, answer + 6, 2, XFER_CS_ASSERT | XFER_CS_RELEASE));
                segments.push_back(Clocks(gap - half - late));
                segments.push_back(
                    Frame(kReadStatus, answer + 8, 2, XFER_CS_ASSERT | XFER_CS_RELEASE));
                segments.push_back(Clocks(late));
            }
        }
        if (const StatusCode status = SPI_Transfer(
                handle_, segments.data(), static_cast<uint32_t>(segments.size()), nullptr, nullptr);
            status != 0) {
            result->failed = pending.front();
            return status;
        }

        // Each attempt's fate from its own answers. An idle part takes the write enable, a busy
        // one ignores it; the status read after it tells which (a busy part shows the latch set
        // as well), so the program after it was sent to a part with its latch set or was
        // certainly ignored: nothing is guessed, nothing needs reading back.
        Pace pace;
        std::vector<size_t> again;
        std::vector<size_t> unsure;  // taken, yet no program ran after it
        size_t previous = count;     // the last attempt taken here
        for (size_t i = 0; i < count; ++i) {
            const size_t page = pending[i];
            const uint8_t *answer = &answers[kAnswers * i];
            const uint8_t before = answer[1];
            const uint8_t after = answer[3];
            const uint8_t flags = flagged ? answer[5] : 0;
            if (StickyError(before)) {
                // Held by the refusal of the last page taken, or of one before this run.
                return fail(lastTaken < none ? lastTaken : page, before, 0);
            }
            if (previous < count) {
                const uint8_t *was = &answers[kAnswers * previous];
                if (i == previous + 1) {
                    pace.Count((before & kStatusBusy) != 0, gap > 0 && (was[7] & kStatusBusy) == 0,
                               gap > 0 && (was[9] & kStatusBusy) == 0);
                }
            }
            if ((before & (kStatusBusy | kStatusWriteEnabled)) != kStatusWriteEnabled) {
                again.push_back(page);
                continue;
            }
            if (previous < count && i > previous + 1) {
                pace.Overran(i - previous - 1);
            }
            previous = i;
            // Refused: held busy with an error, in the flags, or with the latch left set.
            if (StickyError(after)) {
                return fail(page, after, 0);
            }
            if ((flags & kFlagErrors) != 0) {
                return fail(page, 0, flags);
            }
            if ((after & (kStatusBusy | kStatusWriteEnabled)) == kStatusWriteEnabled) {
                return fail(page, after, 0);
            }
            if ((after & kStatusBusy) == 0) {
                // Nothing ran: a quiet refusal, or a program over at once.
                unsure.push_back(page);
                continue;
            }
            ++result->pages;
            lastTaken = page;
        }
        Adapt(pace, 1 + 2 + headers[0].size() + pageSize + 2 + (flagged ? 2 : 0));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
        pending.insert(pending.begin(), again.begin(), again.end());
        if (!unsure.empty() || previous == count) {
            // A page to read back, or a part busy throughout: let it finish first.
            uint8_t status = 0;
            if (const StatusCode wait = settle(&status); wait != 0) {
                result->failed = pending.empty() ? unsure.front() : pending.front();
                return wait;
            }
            if ((status & kStatusBusy) != 0) {
                return fail(lastTaken < none ? lastTaken : pending.front(), status, 0);
            }
        }
        for (const size_t page : unsure) {
            Taken taken = Taken::Yes;
            if (const StatusCode check = Check(pages[page].address, pages[page].data, &taken);
                check != 0) {
                result->failed = page;
                return check;
            }
            if (taken != Taken::Yes) {
                result->failed = page;
                result->taken = taken;
                return 0;
            }
            ++result->pages;
        }
    }
    if (lastTaken == none) {
        return 0;  // every page read back right
    }
    // The last program's end, and its page read back.
    uint8_t status = 0;
    if (const StatusCode wait = settle(&status); wait != 0) {
        result->failed = lastTaken;
        return wait;
    }
    uint8_t flags = 0;
    if (flagged && (status & kStatusBusy) == 0) {
        uint8_t answer[2] = {0, 0};
        const SpiSegment frame = Frame(kReadFlags, answer, 2, XFER_CS_ASSERT | XFER_CS_RELEASE);
        if (const StatusCode read = SPI_Transfer(handle_, &frame, 1, nullptr, nullptr); read != 0) {
            result->failed = lastTaken;
            return read;
        }
        flags = answer[1];
    }
    Taken taken = Taken::Yes;
    if (const StatusCode finish =
            Finished(status, flags, pages[lastTaken].address, pages[lastTaken].data, &taken);
        finish != 0 || taken != Taken::Yes) {
        result->failed = lastTaken;
        result->taken = taken;
        --result->pages;
        return finish;
    }
    return 0;
}

}  // namespace spiflash
