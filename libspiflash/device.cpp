#include "device.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>

namespace spiflash {
namespace {

constexpr uint8_t OP_WRITE_ENABLE = 0x06;
constexpr uint8_t OP_READ_STATUS = 0x05;
constexpr uint8_t OP_READ = 0x03;
constexpr uint8_t OP_READ_4B = 0x13;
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
        case 0xD8:
            return 0xDC;
        default:
            return 0;
    }
}

uint32_t Word(const std::vector<uint8_t> &bytes, size_t index) {
    const size_t at = index * 4;
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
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
    return std::max(times_.pageUs * kBusyLimitFactor, 1e6);
}

double Device::chipEraseTypicalUs() const {
    return times_.chipUsPerMiB * static_cast<double>(identity_.size) / (1 << 20);
}

double Device::chipEraseMaxUs() const {
    return std::max(chipEraseTypicalUs() * kBusyLimitFactor, kBusyLimitFloorUs);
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

    // The discoverable parameter table: its header, then the first (basic) table.
    static const uint8_t readHeader[] = {OP_READ_TABLE, 0, 0, 0, 0};
    std::vector<uint8_t> header(16);
    const SpiSegment headerFrame[] = {Frame(readHeader, nullptr, 5, XFER_CS_ASSERT),
                                      Frame(nullptr, header.data(), 16, XFER_CS_RELEASE)};
    if (const StatusCode result = SPI_Transfer(handle_, headerFrame, 2, nullptr, nullptr);
        result != 0) {
        return result;
    }
    std::vector<uint8_t> table;
    if (header[0] == 'S' && header[1] == 'F' && header[2] == 'D' && header[3] == 'P') {
        const uint32_t words = std::min<uint32_t>(header[11], 16);
        const uint32_t pointer = header[12] | header[13] << 8 | header[14] << 16;
        table.resize(words * 4u);
        const uint8_t readTable[] = {OP_READ_TABLE, static_cast<uint8_t>(pointer >> 16),
                                     static_cast<uint8_t>(pointer >> 8),
                                     static_cast<uint8_t>(pointer), 0};
        const SpiSegment tableFrame[] = {Frame(readTable, nullptr, 5, XFER_CS_ASSERT),
                                         Frame(nullptr, table.data(), words * 4, XFER_CS_RELEASE)};
        if (words > 0) {
            if (const StatusCode result = SPI_Transfer(handle_, tableFrame, 2, nullptr, nullptr);
                result != 0) {
                return result;
            }
        }
    }
    if (table.size() >= 8) {
        // Second word: the density in bits, as bits - 1 or, with bit 31 set, as a power of two.
        const uint32_t density = Word(table, 1);
        const uint64_t bits =
            (density & 0x80000000u) != 0
                ? ((density & 0x7FFFFFFFu) < 64 ? uint64_t{1} << (density & 0x3F) : 0)
                : uint64_t{density} + 1;
        if (bits >= 8192) {
            identity_.size = bits / 8;
            identity_.sizeFromTable = true;
        }
    }
    identity_.fourByteAddresses = identity_.size > (16u << 20);
    std::vector<EraseType> erases;
    if (table.size() >= 36) {
        // Words 8 and 9: four erase types, each a size exponent and an opcode (size 0: none).
        for (size_t word = 7; word <= 8; ++word) {
            const uint32_t value = Word(table, word);
            for (int half = 0; half < 2; ++half) {
                const uint8_t exponent = static_cast<uint8_t>(value >> (16 * half));
                const uint8_t opcode = static_cast<uint8_t>(value >> (16 * half + 8));
                if (exponent >= 9 && exponent <= 24) {
                    erases.push_back(EraseType{uint32_t{1} << exponent, opcode, 0, 0});
                }
            }
        }
    }
    if (erases.empty()) {
        erases = {{4096, 0x20, 0, 0}, {32768, 0x52, 0, 0}, {65536, 0xD8, 0, 0}};
    }
    std::sort(erases.begin(), erases.end(),
              [](const EraseType &a, const EraseType &b) { return a.size < b.size; });
    for (EraseType &type : erases) {
        if (identity_.fourByteAddresses) {
            type.opcode = FourByteErase(type.opcode);
        }
        // Between the part's typical times, by size: a larger block takes longer.
        type.typicalUs = type.size <= 4096    ? times_.sector4kUs
                         : type.size <= 32768 ? times_.block32kUs
                                              : times_.block64kUs * (type.size / 65536.0);
        type.maxUs = std::max(type.typicalUs * kBusyLimitFactor, kBusyLimitFloorUs);
    }
    erases.erase(std::remove_if(erases.begin(), erases.end(),
                                [](const EraseType &type) { return type.opcode == 0; }),
                 erases.end());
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
    Header(identity_.fourByteAddresses ? OP_READ_4B : OP_READ, address, &header);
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
