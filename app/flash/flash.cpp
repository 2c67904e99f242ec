/*
 * Drives a serial NOR flash by building whole command sequences as SpiSegment arrays and sending
 * each with SPI_Transfer, waits included. Identify comes first: it fills info_ (size, address
 * width, erase types) and eraseWaitUs_, on which the other operations rely. Erase and Program
 * learn their waits, trimming them when the part was ready early and lengthening them when it was
 * still busy. The StatusCode tells only how the transfers went; whether the part accepted and
 * finished an operation comes back in Taken, which has a meaning only when the status is 0.
 */
#include "flash.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

constexpr uint8_t OP_WRITE_ENABLE = 0x06;
constexpr uint8_t OP_READ_STATUS = 0x05;
constexpr uint8_t OP_READ = 0x03;
// The _4B opcodes carry a four-byte address by themselves, so the part's address mode need not be
// switched.
constexpr uint8_t OP_READ_4B = 0x13;
constexpr uint8_t OP_PROGRAM = 0x02;
constexpr uint8_t OP_PROGRAM_4B = 0x12;
constexpr uint8_t OP_CHIP_ERASE = 0xC7;
constexpr uint8_t OP_READ_ID = 0x9F;
constexpr uint8_t OP_READ_TABLE = 0x5A;
constexpr uint8_t OP_RELEASE_POWER_DOWN = 0xAB;

constexpr uint8_t kWriteEnable[] = {OP_WRITE_ENABLE};
// The second byte is filler that clocks the status out, so the status is the second byte received.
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

// Passes time on the bus without touching chip select: at 30 MHz, 1 ms is 3750 bytes. It goes
// between frames that have released the part.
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
        // The 32 KiB erase 0x52 ends here too, so Identify drops it on a part with four-byte
        // addresses.
        default:
            return 0;
    }
}

// Little-endian, with the index counted from 0; the caller checks that the table holds (index + 1)
// * 4 bytes.
uint32_t Word(const std::vector<uint8_t> &bytes, size_t index) {
    const size_t at = index * 4;
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

Flash::Flash(DeviceHandle handle, uint32_t clockHz, const FlashTimes &times)
    : handle_(handle), clockHz_(clockHz), times_(times), pageWaitUs_(times.pageUs) {}

// Rounded up, so a wait is not cut short: 50 us at 30 MHz is 187.5, hence 188 bytes. A result
// equal to kOnChipWaitLimit means "this long or longer", which WaitIdle takes as the sign to sleep
// instead. The comparison is made on the double, before the cast, so a huge wait cannot overflow
// it.
uint32_t Flash::WaitBytes(double us) const {
    const double bytes = std::ceil(us * clockHz_ / 8e6);
    return bytes >= kOnChipWaitLimit ? kOnChipWaitLimit : static_cast<uint32_t>(bytes);
}

// Appends the opcode and the address, highest byte first: 0x012345 goes out as 01 23 45. The
// address width comes from info_, so the opcode must be of the matching set.
void Flash::Header(uint8_t opcode, uint64_t address, std::vector<uint8_t> *out) const {
    out->push_back(opcode);
    if (info_.fourByteAddresses) {
        out->push_back(static_cast<uint8_t>(address >> 24));
    }
    out->push_back(static_cast<uint8_t>(address >> 16));
    out->push_back(static_cast<uint8_t>(address >> 8));
    out->push_back(static_cast<uint8_t>(address));
}

StatusCode Flash::ReadStatus(uint8_t *status) {
    uint8_t answer[2] = {0, 0};
    const SpiSegment frame = Frame(kReadStatus, answer, 2, XFER_CS_ASSERT | XFER_CS_RELEASE);
    const StatusCode result = SPI_Transfer(handle_, &frame, 1, nullptr, nullptr);
    *status = answer[1];
    return result;
}

// The protected range is [begin, end), worked out from a fresh status read; begin and end are both
// 0 when nothing is protected or the read fails.
StatusCode Flash::ProtectedArea(uint8_t *status, uint64_t *begin, uint64_t *end) {
    *begin = *end = 0;
    if (const StatusCode result = ReadStatus(status); result != 0) {
        return result;
    }
    const unsigned bp = (*status >> 2) & 7u;
    if (bp == 0) {
        return 0;
    }
    // Each step of bp doubles the area, up to half the part at 6 and all of it at 7. On a 16 MiB
    // part, bp 3 guards 16 MiB >> 4 = 1 MiB: the last one, from 15 MiB to 16 MiB, or the first one
    // when bit 5 of the status is set.
    const uint64_t guarded = bp == 7 ? info_.size : info_.size >> (7 - bp);
    *begin = bp == 7 || (*status & 0x20) != 0 ? 0 : info_.size - guarded;
    *end = *begin + guarded;
    return 0;
}

// Polls at least once and returns 0 on running out of time as well, so the caller must look at the
// busy bit in *status to tell the two apart. When a transfer fails, *status keeps what it held
// before that poll.
StatusCode Flash::WaitIdle(double stepUs, double limitUs, uint8_t *status, uint32_t *polls) {
    *polls = 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        uint8_t answer[2] = {0, 0};
        // A step below the limit is clocked in the same transfer as the status read; a longer one
        // is slept before it.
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
        if ((*status & FLASH_STATUS_BUSY) == 0 || elapsedUs > limitUs) {
            return 0;
        }
    }
}

// Returns 0 for a part that does not answer as well: *info then holds just the identification
// bytes, all ones or all zeros, and no erase types.
StatusCode Flash::Identify(FlashInfo *info) {
    info_ = FlashInfo{};
    uint8_t id[3] = {0, 0, 0};
    uint8_t status[2] = {0, 0};
    // The order matters: a part in power-down ignores other commands, so it is released and given
    // time to wake before its identification is read. The opcode and its three answer bytes are
    // one frame, chip select staying asserted between the two segments.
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
    if ((status[1] & FLASH_STATUS_BUSY) != 0 && status[1] != 0xFF) {
        uint8_t last = 0;
        uint32_t polls = 0;
        if (const StatusCode result = WaitIdle(1000, 60e6, &last, &polls); result != 0) {
            return result;
        }
        // Sends just segments 2 and 3 again, the identification opcode and its answer, into the
        // same id array.
        if (const StatusCode result = SPI_Transfer(handle_, segments + 2, 2, nullptr, nullptr);
            result != 0) {
            return result;
        }
    }
    std::copy(id, id + 3, info_.id);
    const bool answered = std::any_of(id, id + 3, [](uint8_t b) { return b != 0xFF; }) &&
                          std::any_of(id, id + 3, [](uint8_t b) { return b != 0x00; });
    if (!answered) {
        *info = info_;
        return 0;
    }
    // The third identification byte is the size as a power of two: 0x18 is 24, hence 16 MiB. A
    // value outside 10 to 32 is not taken as a size, which leaves it to the table below.
    if (id[2] >= 10 && id[2] <= 32) {
        info_.size = uint64_t{1} << id[2];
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
        // Byte 11 is the table's length in 32-bit words and bytes 12 to 14 its address, lowest
        // byte first. Sixteen words are enough, since nothing past the ninth is used here.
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
        // 0x07FFFFFF is 134217728 bits, or 16 MiB; 0x80000020 is 2^32 bits, or 512 MiB. An
        // exponent of 64 or more gives 0, which fails the test below, so the size from the
        // identification stays.
        const uint64_t bits =
            (density & 0x80000000u) != 0
                ? ((density & 0x7FFFFFFFu) < 64 ? uint64_t{1} << (density & 0x3F) : 0)
                : uint64_t{density} + 1;
        if (bits >= 8192) {
            info_.size = bits / 8;
            info_.sizeFromTable = true;
        }
    }
    // Three address bytes reach exactly 16 MiB, so a part of that size still uses them. This must
    // be settled before the erase opcodes are translated below.
    info_.fourByteAddresses = info_.size > (16u << 20);
    std::vector<EraseType> erases;
    if (table.size() >= 36) {
        // Words 8 and 9: four erase types, each a size exponent and an opcode (size 0: none).
        for (size_t word = 7; word <= 8; ++word) {
            // For example 0x520F200C holds exponent 0x0C with opcode 0x20 (4 KiB) in its low half
            // and exponent 0x0F with opcode 0x52 (32 KiB) in its high half.
            const uint32_t value = Word(table, word);
            for (int half = 0; half < 2; ++half) {
                const uint8_t exponent = static_cast<uint8_t>(value >> (16 * half));
                const uint8_t opcode = static_cast<uint8_t>(value >> (16 * half + 8));
                if (exponent >= 9 && exponent <= 24) {
                    erases.push_back(EraseType{uint32_t{1} << exponent, opcode, 0});
                }
            }
        }
    }
    // Without a usable table, the customary 4, 32 and 64 KiB erases are assumed.
    if (erases.empty()) {
        erases = {{4096, 0x20, 0}, {32768, 0x52, 0}, {65536, 0xD8, 0}};
    }
    std::sort(erases.begin(), erases.end(),
              [](const EraseType &a, const EraseType &b) { return a.size < b.size; });
    // Above 32 KiB the typical time grows in proportion to the size: a 256 KiB block counts as
    // four times block64kUs.
    for (EraseType &type : erases) {
        if (info_.fourByteAddresses) {
            type.opcode = FourByteErase(type.opcode);
        }
        // Between the part's typical times, by size: a larger block takes longer.
        type.typicalUs = type.size <= 4096    ? times_.sector4kUs
                         : type.size <= 32768 ? times_.block32kUs
                                              : times_.block64kUs * (type.size / 65536.0);
    }
    // Types without an opcode must go before the waits are listed, because eraseWaitUs_ runs
    // parallel to info_.erases by index. The list can come out empty.
    erases.erase(std::remove_if(erases.begin(), erases.end(),
                                [](const EraseType &type) { return type.opcode == 0; }),
                 erases.end());
    info_.erases = erases;
    // Identifying again discards the erase waits learnt so far; pageWaitUs_ is kept.
    eraseWaitUs_.clear();
    for (const EraseType &type : info_.erases) {
        eraseWaitUs_.push_back(type.typicalUs);
    }
    *info = info_;
    return 0;
}

// One frame from opcode to last data byte, received straight into the caller's buffer. There is no
// busy check: the part must be idle, as Erase and Program leave it when they report Taken::Yes.
StatusCode Flash::Read(uint64_t address, uint8_t *data, uint32_t size) {
    std::vector<uint8_t> header;
    Header(info_.fourByteAddresses ? OP_READ_4B : OP_READ, address, &header);
    const SpiSegment segments[] = {
        Frame(header.data(), nullptr, static_cast<uint32_t>(header.size()), XFER_CS_ASSERT),
        Frame(nullptr, data, size, XFER_CS_RELEASE)};
    return SPI_Transfer(handle_, segments, 2, nullptr, nullptr);
}

// Needs at least one entry in info_.erases, as its wait is looked up without a check. *taken is
// not written when the first transfer fails.
StatusCode Flash::Erase(uint64_t address, const EraseType &type, Taken *taken) {
    // The wait learnt for this size of erase; the caller's type may be a copy of ours.
    size_t which = 0;
    // Stops at the last entry, so a size that is not listed shares the wait of the largest type.
    while (which + 1 < info_.erases.size() && info_.erases[which].size != type.size) {
        ++which;
    }
    double &waitUs = eraseWaitUs_[which];
    std::vector<uint8_t> header;
    Header(type.opcode, address, &header);
    // A status read at 15/16 of the wait tells whether the wait could be shorter; the one at
    // its end whether it was long enough.
    const uint32_t wait = WaitBytes(waitUs);
    // A wait of 160000 bytes is split into 150000 before the early read and 10000 after it. The
    // minimum of 1 keeps some time between the two reads when the wait is tiny.
    const uint32_t late = std::max<uint32_t>(1, wait / 16);
    uint8_t early[2] = {0, 0};
    uint8_t final[2] = {0, 0};
    // Write enable needs a frame of its own, since it takes effect when chip select is released;
    // the erase likewise starts at the release after its address.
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
    if ((status & FLASH_STATUS_BUSY) == 0) {
        if ((early[1] & FLASH_STATUS_BUSY) == 0) {
            // Trimming by 1/32 stays inside the 1/16 just seen to be idle: 64 ms becomes 62 ms,
            // while the part was already done at 60 ms. The wait thus settles where the early read
            // finds the part busy and the final one finds it idle.
            waitUs -= waitUs / 32;
        }
    } else {
        // Polling in steps of 1/64 of the wait finds the real end closely; the floor of 100 us
        // keeps short waits from polling too often.
        const double stepUs = std::max(waitUs / 64, 100.0);
        uint32_t polls = 0;
        if (const StatusCode result =
                WaitIdle(stepUs, std::max(type.typicalUs * kBusyLimitFactor, kBusyLimitFloorUs),
                         &status, &polls);
            result != 0) {
            return result;
        }
        // The time polled is added to the wait for the next erase of this size: 64 ms and three
        // polls of 1 ms make 67 ms.
        waitUs += polls * stepUs;
        if ((status & FLASH_STATUS_BUSY) != 0) {
            *taken = Taken::StillBusy;
            return 0;
        }
    }
    // A finished erase clears write enable; one refused leaves it set.
    if ((status & FLASH_STATUS_WEL) != 0) {
        *taken = Taken::No;
    }
    return 0;
}

// The waiting is done by the host, and nothing is learnt from it. *taken is written once polling
// has ended, not when a transfer fails.
StatusCode Flash::EraseChip(Taken *taken) {
    const SpiSegment segments[] = {
        Frame(kWriteEnable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
        Frame(kChipErase, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE),
    };
    if (const StatusCode result = SPI_Transfer(handle_, segments, 2, nullptr, nullptr);
        result != 0) {
        return result;
    }
    // The typical time is given per MiB, so it is scaled by the size Identify found.
    const double typicalUs = times_.chipUsPerMiB * static_cast<double>(info_.size) / (1 << 20);
    const double limitUs = std::max(typicalUs * kBusyLimitFactor, kBusyLimitFloorUs);
    const auto start = std::chrono::steady_clock::now();
    uint8_t status = 0;
    // Seconds long: the host sleeps between polls, from a millisecond up to a tenth of a second.
    for (double stepUs = 0;; stepUs = std::min(std::max(stepUs * 2, 1000.0), 100000.0)) {
        // The steps run 0, 1, 2, 4 ms and so on up to 100 ms. The first poll comes at once, so a
        // refused erase, idle with write enable still set, is reported without a wait.
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(stepUs)));
        if (const StatusCode result = ReadStatus(&status); result != 0) {
            return result;
        }
        const double elapsedUs =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        if ((status & FLASH_STATUS_BUSY) == 0 || elapsedUs > limitUs) {
            break;
        }
    }
    *taken = (status & FLASH_STATUS_BUSY) != 0  ? Taken::StillBusy
             : (status & FLASH_STATUS_WEL) != 0 ? Taken::No
                                                : Taken::Yes;
    return 0;
}

// Sends all pages in one transfer, each with its own write enable, wait and two status reads, then
// judges them from the statuses. Every page must supply FLASH_PAGE bytes. *done counts the pages
// confirmed from the start, so with Taken::No or Taken::StillBusy it is the index of the page in
// question. After a failed transfer, pages beyond *done may have been programmed too.
StatusCode Flash::Program(const std::vector<PageWrite> &pages, size_t *done, Taken *taken) {
    *done = 0;
    *taken = Taken::Yes;
    // A further round starts only after at least one more page is done, so the loop ends.
    while (*done < pages.size()) {
        const size_t first = *done;
        const size_t count = pages.size() - first;
        const uint32_t wait = WaitBytes(pageWaitUs_);
        const uint32_t late = std::max<uint32_t>(1, wait / 16);
        // Headers and statuses get their full size here, because the segments hold pointers into
        // them until the transfer returns.
        std::vector<std::vector<uint8_t>> headers(count);
        // Per page: the status at 15/16 of the wait, then at its end.
        std::vector<uint8_t> status(count * 4);
        std::vector<SpiSegment> segments;
        segments.reserve(count * 7);
        for (size_t i = 0; i < count; ++i) {
            const PageWrite &page = pages[first + i];
            Header(info_.fourByteAddresses ? OP_PROGRAM_4B : OP_PROGRAM, page.address, &headers[i]);
            segments.push_back(Frame(kWriteEnable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE));
            segments.push_back(Frame(headers[i].data(), nullptr,
                                     static_cast<uint32_t>(headers[i].size()), XFER_CS_ASSERT));
            segments.push_back(Frame(page.data, nullptr, FLASH_PAGE, XFER_CS_RELEASE));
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
            // Each page has four bytes, and the first of each pair arrived while the opcode was
            // being sent: the early status is byte 1, the final one byte 3.
            const uint8_t final = status[4 * i + 3];
            if ((final & FLASH_STATUS_BUSY) != 0) {
                break;
            }
            // Idle with write enable still set means the page was refused. The pages after it went
            // out in the same transfer, but their outcome is not looked at.
            if ((final & FLASH_STATUS_WEL) != 0) {
                *done = first + i;
                *taken = Taken::No;
                return 0;
            }
            earlyIdle = earlyIdle && (status[4 * i + 1] & FLASH_STATUS_BUSY) == 0;
        }
        if (i == count) {
            *done = pages.size();
            // One slow page is enough to keep the wait; it shrinks once per transfer at most, not
            // once per page.
            if (earlyIdle) {
                pageWaitUs_ -= pageWaitUs_ / 32;
            }
            return 0;
        }
        // Page i began once page i - 1 had finished and is running still: the next page's write
        // enable came while it was busy and was ignored. Let it end, and send the rest again.
        uint8_t last = 0;
        uint32_t polls = 0;
        // Steps of 1/16 of the page wait, for at most 20 typical page times or one second,
        // whichever is longer.
        if (const StatusCode result = WaitIdle(
                pageWaitUs_ / 16, std::max(times_.pageUs * kBusyLimitFactor, 1e6), &last, &polls);
            result != 0) {
            return result;
        }
        if ((last & FLASH_STATUS_BUSY) != 0) {
            *done = first + i;
            *taken = Taken::StillBusy;
            return 0;
        }
        *done = first + i + 1;
        // Grows by the time polled: at 640 us, two polls of 40 us make it 720 us for the next
        // round.
        pageWaitUs_ += std::max(pageWaitUs_ / 32, polls * pageWaitUs_ / 16);
    }
    // Reached when there were no pages, or when the last page was the one waited for.
    return 0;
}
