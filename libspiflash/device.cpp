#include "device.h"

#include "table.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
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

constexpr uint8_t kWriteEnable[] = {OP_WRITE_ENABLE};
// A part without the global unlock leaves its latch set: cleared, as it was.
constexpr uint8_t kWriteDisable[] = {0x04};
constexpr uint8_t kReadStatus[] = {OP_READ_STATUS, 0xFF};
constexpr uint8_t kChipErase[] = {OP_CHIP_ERASE};
constexpr uint8_t kReleasePowerDown[] = {OP_RELEASE_POWER_DOWN};
constexpr uint8_t kReadId[] = {OP_READ_ID};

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

void GuardedArea(uint8_t status, uint64_t size, uint64_t *begin, uint64_t *end) {
    *begin = *end = 0;
    const unsigned bp = (status >> 2) & 7u;
    if (bp == 0) {
        return;
    }
    const uint64_t guarded = bp == 7 ? size : size >> (7 - bp);
    *begin = bp == 7 || (status & 0x20) != 0 ? 0 : size - guarded;
    *end = *begin + guarded;
}

StatusCode Device::ProtectedArea(uint8_t *status, uint64_t *begin, uint64_t *end) {
    *begin = *end = 0;
    if (const StatusCode result = ReadStatus(status); result != 0) {
        return result;
    }
    GuardedArea(*status, identity_.size, begin, end);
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

StatusCode Device::Unprotect(uint8_t *status) {
    // Status register 1 written all zero clears every protect bit of the common layouts (the
    // busy and latch bits are read-only); the global unlock lifts a power-up lock and is ignored
    // by parts without one. Each needs its own write enable, and the status write takes time.
    static const uint8_t writeStatus[] = {0x01, 0x00};
    static const uint8_t globalUnlock[] = {0x98};
    const SpiSegment segments[] = {
        Frame(kWriteEnable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Frame(writeStatus, nullptr, 2, XFER_CS_ASSERT | XFER_CS_RELEASE),
    };
    if (const StatusCode result = SPI_Transfer(handle_, segments, 2, nullptr, nullptr);
        result != 0) {
        return result;
    }
    uint32_t polls = 0;
    if (const StatusCode result = WaitIdle(1000, kBusyLimitFloorUs, status, &polls); result != 0) {
        return result;
    }
    const SpiSegment unlock[] = {
        Frame(kWriteEnable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Frame(globalUnlock, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Frame(kWriteDisable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
    };
    if (const StatusCode result = SPI_Transfer(handle_, unlock, 3, nullptr, nullptr); result != 0) {
        return result;
    }
    return ReadStatus(status);
}

StatusCode Device::WaitIdle(double stepUs, double limitUs, uint8_t *status, uint32_t *polls) {
    *polls = 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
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
        const double elapsedUs =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        if ((*status & kStatusBusy) == 0 || elapsedUs > limitUs) {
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
    // reads all ones.
    if ((status[1] & kStatusBusy) != 0 && status[1] != 0xFF) {
        const auto start = std::chrono::steady_clock::now();
        uint32_t polls = 0;
        if (const StatusCode result = WaitIdle(1000, 60e6, &status[1], &polls); result != 0) {
            return result;
        }
        identity_.waitedUs =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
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
    eraseWaitUs_.clear();
    for (const EraseType &type : identity_.erases) {
        eraseWaitUs_.push_back(type.typicalUs);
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
    const SpiSegment segments[] = {
        Frame(kWriteEnable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Frame(header.data(), nullptr, static_cast<uint32_t>(header.size()),
              XFER_CS_ASSERT | XFER_CS_RELEASE),
        Clocks(wait > late ? wait - late : 0),
        Frame(kReadStatus, early, 2, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Clocks(late),
        Frame(kReadStatus, final, 2, XFER_CS_ASSERT | XFER_CS_RELEASE),
    };
    if (const StatusCode result = SPI_Transfer(handle_, segments, 6, nullptr, nullptr);
        result != 0) {
        return result;
    }
    *taken = Taken::Yes;
    uint8_t status = final[1];
    if ((status & kStatusBusy) == 0) {
        if ((early[1] & kStatusBusy) == 0) {
            waitUs -= waitUs / 32;
        }
    } else {
        const double stepUs = std::max(waitUs / 64, 100.0);
        uint32_t polls = 0;
        if (const StatusCode result = WaitIdle(stepUs, type.maxUs, &status, &polls); result != 0) {
            return result;
        }
        waitUs += polls * stepUs;
        if ((status & kStatusBusy) != 0) {
            *taken = Taken::StillBusy;
            return 0;
        }
    }
    // A finished erase clears write enable; one refused leaves it set.
    if ((status & kStatusWriteEnabled) != 0) {
        *taken = Taken::No;
    }
    return 0;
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
        if (const StatusCode result = ReadStatus(&status); result != 0) {
            return result;
        }
        const double elapsedUs =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        if ((status & kStatusBusy) == 0 || elapsedUs > limitUs) {
            break;
        }
    }
    *taken = (status & kStatusBusy) != 0           ? Taken::StillBusy
             : (status & kStatusWriteEnabled) != 0 ? Taken::No
                                                   : Taken::Yes;
    return 0;
}

StatusCode Device::Program(const std::vector<PageWrite> &pages, size_t *done, Taken *taken) {
    *done = 0;
    *taken = Taken::Yes;
    while (*done < pages.size()) {
        const size_t first = *done;
        const size_t count = pages.size() - first;
        const uint32_t wait = WaitBytes(pageWaitUs_);
        const uint32_t late = std::max<uint32_t>(1, wait / 16);
        std::vector<std::vector<uint8_t>> headers(count);
        // Per page: the status at 15/16 of the wait, then at its end.
        std::vector<uint8_t> status(count * 4);
        std::vector<SpiSegment> segments;
        segments.reserve(count * 7);
        for (size_t i = 0; i < count; ++i) {
            const PageWrite &page = pages[first + i];
            Header(identity_.fourByteAddresses ? OP_PROGRAM_4B : OP_PROGRAM, page.address,
                   &headers[i]);
            segments.push_back(Frame(kWriteEnable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE));
            segments.push_back(Frame(headers[i].data(), nullptr,
                                     static_cast<uint32_t>(headers[i].size()), XFER_CS_ASSERT));
            segments.push_back(Frame(page.data, nullptr, identity_.pageSize, XFER_CS_RELEASE));
            segments.push_back(Clocks(wait > late ? wait - late : 0));
            segments.push_back(
                Frame(kReadStatus, &status[4 * i], 2, XFER_CS_ASSERT | XFER_CS_RELEASE));
            segments.push_back(Clocks(late));
            segments.push_back(
                Frame(kReadStatus, &status[4 * i + 2], 2, XFER_CS_ASSERT | XFER_CS_RELEASE));
        }
        if (const StatusCode result = SPI_Transfer(
                handle_, segments.data(), static_cast<uint32_t>(segments.size()), nullptr, nullptr);
            result != 0) {
            return result;
        }
        bool earlyIdle = true;
        size_t i = 0;
        for (; i < count; ++i) {
            const uint8_t final = status[4 * i + 3];
            if ((final & kStatusBusy) != 0) {
                break;
            }
            if ((final & kStatusWriteEnabled) != 0) {
                *done = first + i;
                *taken = Taken::No;
                return 0;
            }
            earlyIdle = earlyIdle && (status[4 * i + 1] & kStatusBusy) == 0;
        }
        if (i == count) {
            *done = pages.size();
            if (earlyIdle) {
                pageWaitUs_ -= pageWaitUs_ / 32;
            }
            return 0;
        }
        // Page i began once page i - 1 had finished and is running still: the next page's write
        // enable came while it was busy and was ignored. Let it end, and send the rest again.
        uint8_t last = 0;
        uint32_t polls = 0;
        if (const StatusCode result = WaitIdle(pageWaitUs_ / 16, pageMaxUs(), &last, &polls);
            result != 0) {
            return result;
        }
        if ((last & kStatusBusy) != 0) {
            *done = first + i;
            *taken = Taken::StillBusy;
            return 0;
        }
        *done = first + i + 1;
        pageWaitUs_ += std::max(pageWaitUs_ / 32, polls * pageWaitUs_ / 16);
    }
    return 0;
}

}  // namespace spiflash
