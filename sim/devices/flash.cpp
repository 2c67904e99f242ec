#include "devices/flash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/printable.h"

namespace {

constexpr uint32_t k16MiB = 16u << 20;
constexpr uint8_t kNoAnswer = 0xFF;  // the released output

bool validSize(uint64_t size) {
    return size >= FlashOptions::kMinSize && size <= FlashOptions::kMaxSize &&
           (size & (size - 1)) == 0;
}

uint8_t log2Of(uint32_t size) {
    uint8_t n = 0;
    while ((1u << n) < size) {
        ++n;
    }
    return n;
}

// Where the parameter table's one header points: the basic flash parameter table.
constexpr uint32_t kBasicTableAt = 0x30;

void putWord(std::vector<uint8_t> &table, uint32_t at, uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        table[at + i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

}  // namespace

FlashDevice::Command FlashDevice::command(uint8_t opcode) {
    switch (opcode) {
        case 0x9F:
            return {Op::ReadId};
        case 0x05:
            return {Op::ReadStatus};
        case 0x01:
            return {Op::WriteStatus};
        case 0x06:
            return {Op::WriteEnable};
        case 0x04:
            return {Op::WriteDisable};
        case 0x03:
            return {Op::Read, Address::Mode};
        case 0x0B:
            return {Op::Read, Address::Mode, 1};
        case 0x13:
            return {Op::Read, Address::Four, 0, 0, true};
        case 0x0C:
            return {Op::Read, Address::Four, 1, 0, true};
        case 0x02:
            return {Op::Program, Address::Mode};
        case 0x12:
            return {Op::Program, Address::Four, 0, 0, true};
        case 0x20:
            return {Op::Erase, Address::Mode, 0, 4u << 10};
        case 0x21:
            return {Op::Erase, Address::Four, 0, 4u << 10, true};
        case 0x52:
            return {Op::Erase, Address::Mode, 0, 32u << 10};
        case 0x5C:
            return {Op::Erase, Address::Four, 0, 32u << 10, true};
        case 0xD8:
            return {Op::Erase, Address::Mode, 0, 64u << 10};
        case 0xDC:
            return {Op::Erase, Address::Four, 0, 64u << 10, true};
        case 0xC7:
        case 0x60:
            return {Op::ChipErase};
        case 0x5A:
            return {Op::ReadParameters, Address::Three, 1};
        case 0xB9:
            return {Op::PowerDown};
        case 0xAB:
            // Three dummy bytes before the electronic signature; the release alone needs none.
            return {Op::Release, Address::None, 3};
        case 0x66:
            return {Op::ResetEnable};
        case 0x99:
            return {Op::Reset};
        case 0xB7:
            return {Op::Enter4Byte, Address::None, 0, 0, true};
        case 0xE9:
            return {Op::Exit4Byte, Address::None, 0, 0, true};
        default:
            return {};
    }
}

FlashDevice::Area FlashDevice::protectedArea(uint8_t status, uint32_t size) {
    const unsigned bp = (status >> 2) & 7u;
    if (bp == 0) {
        return {0, 0};
    }
    if (bp == 7) {
        return {0, size};
    }
    const uint32_t length = size >> (7 - bp);
    return (status & 0x20) ? Area{0, length} : Area{size - length, size};
}

// The common layout: the "SFDP" header (revision 1.0, one parameter header, access protocol
// 0xFF), the header of the basic flash parameter table (id 0x00/0xFF, revision 1.0, nine words)
// and that table: 4 KiB erase by 0x20, density in bits minus one, erase types 4 KiB (0x20),
// 32 KiB (0x52) and 64 KiB (0xD8). No fast read beyond 1-1-1. Past the table: 0xFF.
std::vector<uint8_t> FlashDevice::parameterTable(uint32_t size) {
    std::vector<uint8_t> t(kBasicTableAt + 9 * 4, 0xFF);
    const uint8_t header[] = {'S', 'F', 'D', 'P', 0x00, 0x01, 0x00, 0xFF};
    std::copy(std::begin(header), std::end(header), t.begin());
    const uint8_t basic[] = {0x00, 0x00, 0x01, 9, kBasicTableAt, 0x00, 0x00, 0xFF};
    std::copy(std::begin(basic), std::end(basic), t.begin() + 8);
    // Word 1: uniform 4 KiB erase (bits 1-0 = 01), write granularity of 64 bytes or more (bit 2),
    // the 4 KiB erase opcode (bits 15-8), address bytes (bits 18-17: 00 three only, 01 three or
    // four), unused bits set.
    const uint32_t addressBytes = size > k16MiB ? 1u : 0u;
    putWord(t, kBasicTableAt, 0xFF8000E5u | (0x20u << 8) | (addressBytes << 17));
    putWord(t, kBasicTableAt + 4, size * 8u - 1u);  // density in bits, minus one
    putWord(t, kBasicTableAt + 8, 0);               // no 1-4-4 or 1-1-4 read
    putWord(t, kBasicTableAt + 12, 0);              // no 1-1-2 or 1-2-2 read
    putWord(t, kBasicTableAt + 16, 0xFFFFFFEEu);    // no 2-2-2 or 4-4-4 read
    putWord(t, kBasicTableAt + 20, 0x0000FFFFu);
    putWord(t, kBasicTableAt + 24, 0x0000FFFFu);
    // Erase types 1 and 2, then 3 and 4: size as a power of two, opcode.
    putWord(t, kBasicTableAt + 28, 0x0C | (0x20 << 8) | (0x0F << 16) | (0x52u << 24));
    putWord(t, kBasicTableAt + 32, 0x10 | (0xD8 << 8));
    return t;
}

FlashDevice::FlashDevice(const FlashOptions &options)
    : SpiDevice(options.spi, Phase::FromIdleClock),
      writeBack_(options.writeBack),
      times_(options.busy),
      instant_(options.instant) {
    if (options.spi.mode == 1 || options.spi.mode == 2) {
        throw std::invalid_argument("the flash works in SPI modes 0 and 3 only");
    }
    if (!validSize(options.size)) {
        throw std::invalid_argument("flash size " + std::to_string(options.size) +
                                    " is not a power of two from 64 KiB to 64 MiB");
    }
    if ((options.protect & ~kProtectBits) != 0) {
        throw std::invalid_argument("flash protect bits outside bits 2 to 5");
    }
    protect_ = options.protect;
    memory_.assign(options.size, 0xFF);
    mask_ = options.size - 1;
    id_ = {options.manufacturer, options.memoryType, log2Of(options.size)};
    parameters_ = parameterTable(options.size);
    if (options.file.empty()) {
        return;
    }
    // Fixed now, so the write-back finds the same file whatever the working directory is then.
    file_ = std::filesystem::absolute(options.file).string();
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        if (writeBack_) {
            return;  // made at the write-back
        }
        throw std::runtime_error("flash file " + printablePath(file_) + " cannot be read");
    }
    in.read(reinterpret_cast<char *>(memory_.data()), static_cast<std::streamsize>(size()));
    if (in.bad()) {
        throw std::runtime_error("flash file " + printablePath(file_) + " cannot be read");
    }
    if (in.gcount() == static_cast<std::streamsize>(size()) && in.peek() != EOF) {
        throw std::invalid_argument("flash file " + printablePath(file_) +
                                    " is longer than the flash");
    }
}

FlashDevice::~FlashDevice() {
    if (!writeBack_ || !written_ || file_.empty()) {
        return;
    }
    std::FILE *out = std::fopen(file_.c_str(), "wb");
    bool ok = out && std::fwrite(memory_.data(), 1, memory_.size(), out) == memory_.size();
    ok = out && std::fclose(out) == 0 && ok;
    if (!ok) {
        // Nobody is left to return a status to at unload.
        std::fprintf(stderr, "usbbridge simulator: flash file %s: not written back\n",
                     printablePath(file_).c_str());
    }
}

uint8_t FlashDevice::status(SimTime t) const {
    // The latch reads set until the operation that cleared it is done.
    const bool running = busy(t);
    return static_cast<uint8_t>((running ? kBusy : 0) |
                                (running || writeEnabled_ ? kWriteEnabled : 0) | protect_);
}

void FlashDevice::startBusy(SimTime t, uint64_t us) {
    writeEnabled_ = false;
    busyUntil_ = instant_ ? t : t + us * 1000;
}

bool FlashDevice::refused(uint32_t begin, uint32_t length) {
    const Area area = protectedArea(protect_, size());
    if (begin < area.end && area.begin < begin + length) {
        // Taken and refused at once: the latch clears, nothing runs.
        writeEnabled_ = false;
        return true;
    }
    written_ = true;
    return false;
}

uint8_t FlashDevice::onSelect(SimTime) {
    count_ = 0;
    cmd_ = Command{};
    return kNoAnswer;
}

uint8_t FlashDevice::begin(uint8_t opcode, SimTime t) {
    Command c = command(opcode);
    if ((poweredDown_ && c.op != Op::Release) || (busy(t) && c.op != Op::ReadStatus) ||
        (c.above16MiB && size() <= k16MiB)) {
        c = Command{};
    }
    cmd_ = c;
    const uint32_t addressBytes = c.address == Address::Mode    ? (fourByte_ ? 4 : 3)
                                  : c.address == Address::Three ? 3
                                  : c.address == Address::Four  ? 4
                                                                : 0;
    header_ = 1 + addressBytes + c.dummy;
    address_ = 0;
    switch (c.op) {
        case Op::ReadStatus:
            return status(t);
        case Op::ReadId:
            return id_[0];
        default:
            return kNoAnswer;
    }
}

uint8_t FlashDevice::onByte(uint8_t received, SimTime t) {
    const uint64_t n = ++count_;
    // The read's data first: the path of a long read, a byte per call.
    if (cmd_.op == Op::Read && n > header_) {
        at_ = (at_ + 1) & mask_;
        return memory_[at_];
    }
    if (n == 1) {
        return begin(received, t);
    }
    if (n < header_ - cmd_.dummy + 1u) {
        address_ = (address_ << 8) | received;
    }
    switch (cmd_.op) {
        case Op::ReadStatus:
            return status(t);
        case Op::ReadId:
            return n <= 3 ? id_[n - 1] : kNoAnswer;
        case Op::Read:
            if (n == header_) {
                at_ = address_ & mask_;
                return memory_[at_];
            }
            return kNoAnswer;
        case Op::ReadParameters:
            if (n >= header_) {
                at_ = n == header_ ? address_ : at_ + 1;
                return at_ < parameters_.size() ? parameters_[at_] : kNoAnswer;
            }
            return kNoAnswer;
        case Op::Release:
            return n >= header_ ? static_cast<uint8_t>(id_[2] - 1) : kNoAnswer;
        case Op::Program:
            if (n == header_) {
                at_ = address_ & mask_;
                page_.fill(0xFF);
            } else if (n > header_) {
                // Past the page's end the address wraps to its start: later bytes replace
                // earlier ones.
                page_[(at_ + (n - header_ - 1)) % kPageBytes] = received;
            }
            return kNoAnswer;
        case Op::WriteStatus:
            if (n == 2) {
                statusByte_ = received;
            }
            return kNoAnswer;
        default:
            return kNoAnswer;
    }
}

void FlashDevice::onRelease(SimTime t) {
    const bool armed = resetEnabled_;
    resetEnabled_ = false;
    // A byte cut short spoils the command.
    if (count_ == 0 || mechanics().rxBits != 0) {
        return;
    }
    const uint64_t n = count_;
    const bool alone = n == 1;
    switch (cmd_.op) {
        case Op::WriteEnable:
            writeEnabled_ = writeEnabled_ || alone;
            break;
        case Op::WriteDisable:
            writeEnabled_ = writeEnabled_ && !alone;
            break;
        case Op::ResetEnable:
            resetEnabled_ = alone;
            break;
        case Op::Reset:
            if (alone && armed) {
                writeEnabled_ = false;
                fourByte_ = false;
            }
            break;
        case Op::PowerDown:
            poweredDown_ = poweredDown_ || alone;
            break;
        case Op::Release:
            poweredDown_ = false;
            break;
        case Op::Enter4Byte:
        case Op::Exit4Byte:
            if (alone) {
                fourByte_ = cmd_.op == Op::Enter4Byte;
            }
            break;
        case Op::WriteStatus:
            if (n == 2 && writeEnabled_) {
                protect_ = statusByte_ & kProtectBits;
                startBusy(t, times_.statusWriteUs);
            }
            break;
        case Op::Program:
            if (n > header_ && writeEnabled_) {
                const uint32_t page = at_ & ~(kPageBytes - 1);
                if (!refused(page, kPageBytes)) {
                    // Programming only clears bits.
                    for (uint32_t i = 0; i < kPageBytes; ++i) {
                        memory_[page + i] &= page_[i];
                    }
                    startBusy(t, times_.pageProgramUs);
                }
            }
            break;
        case Op::Erase:
            if (n == header_ && writeEnabled_) {
                const uint32_t us = cmd_.eraseBytes == (4u << 10)    ? times_.sectorEraseUs
                                    : cmd_.eraseBytes == (32u << 10) ? times_.block32EraseUs
                                                                     : times_.block64EraseUs;
                const uint32_t length = std::min(cmd_.eraseBytes, size());
                erase((address_ & mask_) & ~(length - 1), length, us, t);
            }
            break;
        case Op::ChipErase:
            if (alone && writeEnabled_) {
                erase(0, size(), uint64_t{times_.chipErasePerMiBUs} * size() >> 20, t);
            }
            break;
        default:
            break;
    }
}

void FlashDevice::erase(uint32_t begin, uint32_t length, uint64_t us, SimTime t) {
    if (!refused(begin, length)) {
        std::fill_n(memory_.begin() + begin, length, 0xFF);
        startBusy(t, us);
    }
}

namespace {

std::any readFlash(ConfigKeys &keys, const SpiDeviceOptions &spi) {
    FlashOptions o;
    o.spi = spi;
    refuseModesOneAndTwo(keys, spi, "flash");
    const uint64_t size = keys.integer("size", o.size, FlashOptions::kMaxSize);
    if (!validSize(size)) {
        keys.fail("size", "must be a power of two from 65536 (64 KiB) to 67108864 (64 MiB)");
    }
    o.size = static_cast<uint32_t>(size);
    if (const auto id = keys.bytes("id")) {
        const uint8_t capacity = log2Of(o.size);
        if (id->size() != 3 || (*id)[2] != capacity) {
            char want[8];
            std::snprintf(want, sizeof want, "0x%02X", capacity);
            keys.fail("id", std::string("expected three bytes [manufacturer, type, capacity], "
                                        "the capacity ") +
                                want + " (log2 of the size)");
        }
        o.manufacturer = (*id)[0];
        o.memoryType = (*id)[1];
    }
    o.protect = keys.byte("protect", o.protect);
    if ((o.protect & ~FlashDevice::kProtectBits) != 0) {
        keys.fail("protect", "holds only the protect bits of the status register, 0x04 to 0x3C");
    }
    o.writeBack = keys.boolean("writeBack", o.writeBack);
    if (const auto file = keys.text("file")) {
        if (file->empty()) {
            keys.fail("file", "names no file");
        }
        std::error_code error;
        const uintmax_t length = std::filesystem::file_size(*file, error);
        if (error) {
            if (!o.writeBack || std::filesystem::exists(*file, error)) {
                keys.fail("file", "cannot be read");
            }
        } else if (length > o.size) {
            keys.fail("file", "holds " + std::to_string(length) + " bytes, more than the size");
        }
        o.file = *file;
    } else if (o.writeBack) {
        keys.fail("writeBack", "needs a \"file\"");
    }
    if (const auto busy =
            keys.object("busyUs", {"pageProgram", "sectorErase", "block32Erase", "block64Erase",
                                   "chipErasePerMiB", "statusWrite"})) {
        FlashBusyTimes &b = o.busy;
        auto read = [&](const char *key, uint32_t &value) {
            value = static_cast<uint32_t>(busy->integer(key, value, UINT32_MAX));
        };
        read("pageProgram", b.pageProgramUs);
        read("sectorErase", b.sectorEraseUs);
        read("block32Erase", b.block32EraseUs);
        read("block64Erase", b.block64EraseUs);
        read("chipErasePerMiB", b.chipErasePerMiBUs);
        read("statusWrite", b.statusWriteUs);
    }
    return o;
}

std::unique_ptr<SpiDevice> makeFlash(const std::any &options, const BusSetting &setting) {
    FlashOptions o = std::any_cast<const FlashOptions &>(options);
    o.instant = setting.instant;
    return std::make_unique<FlashDevice>(o);
}

}  // namespace

const SpiDeviceKind kFlashKind = {
    "flash", true, {"size", "id", "protect", "file", "writeBack", "busyUs"}, readFlash, makeFlash};
