/*
 * Simulates a serial flash chip on an SPI bus and reads its settings from the configuration. A
 * selection runs onSelect, then onByte for each byte, then onRelease: the first byte goes through
 * begin and command to pick the operation, later bytes collect operands or fetch answers, and
 * state-changing commands take effect at the release. A program or erase is first checked, then
 * parked in pending_ with an end time, and reaches array_ when settle is called at or after that
 * time; nothing runs on its own, so code that reads the array must settle first. On the
 * configuration side, readFlash fills a FlashOptions, optionally from an SFDP table, and makeFlash
 * builds the device; flashOptionsProblem is the common check, run by readFlash and again by the
 * constructor.
 */
#include "devices/flash.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/printable.h"
#include "devices/sfdp.h"

namespace {

// The reach of three address bytes (2^24). Parts above it also get the four-byte opcodes and the
// four-byte address mode.
constexpr uint32_t k16MiB = 16u << 20;
constexpr uint8_t kNoAnswer = 0xFF;  // the released output

// The power of two matters beyond the check: mask_ is size - 1, and wrapping an address with it
// works only when that is a run of one bits. 64 KiB gives 0xFFFF.
bool validSize(uint64_t size) {
    return size >= FlashOptions::kMinSize && size <= FlashOptions::kMaxSize &&
           (size & (size - 1)) == 0;
}

// Zero has to be excluded by hand, because 0 & (0 - 1) is 0 as well.
bool powerOfTwo(uint64_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

// Counts up until 1 << n reaches the size, so a power of two gives its exact exponent: 65536 gives
// 16 (0x10), 16 MiB gives 24 (0x18). This is the capacity byte of the id.
uint8_t log2Of(uint64_t size) {
    uint8_t n = 0;
    while ((uint64_t{1} << n) < size) {
        ++n;
    }
    return n;
}

// The 4-byte forms of the common erase opcodes, known to parts above 16 MiB.
uint8_t threeByteEraseOf(uint8_t opcode) {
    // 0 stands for "no such form"; callers must test for it before comparing it with an erase
    // type's opcode.
    switch (opcode) {
        case 0x21:
            return 0x20;
        case 0x5C:
            return 0x52;
        case 0xDC:
            return 0xD8;
        default:
            return 0;
    }
}

// The inverse of threeByteEraseOf, found by trying its three inputs: 0xD8 gives 0xDC. An opcode
// without a four-byte form gives 0.
uint8_t fourByteEraseOf(uint8_t opcode) {
    for (const uint8_t four : {0x21, 0x5C, 0xDC}) {
        if (threeByteEraseOf(four) == opcode) {
            return four;
        }
    }
    return 0;
}

// The typical time of an erase of `bytes`, from the figures for the common sizes.
uint32_t eraseTimeOf(const FlashBusyTimes &t, uint32_t bytes) {
    // Sizes between the known figures take the next larger one, so 8 KiB costs as much as 32 KiB.
    // Above 32 KiB the 64 KiB time is scaled by the number of 64 KiB blocks: 256 KiB takes four
    // times block64EraseUs, computed in 64 bits and capped at the 32-bit maximum.
    if (bytes <= (4u << 10)) {
        return t.sectorEraseUs;
    }
    if (bytes <= (32u << 10)) {
        return t.block32EraseUs;
    }
    return static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{t.block64EraseUs} * (bytes >> 16), UINT32_MAX));
}

char hexDigit(unsigned v) {
    return "0123456789ABCDEF"[v & 15];
}

std::string hexByte(uint8_t b) {
    return std::string("0x") + hexDigit(b >> 4) + hexDigit(b);
}

// The region of the sector map holding `address`, as [begin, begin + bytes) and its types.
struct RegionAt {
    uint32_t begin;
    FlashRegion region;
};

// Walks the regions in address order, adding up their sizes. begin never passes address, so the
// unsigned subtraction cannot wrap. With regions of 64 KiB and 192 KiB, address 0x12000 fails the
// first test (0x12000 is not below 0x10000), then matches the second at begin 0x10000. An empty
// map gives one region over the whole part that allows every erase type.
RegionAt regionAt(const std::vector<FlashRegion> &map, uint32_t size, uint32_t address) {
    uint32_t begin = 0;
    for (const FlashRegion &r : map) {
        if (address - begin < r.bytes) {
            return {begin, r};
        }
        begin += r.bytes;
    }
    return {0, {size, 0xFF}};
}

}  // namespace

// What is wrong with options no part can have, or "" when nothing is.
std::string flashOptionsProblem(const FlashOptions &o) {
    if (o.spi.mode == 1 || o.spi.mode == 2) {
        return "the flash works in SPI modes 0 and 3 only";
    }
    if (!validSize(o.size)) {
        return "flash size " + std::to_string(o.size) +
               " is not a power of two from 64 KiB to 256 MiB";
    }
    if (!powerOfTwo(o.pageBytes) || o.pageBytes < 16 || o.pageBytes > 1024) {
        return "page size " + std::to_string(o.pageBytes) +
               " is not a power of two from 16 to 1024 bytes";
    }
    // A type's position in the list is its number: bit i of a region's types stands for
    // eraseTypes[i]. That is why unused slots stay in the list with a size of 0 instead of being
    // removed.
    if (o.eraseTypes.size() > 4) {
        return "more than four erase types";
    }
    for (size_t i = 0; i < o.eraseTypes.size(); ++i) {
        const FlashEraseType &e = o.eraseTypes[i];
        if (e.bytes == 0) {
            continue;  // an unused slot
        }
        if (!powerOfTwo(e.bytes) || e.bytes < 256 || e.bytes > o.size) {
            return "erase type " + std::to_string(i + 1) + " erases " + std::to_string(e.bytes) +
                   " bytes: not a power of two from 256 to the size";
        }
        if (e.opcode == 0x00 || e.opcode == 0xFF) {
            return "erase type " + std::to_string(i + 1) + " has no opcode";
        }
    }
    // Each opcode erases one size wherever it applies.
    uint32_t begin = 0;
    // Without a sector map the part is treated as one region that allows all four types, so the
    // opcode check below covers both cases.
    const std::vector<FlashRegion> whole = {{o.size, 0x0F}};
    for (const FlashRegion &r : o.sectorMap.empty() ? whole : o.sectorMap) {
        for (size_t i = 0; i < o.eraseTypes.size(); ++i) {
            const FlashEraseType &e = o.eraseTypes[i];
            if (!(r.types & (1u << i)) || e.bytes == 0) {
                continue;
            }
            // erase rounds an address down to a multiple of the erase size. Both the region's
            // start and its length must therefore be multiples, or the erase would reach into a
            // neighbour: in a region starting at 0x1000, a 64 KiB erase would begin at 0.
            if (!o.sectorMap.empty() && (r.bytes % e.bytes != 0 || begin % e.bytes != 0)) {
                return "the sector map's region at " + std::to_string(begin) +
                       " does not hold whole erases of type " + std::to_string(i + 1);
            }
            // Two types may share an opcode as long as no region allows both; erase relies on this
            // to find at most one match. Starting at i + 1 looks at each pair once.
            for (size_t j = i + 1; j < o.eraseTypes.size(); ++j) {
                if ((r.types & (1u << j)) && o.eraseTypes[j].bytes != 0 &&
                    o.eraseTypes[j].opcode == e.opcode) {
                    return "erase types " + std::to_string(i + 1) + " and " +
                           std::to_string(j + 1) + " share opcode " + hexByte(e.opcode) +
                           " in one place";
                }
            }
        }
        if (!o.sectorMap.empty()) {
            // Bits past the end of the type list would name erases that do not exist. With two
            // types, only bits 0 and 1 may be set.
            for (size_t i = o.eraseTypes.size(); i < 8; ++i) {
                if (r.types & (1u << i)) {
                    return "the sector map names erase type " + std::to_string(i + 1) +
                           ", which the part does not have";
                }
            }
        }
        begin += r.bytes;
    }
    // After the loop, begin is the sum of the region sizes. It must equal the size, or regionAt
    // would fall through to its whole-part answer for addresses the map leaves out.
    if (!o.sectorMap.empty() && begin != o.size) {
        return "the sector map covers " + std::to_string(begin) + " bytes, not the size";
    }
    // Must come before the checks below, which dereference the layout.
    if (!o.protection) {
        return "no protection layout";
    }
    if ((o.protect & ~protectBits(*o.protection)) != 0) {
        return "protect bits outside the layout's";
    }
    // statusRegisters ORs the error bits and the protect bits into the same register, so a layout
    // that uses bits 5 or 6 would make the two indistinguishable.
    if (o.errors == FlashErrors::Sticky &&
        (protectBits(*o.protection) & (FlashDevice::kEraseError | FlashDevice::kProgramError))) {
        return "sticky errors need status bits 5 and 6, which the protection layout takes";
    }
    if (o.ecc && o.errors == FlashErrors::Quiet) {
        return "on-die ECC reports its program errors: it needs sticky errors or a flag status";
    }
    return "";
}

namespace {

// A time as the table's fields can say it: the typical one at most `longest`, the maximum at
// most 32 times the typical. The table informs; the part's own times are what it takes.
std::pair<uint32_t, uint32_t> tableTimes(uint64_t typical, uint64_t most, uint64_t longest) {
    // The typical time is raised to at least 1, so the upper limit of 32 * t never falls below t,
    // as std::clamp requires. A typical of 3000 with a longest of 2048 becomes 2048, and a maximum
    // of 0 is then raised to 2048 too.
    const uint64_t t = std::clamp<uint64_t>(typical, 1, longest);
    return {static_cast<uint32_t>(t), static_cast<uint32_t>(std::clamp(most, t, 32 * t))};
}

}  // namespace

// Builds the table that the parameter read answers with when the options bring none of their own.
// It takes no device state, so the constructor can call it while the object is still being set up.
std::vector<uint8_t> FlashDevice::parameterTable(const FlashOptions &o) {
    constexpr uint64_t kLongestEraseUs = 32'000'000;
    constexpr uint64_t kLongestPageUs = 2048;
    constexpr uint64_t kLongestChipMs = 2'048'000;
    SfdpFacts facts;
    facts.sizeBytes = o.size;
    for (size_t i = 0; i < o.eraseTypes.size() && i < facts.erase.size(); ++i) {
        const FlashEraseType &e = o.eraseTypes[i];
        if (e.bytes != 0) {
            // The slot index is kept, unused slots included, because the sector map's bits refer
            // to types by position.
            SfdpEraseType &slot = facts.erase[i];
            slot.bytes = e.bytes;
            slot.opcode = e.opcode;
            slot.fourByteOpcode = o.size > k16MiB ? fourByteEraseOf(e.opcode) : 0;
            std::tie(slot.typicalUs, slot.maxUs) = tableTimes(
                eraseTimeOf(o.busy, e.bytes), eraseTimeOf(o.maxBusy, e.bytes), kLongestEraseUs);
        }
    }
    facts.pageBytes = o.pageBytes;
    std::tie(facts.pageProgramTypicalUs, facts.pageProgramMaxUs) =
        tableTimes(o.busy.pageProgramUs, o.maxBusy.pageProgramUs, kLongestPageUs);
    // The maximum counts at least one whole MiB, while the typical time scales with the exact
    // size. At 400000 us per MiB, an 8 MiB part has a typical of 3200 ms and a 64 KiB part one of
    // 25 ms.
    const uint64_t mib = std::max<uint64_t>(o.size >> 20, 1);
    std::tie(facts.chipEraseTypicalMs, facts.chipEraseMaxMs) =
        tableTimes(uint64_t{o.busy.chipErasePerMiBUs} * o.size / (1000u << 20),
                   uint64_t{o.maxBusy.chipErasePerMiBUs} * mib / 1000, kLongestChipMs);
    facts.addressing =
        o.size > k16MiB ? SfdpFacts::Addressing::ThreeOrFour : SfdpFacts::Addressing::ThreeOnly;
    facts.fourByteOpcodes = o.size > k16MiB;
    for (const FlashRegion &r : o.sectorMap) {
        facts.sectorMap.push_back({r.bytes, r.types});
    }
    return buildSfdp(facts);
}

// Turns an opcode into its operation, address form, dummy byte count and, for erases, the opcode
// to look up among the erase types. The result depends on the part: an opcode it does not have
// gives an empty Command, which begin and onByte answer with released output and onRelease
// ignores.
FlashDevice::Command FlashDevice::command(uint8_t opcode) const {
    const bool large = size() > k16MiB;
    const bool register2 = usesStatusRegister2(*layout_);
    // The erase types are searched before the fixed opcodes, so an opcode configured as an erase
    // wins over any other meaning in the switch below.
    for (const FlashEraseType &e : eraseTypes_) {
        if (e.bytes != 0 && e.opcode == opcode) {
            return {Op::Erase, Address::Mode, 0, opcode};
        }
    }
    if (large) {
        // The four-byte form exists only if the part has the matching three-byte erase: 0xDC works
        // when some type uses 0xD8. The three-byte opcode is what goes into the command, since
        // erase compares it with the types' own opcodes.
        const uint8_t three = threeByteEraseOf(opcode);
        for (const FlashEraseType &e : eraseTypes_) {
            if (three != 0 && e.bytes != 0 && e.opcode == three) {
                return {Op::Erase, Address::Four, 0, three};
            }
        }
    }
    switch (opcode) {
        case 0x9F:
            return {Op::ReadId};
        case 0x05:
            return {Op::ReadStatus};
        case 0x35:
            return register2 ? Command{Op::ReadStatus2} : Command{};
        case 0x31:
            return register2 ? Command{Op::WriteStatus2} : Command{};
        case 0x70:
            return errors_ == FlashErrors::FlagStatus ? Command{Op::ReadFlags} : Command{};
        case 0x50:
            return errors_ == FlashErrors::FlagStatus ? Command{Op::ClearFlags} : Command{};
        case 0x30:
            return errors_ == FlashErrors::Sticky ? Command{Op::ClearStatus} : Command{};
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
        case 0x02:
            return {Op::Program, Address::Mode};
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
        case 0x98:
            return lockedAtPowerUp_ ? Command{Op::GlobalUnlock} : Command{};
        case 0x7E:
            return lockedAtPowerUp_ ? Command{Op::GlobalLock} : Command{};
        default:
            break;
    }
    // The opcodes below carry four address bytes or switch the address mode, so parts that three
    // bytes cover do not know them.
    if (!large) {
        return {};
    }
    switch (opcode) {
        case 0x13:
            return {Op::Read, Address::Four};
        case 0x0C:
            return {Op::Read, Address::Four, 1};
        case 0x12:
            return {Op::Program, Address::Four};
        case 0xB7:
            return {Op::Enter4Byte};
        case 0xE9:
            return {Op::Exit4Byte};
        default:
            return {};
    }
}

// Asked by begin when the part is busy. After a sticky error only a status read and the clear get
// through, which leaves the clear as the way out; even the reset pair is ignored then.
bool FlashDevice::takenWhileBusy(Op op) const {
    if (stuck_) {
        return op == Op::ReadStatus || op == Op::ClearStatus;
    }
    switch (op) {
        case Op::ReadStatus:
        case Op::ReadStatus2:
        case Op::ReadFlags:
            return true;
        case Op::ResetEnable:
        case Op::Reset:
            return resetAborts_;
        default:
            return false;
    }
}

// The members are built before the body can check the options, so array_ falls back to the
// smallest size when the size is invalid, rather than allocating whatever was asked for. The check
// that follows then throws.
FlashDevice::FlashDevice(const FlashOptions &options)
    : SpiDevice(options.spi, Phase::FromIdleClock),
      array_(validSize(options.size) ? options.size : FlashOptions::kMinSize),
      mask_(options.size - 1),
      eraseTypes_(options.eraseTypes),
      sectorMap_(options.sectorMap),
      pageBytes_(options.pageBytes),
      writeBack_(options.writeBack),
      layout_(options.protection),
      errors_(options.errors),
      ecc_(options.ecc),
      lockedAtPowerUp_(options.lockedAtPowerUp),
      fourByteNeedsWriteEnable_(options.fourByteNeedsWriteEnable),
      resetAborts_(options.resetAborts),
      releaseUs_(options.releaseUs),
      times_(options.busy),
      maxTimes_(options.maxBusy),
      spread_(options.timeSpread),
      random_(options.seed),
      instant_(options.instant) {
    if (const std::string problem = flashOptionsProblem(options); !problem.empty()) {
        throw std::invalid_argument(problem);
    }
    protect_ = options.protect;
    locked_ = options.lockedAtPowerUp;
    // The third byte follows from the size and is not an option of its own; the signature read
    // derives its answer from it too.
    id_ = {options.manufacturer, options.memoryType, log2Of(options.size)};
    parameters_ = options.parameterTable.empty() ? parameterTable(options) : options.parameterTable;
    if (!options.busyLog.empty()) {
        // Opened for appending, so the entries of earlier runs stay in the log.
        busyLog_.reset(std::fopen(options.busyLog.c_str(), "a"));
        if (!busyLog_) {
            throw std::runtime_error("flash busy log " + printablePath(options.busyLog) +
                                     " cannot be written");
        }
    }
    page_.assign(pageBytes_, 0xFF);
    pageTouched_.assign(pageBytes_, false);
    if (options.file.empty()) {
        return;
    }
    // Fixed now, so the write-back finds the same file whatever the working directory is then.
    file_ = std::filesystem::absolute(options.file).string();
    std::error_code error;
    // Only a file that is known not to exist is skipped. If the existence test itself fails, the
    // load goes ahead and meets the problem there.
    if (writeBack_ && !std::filesystem::exists(file_, error) && !error) {
        return;  // made at the write-back
    }
    array_.load(file_);
}

FlashDevice::~FlashDevice() {
    std::string error;
    if (!save(error)) {
        // Nobody is left to return a status to at unload.
        std::fprintf(stderr, "usbbridge simulator: %s\n", error.c_str());
    }
}

// Writes the array back to its file when write-back is on, a file is named and something was
// programmed or erased since the last save; otherwise it succeeds without doing anything. A
// failure leaves written_ set, so a later call, the destructor's included, tries again.
bool FlashDevice::save(std::string &error) {
    // An operation still running completes: the part keeps its power.
    if (pending_.kind != Pending::Kind::None) {
        // Passing the operation's own end time makes settle apply it now, however early in
        // simulated time the save comes.
        settle(busyUntil_);
    }
    if (!writeBack_ || !written_ || file_.empty()) {
        return true;
    }
    std::string why;
    if (!array_.save(file_, why)) {
        error = "flash file " + printablePath(file_) + ": not written back: " + why;
        return false;
    }
    written_ = false;
    return true;
}

// Settles first, so the caller sees each operation that has ended by t and none that is still
// running.
const FlashArray &FlashDevice::array(SimTime t) {
    settle(t);
    return array_;
}

// Both registers as one value: register 1 in the low byte, register 2 in the high byte. The busy
// bit is worked out from t at each call, so polling needs no settle.
uint16_t FlashDevice::statusRegisters(SimTime t) const {
    // The latch reads set until the operation that cleared it is done.
    const bool running = busy(t);
    return static_cast<uint16_t>((running ? kBusy : 0) |
                                 (running || writeEnabled_ ? kWriteEnabled : 0) | errorBits_ |
                                 protect_);
}

uint8_t FlashDevice::status(SimTime t) const {
    return static_cast<uint8_t>(statusRegisters(t));
}

// Scatters a duration around its typical value with a log-normal factor. With a spread of 0.18, a
// draw one deviation up turns 1000 us into about 1197 us. The result stays between half the
// typical and the maximum; a maximum below the typical counts as the typical, which keeps the
// clamp's bounds in order. The draws come from a generator with a configured seed, so the same
// sequence of operations gives the same times.
uint64_t FlashDevice::drawUs(uint32_t typicalUs, uint32_t maxUs) {
    if (instant_ || spread_ <= 0.0 || typicalUs == 0) {
        return typicalUs;
    }
    std::normal_distribution<double> spread(0.0, spread_);
    const double us = static_cast<double>(typicalUs) * std::exp(spread(random_));
    const double low = static_cast<double>(typicalUs) / 2.0;
    const double high = static_cast<double>(std::max(maxUs, typicalUs));
    return static_cast<uint64_t>(std::clamp(us, low, high));
}

// Begins the busy time of an operation. pending_ must be filled in before the call: it is what the
// log line describes, and an instant part applies it before this returns. With no pending
// operation the entry is logged as a status write with address and length 0.
void FlashDevice::startBusy(SimTime t, uint64_t us) {
    if (busyLog_) {
        const char *what = pending_.kind == Pending::Kind::Program ? "program"
                           : pending_.kind == Pending::Kind::Erase ? "erase"
                                                                   : "status";
        std::fprintf(busyLog_.get(), "%s 0x%06x %u %llu\n", what,
                     pending_.kind == Pending::Kind::None ? 0u : pending_.begin,
                     pending_.kind == Pending::Kind::None ? 0u : pending_.length,
                     static_cast<unsigned long long>(instant_ ? 0 : us));
        // Flushed per entry, so the log is up to date while the simulation is still running.
        std::fflush(busyLog_.get());
    }
    // The write-enable latch is used up here, so each program, erase or status write needs a write
    // enable of its own.
    writeEnabled_ = false;
    pending_.start = t;
    // Durations are in microseconds; the factor 1000 converts them to SimTime's unit.
    busyUntil_ = instant_ ? t : t + us * 1000;
    if (instant_) {
        settle(t);
    }
}

// Applies the pending operation to the array once its time is over, and does nothing when there is
// none or it is still running. Calling it again is harmless, because the kind is cleared at the
// end.
void FlashDevice::settle(SimTime t) {
    if (pending_.kind == Pending::Kind::None || stuck_ || t < busyUntil_) {
        return;
    }
    if (pending_.kind == Pending::Kind::Program) {
        // Only the bytes the command carried: the others of the page keep their units' state.
        for (uint32_t i = 0; i < pending_.length;) {
            if (!pageTouched_[i]) {
                ++i;
                continue;
            }
            uint32_t end = i;
            while (end < pending_.length && pageTouched_[end]) {
                ++end;
            }
            array_.program(pending_.begin + i, pending_.data.data() + i, end - i);
            i = end;
        }
    } else {
        array_.erase(pending_.begin, pending_.length);
    }
    pending_.kind = Pending::Kind::None;
}

// A reset stops the operation part way: a program has reached the page's first bytes, an
// erase a part of the block's bits, in proportion to the time it ran.
void FlashDevice::abort(SimTime t) {
    if (pending_.kind == Pending::Kind::None || t >= busyUntil_) {
        settle(t);
        return;
    }
    // The fraction of the busy time that has passed. The divisor is held at 1 or more to avoid
    // dividing by zero.
    const double done = static_cast<double>(t - pending_.start) /
                        static_cast<double>(std::max<SimTime>(busyUntil_ - pending_.start, 1));
    if (pending_.kind == Pending::Kind::Program) {
        // A quarter of the way through a 256-byte page, reached is 64: offsets 0 to 63 are still
        // programmed and the marks of the rest are removed.
        const auto reached = static_cast<uint32_t>(done * pending_.length);
        for (uint32_t i = reached; i < pending_.length; ++i) {
            pageTouched_[i] = false;
        }
        // settle refuses to act before busyUntil_, so the end is moved to now first.
        busyUntil_ = t;
        settle(t);
    } else {
        array_.eraseSome(pending_.begin, pending_.length, done, random_());
        pending_.kind = Pending::Kind::None;
    }
    busyUntil_ = t;
}

ProtectedArea FlashDevice::protectedArea() const {
    return ::protectedArea(*layout_, protect_, size());
}

// Records a refused program or erase in the part's error style. Only the sticky style blocks the
// part: stuck_ and the latch then stay set until the clear-status command. `program` picks the
// error bit, and `protection` adds the protection flag, which exists in the flag-status style
// alone.
void FlashDevice::refuse(bool program, bool protection) {
    switch (errors_) {
        case FlashErrors::Quiet:
            // Taken and refused at once: the latch clears, nothing runs.
            writeEnabled_ = false;
            break;
        case FlashErrors::Sticky:
            errorBits_ |= program ? kProgramError : kEraseError;
            stuck_ = true;
            break;
        case FlashErrors::FlagStatus:
            flags_ |= static_cast<uint8_t>((program ? kFlagProgramError : kFlagEraseError) |
                                           (protection ? kFlagProtectionError : 0));
            writeEnabled_ = false;
            break;
    }
}

// Returns true when the range may not be changed, with the refusal already carried out, so callers
// just return. The lock is tested first and leaves no error bits in any style, whereas a protected
// range is reported through refuse. It reads cmd_ to tell a program from an erase, so it has to
// run before the next selection replaces the command.
bool FlashDevice::guarded(uint32_t begin, uint32_t length) {
    if (locked_) {
        // Locked blocks ignore the command as the latch-free ones do.
        writeEnabled_ = false;
        return true;
    }
    if (protectedArea().touches(begin, length)) {
        refuse(cmd_.op == Op::Program, true);
        return true;
    }
    return false;
}

void FlashDevice::program(SimTime t) {
    // at_ still holds the start address of the command, which onByte leaves alone while data comes
    // in. The mask works because the page size is a power of two: 0x1234 with 256-byte pages gives
    // 0x1200.
    const uint32_t page = at_ & ~(pageBytes_ - 1);
    // The whole page is tested even if a single byte was sent.
    if (guarded(page, pageBytes_)) {
        return;
    }
    // Only the bytes sent are tested, and one already programmed refuses the entire command,
    // before anything is pending.
    if (ecc_) {
        for (uint32_t i = 0; i < pageBytes_; ++i) {
            if (pageTouched_[i] && array_.programmedSinceErase(page + i)) {
                // The unit's check bits were written once: the part refuses a second program.
                refuse(true, false);
                return;
            }
        }
    }
    pending_.kind = Pending::Kind::Program;
    pending_.begin = page;
    // The operation spans the whole page; settle uses pageTouched_ to leave out the bytes that
    // were not sent.
    pending_.length = pageBytes_;
    pending_.data = page_;
    written_ = true;
    startBusy(t, drawUs(times_.pageProgramUs, maxTimes_.pageProgramUs));
}

// Finds the erase type by two tests, the opcode and the region's permission bit. One opcode can
// thus erase different sizes in different regions, and an opcode the region does not allow is
// refused as an erase error without the protection flag.
void FlashDevice::erase(SimTime t) {
    const uint32_t address = address_ & mask_;
    const RegionAt at = regionAt(sectorMap_, size(), address);
    const FlashEraseType *type = nullptr;
    for (size_t i = 0; i < eraseTypes_.size(); ++i) {
        const FlashEraseType &e = eraseTypes_[i];
        if (e.bytes != 0 && e.opcode == cmd_.eraseOpcode && (at.region.types & (1u << i))) {
            type = &e;
        }
    }
    if (!type) {
        // No erase of this opcode in this part of the array.
        refuse(false, false);
        return;
    }
    // The address may lie anywhere in the block: 0x12345 with a 4 KiB type erases from 0x12000.
    const uint32_t begin = address & ~(type->bytes - 1);
    if (guarded(begin, type->bytes)) {
        return;
    }
    pending_.kind = Pending::Kind::Erase;
    pending_.begin = begin;
    pending_.length = type->bytes;
    written_ = true;
    startBusy(t, drawUs(eraseTimeOf(times_, type->bytes), eraseTimeOf(maxTimes_, type->bytes)));
}

void FlashDevice::chipErase(SimTime t) {
    if (guarded(0, size())) {
        return;
    }
    // Refused while any protect bit guards something, as the parts do.
    pending_.kind = Pending::Kind::Erase;
    pending_.begin = 0;
    pending_.length = size();
    written_ = true;
    const uint64_t mib = size() >> 20 ? size() >> 20 : 1;
    // The product is formed before the shift, so a part below 1 MiB takes its exact share: 64 KiB
    // needs a sixteenth of the per-MiB time. The maximum counts at least one whole MiB instead.
    const uint64_t typical = uint64_t{times_.chipErasePerMiBUs} * size() >> 20;
    const uint64_t most = uint64_t{maxTimes_.chipErasePerMiBUs} * mib;
    startBusy(t, drawUs(static_cast<uint32_t>(std::min<uint64_t>(typical, UINT32_MAX)),
                        static_cast<uint32_t>(std::min<uint64_t>(most, UINT32_MAX))));
}

// Writes the protect bits, where `keep` marks the register that must not change: 0xFF00 for a
// write of register 1, 0x00FF for register 2, 0 for both. Bits outside the layout are dropped, so
// busy, latch and error bits cannot be written. With protect_ 0x4004, keep 0xFF00, value 0x1C and
// a layout that holds those bits, the result is 0x401C.
void FlashDevice::writeStatus(uint16_t value, uint16_t keep, SimTime t) {
    const uint16_t bits = protectBits(*layout_);
    protect_ = static_cast<uint16_t>((protect_ & keep) | (value & bits & ~keep));
    startBusy(t, drawUs(times_.statusWriteUs, maxTimes_.statusWriteUs));
    pending_.kind = Pending::Kind::None;
}

// Clears the command, so a selection that ends before its first full byte cannot act on the
// previous one.
uint8_t FlashDevice::onSelect(SimTime) {
    count_ = 0;
    cmd_ = Command{};
    return kNoAnswer;
}

// Handles the first byte of a selection. The value returned goes out while the next byte comes in,
// which is why the register and id reads already give their first answer here.
uint8_t FlashDevice::begin(uint8_t opcode, SimTime t) {
    // Has to precede the busy test and the choice of command, so an operation that has ended by
    // now is in the array before the new command uses it.
    settle(t);
    Command c = command(opcode);
    // A powered-down part hears only the release, and after that nothing until releasedAt_. A
    // command turned away becomes an empty one for the whole selection, even if the part gets
    // ready before the selection ends.
    if ((poweredDown_ && c.op != Op::Release) || t < releasedAt_ ||
        (busy(t) && !takenWhileBusy(c.op))) {
        c = Command{};
    }
    cmd_ = c;
    const uint32_t addressBytes = c.address == Address::Mode    ? (fourByte_ ? 4 : 3)
                                  : c.address == Address::Three ? 3
                                  : c.address == Address::Four  ? 4
                                                                : 0;
    // The number of bytes before the data, opcode included. A fast read (0x0B) has 1 + 3 + 1 = 5,
    // or 6 in four-byte mode. The address mode is fixed here for the rest of the selection.
    header_ = 1 + addressBytes + c.dummy;
    address_ = 0;
    switch (c.op) {
        case Op::ReadStatus:
        case Op::ReadStatus2:
        case Op::ReadFlags:
            return registerAnswer(c.op, t);
        case Op::ReadId:
            return id_[0];
        default:
            return kNoAnswer;
    }
}

uint8_t FlashDevice::registerAnswer(Op op, SimTime t) const {
    switch (op) {
        case Op::ReadStatus2:
            return static_cast<uint8_t>(statusRegisters(t) >> 8);
        case Op::ReadFlags:
            // The ready flag is the inverse of the busy bit, and the error flags stay until they
            // are cleared.
            return static_cast<uint8_t>((busy(t) ? 0 : kFlagReady) | flags_ |
                                        (fourByte_ ? kFlagFourByte : 0));
        default:
            return status(t);
    }
}

uint8_t FlashDevice::onByte(uint8_t received, SimTime t) {
    // n is the number of bytes received so far, this one included, so the opcode is 1.
    const uint64_t n = ++count_;
    // The read's data first: the path of a long read, a byte per call.
    if (cmd_.op == Op::Read && n > header_) {
        // A read runs on past the end of the array to address 0.
        at_ = (at_ + 1) & mask_;
        return array_.at(at_);
    }
    if (n == 1) {
        return begin(received, t);
    }
    // True for the address bytes only, which arrive highest first. For a fast read with header_ 5
    // and one dummy byte, n must be below 5, so bytes 2 to 4 form the address and the dummy is
    // left out.
    if (n < header_ - cmd_.dummy + 1u) {
        address_ = (address_ << 8) | received;
    }
    switch (cmd_.op) {
        case Op::ReadStatus:
        case Op::ReadStatus2:
        case Op::ReadFlags:
            // Each byte answers the register as it is then.
            return registerAnswer(cmd_.op, t);
        case Op::ReadId:
            return n <= 3 ? id_[n - 1] : kNoAnswer;
        case Op::Read:
            if (n == header_) {
                // Address bits above the size are dropped, so a small part repeats through the
                // address range.
                at_ = address_ & mask_;
                return array_.at(at_);
            }
            return kNoAnswer;
        case Op::ReadParameters:
            if (n >= header_) {
                // The table's address is not wrapped: bytes past its end read as 0xFF.
                at_ = n == header_ ? address_ : at_ + 1;
                return at_ < parameters_.size() ? parameters_[at_] : kNoAnswer;
            }
            return kNoAnswer;
        case Op::Release:
            // The signature is the capacity byte less one: an 8 MiB part has 0x17 in its id and
            // answers 0x16. It repeats for as long as the master keeps clocking.
            return n >= header_ ? static_cast<uint8_t>(id_[2] - 1) : kNoAnswer;
        case Op::Program:
            if (n == header_) {
                at_ = address_ & mask_;
                // The page buffer is cleared when the header is complete, so no bytes from an
                // earlier program command are left in it.
                std::fill(page_.begin(), page_.end(), 0xFF);
                std::fill(pageTouched_.begin(), pageTouched_.end(), false);
            } else if (n > header_) {
                // Past the page's end the address wraps to its start: later bytes replace
                // earlier ones.
                const size_t offset = (at_ + (n - header_ - 1)) % pageBytes_;
                page_[offset] = received;
                pageTouched_[offset] = true;
            }
            return kNoAnswer;
        case Op::WriteStatus:
        case Op::WriteStatus2:
            // Bytes 2 and 3 of the selection fill the two entries. Further bytes are not stored
            // but still counted, and onRelease then rejects the command by its length.
            if (n <= 3) {
                statusBytes_[n - 2] = received;
            }
            return kNoAnswer;
        default:
            return kNoAnswer;
    }
}

// Carries out the command when the selection ends. Commands without operands act only when the
// opcode came alone, except the release from power-down; the others check their own length, and a
// wrong length changes nothing, so the write-enable latch stays as it was.
void FlashDevice::onRelease(SimTime t) {
    // The reset enable lasts for exactly the next selection. It is cleared before the early
    // return, so even an empty or cut-off selection disarms it.
    const bool armed = resetEnabled_;
    resetEnabled_ = false;
    // A byte cut short spoils the command.
    if (count_ == 0 || mechanics().rxBits != 0) {
        return;
    }
    const uint64_t n = count_;
    const bool alone = n == 1;
    const bool register2 = usesStatusRegister2(*layout_);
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
                if (busy(t)) {
                    abort(t);
                }
                writeEnabled_ = false;
                fourByte_ = false;
            }
            break;
        case Op::ClearStatus:
            // The way out of a sticky error: it lifts the block on other commands and clears the
            // latch that refuse left set.
            if (alone) {
                errorBits_ = 0;
                stuck_ = false;
                writeEnabled_ = false;
                pending_.kind = Pending::Kind::None;
            }
            break;
        case Op::ClearFlags:
            flags_ = alone ? 0 : flags_;
            break;
        case Op::GlobalUnlock:
        case Op::GlobalLock:
            // Needs the write-enable latch and uses it up, but takes no busy time.
            if (alone && writeEnabled_) {
                locked_ = cmd_.op == Op::GlobalLock;
                writeEnabled_ = false;
            }
            break;
        case Op::PowerDown:
            poweredDown_ = poweredDown_ || alone;
            break;
        case Op::Release:
            // Acts whether or not the signature was read. The part then ignores commands for
            // releaseUs_, or not at all when instant.
            if (poweredDown_) {
                poweredDown_ = false;
                releasedAt_ = instant_ ? t : t + uint64_t{releaseUs_} * 1000;
            }
            break;
        case Op::Enter4Byte:
            // Where the part demands a write enable for this switch, the latch is required and
            // used up; otherwise it is neither tested nor changed.
            if (alone && (!fourByteNeedsWriteEnable_ || writeEnabled_)) {
                fourByte_ = true;
                writeEnabled_ = writeEnabled_ && !fourByteNeedsWriteEnable_;
            }
            break;
        case Op::Exit4Byte:
            fourByte_ = fourByte_ && !alone;
            break;
        case Op::WriteStatus:
            // One byte writes register 1; on a part with a second register, two write both.
            if (writeEnabled_ && n == 2) {
                writeStatus(statusBytes_[0], 0xFF00, t);
            } else if (writeEnabled_ && n == 3 && register2) {
                // The first data byte is register 1 and the second register 2: 0x1C then 0x02
                // gives 0x021C. Keeping nothing replaces both.
                writeStatus(static_cast<uint16_t>(statusBytes_[0] | statusBytes_[1] << 8), 0, t);
            }
            break;
        case Op::WriteStatus2:
            if (writeEnabled_ && n == 2) {
                writeStatus(static_cast<uint16_t>(statusBytes_[0] << 8), 0x00FF, t);
            }
            break;
        case Op::Program:
            // At least one data byte is needed. More than a page is accepted too, since onByte
            // wraps the surplus around.
            if (n > header_ && writeEnabled_) {
                program(t);
            }
            break;
        case Op::Erase:
            // The length must be exact: a 0x20 erase with a three-byte address ends after 4 bytes,
            // and a fifth makes the part ignore it.
            if (n == header_ && writeEnabled_) {
                erase(t);
            }
            break;
        case Op::ChipErase:
            if (alone && writeEnabled_) {
                chipErase(t);
            }
            break;
        default:
            break;
    }
}

namespace {

constexpr size_t kMaxTableFile = 1u << 20;

// Loads a binary parameter table. The size is checked before the buffer is allocated, and a file
// that cannot be opened shows up as a failed read. Here and in the readers below, the lines after
// keys.fail rely on that call not returning.
std::vector<uint8_t> readTableFile(ConfigKeys &keys, const std::string &path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        keys.fail("sfdpFile", "cannot be read: not a regular file");
    }
    const uintmax_t length = std::filesystem::file_size(path, error);
    if (error || length > kMaxTableFile) {
        keys.fail("sfdpFile", error ? "cannot be read" : "larger than 1048576 bytes");
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(length))) {
        keys.fail("sfdpFile", "cannot be read");
    }
    return bytes;
}

// Overrides only the times that are given: each current value is passed along as the fallback, and
// a missing object leaves all of them alone.
void readTimes(ConfigKeys &keys, const char *key, FlashBusyTimes &b) {
    const auto times = keys.object(key, {"pageProgram", "sectorErase", "block32Erase",
                                         "block64Erase", "chipErasePerMiB", "statusWrite"});
    if (!times) {
        return;
    }
    auto read = [&](const char *name, uint32_t &value) {
        value = static_cast<uint32_t>(times->integer(name, value, UINT32_MAX));
    };
    read("pageProgram", b.pageProgramUs);
    read("sectorErase", b.sectorEraseUs);
    read("block32Erase", b.block32EraseUs);
    read("block64Erase", b.block64EraseUs);
    read("chipErasePerMiB", b.chipErasePerMiBUs);
    read("statusWrite", b.statusWriteUs);
}

// The order of the entries is kept, since it numbers the types for the sector map.
std::vector<FlashEraseType> readEraseTypes(ConfigKeys &keys) {
    std::vector<FlashEraseType> types;
    for (const auto &type : keys.objects("eraseTypes", {"size", "opcode"})) {
        types.push_back({static_cast<uint32_t>(type->requiredInteger("size", UINT32_MAX)),
                         static_cast<uint8_t>(type->requiredInteger("opcode", 0xFF))});
    }
    return types;
}

std::vector<FlashRegion> readSectorMap(ConfigKeys &keys) {
    std::vector<FlashRegion> map;
    for (const auto &region : keys.objects("sectorMap", {"size", "types"})) {
        FlashRegion r{static_cast<uint32_t>(region->requiredInteger("size", UINT32_MAX)), 0};
        // The configuration counts erase types from 1, the bits from 0: [1, 3] becomes 0x05.
        // Naming a type twice has no further effect.
        for (const uint8_t slot : region->bytes("types").value_or(std::vector<uint8_t>{})) {
            if (slot < 1 || slot > 4) {
                region->fail("types", "names erase types 1 to 4");
            }
            r.types = static_cast<uint8_t>(r.types | 1u << (slot - 1));
        }
        map.push_back(r);
    }
    return map;
}

// Used in error messages, for example "4096 by 0x20, 65536 by 0xD8". Unused slots are left out.
std::string describeTypes(const std::vector<FlashEraseType> &types) {
    std::string text;
    for (const FlashEraseType &e : types) {
        if (e.bytes != 0) {
            text +=
                (text.empty() ? "" : ", ") + std::to_string(e.bytes) + " by " + hexByte(e.opcode);
        }
    }
    return text.empty() ? "none" : text;
}

// The part a parameter table describes; what the keys also say must agree with it.
void takeTable(ConfigKeys &keys, FlashOptions &o, const std::vector<uint8_t> &table,
               const char *key) {
    SfdpFacts facts;
    try {
        facts = parseSfdp(table);
    } catch (const std::invalid_argument &e) {
        keys.fail(key, e.what());
    }
    if (keys.has("size") && facts.sizeBytes != o.size) {
        keys.fail("size", "is " + std::to_string(o.size) + " bytes, the parameter table says " +
                              std::to_string(facts.sizeBytes));
    }
    // From here on the table decides. The values it brings still pass through flashOptionsProblem
    // at the end of readFlash.
    o.size = static_cast<uint32_t>(facts.sizeBytes);
    std::vector<FlashEraseType> types;
    for (const SfdpEraseType &e : facts.erase) {
        types.push_back({e.bytes, e.opcode});
    }
    // Only the empty slots at the end go. One in the middle has to stay, or the types after it
    // would move to other bits of the sector map.
    while (!types.empty() && types.back().bytes == 0) {
        types.pop_back();
    }
    if (keys.has("eraseTypes")) {
        bool same = o.eraseTypes.size() == types.size();
        for (size_t i = 0; same && i < types.size(); ++i) {
            // The opcode of an unused slot is not compared, as it has no meaning.
            same = types[i].bytes == o.eraseTypes[i].bytes &&
                   (types[i].bytes == 0 || types[i].opcode == o.eraseTypes[i].opcode);
        }
        if (!same) {
            keys.fail("eraseTypes", "are " + describeTypes(o.eraseTypes) +
                                        ", the parameter table says " + describeTypes(types));
        }
    }
    o.eraseTypes = types;
    std::vector<FlashRegion> map;
    for (const SfdpRegion &r : facts.sectorMap) {
        map.push_back({static_cast<uint32_t>(r.bytes), r.eraseTypes});
    }
    if (keys.has("sectorMap")) {
        bool same = map.size() == o.sectorMap.size();
        for (size_t i = 0; same && i < map.size(); ++i) {
            same = map[i].bytes == o.sectorMap[i].bytes && map[i].types == o.sectorMap[i].types;
        }
        if (!same) {
            keys.fail("sectorMap", "disagrees with the parameter table's sector map");
        }
    }
    o.sectorMap = map;
    o.pageBytes = facts.pageBytes;
    // The table's times stand where the keys give none.
    const bool ownTimes = keys.has("busyUs");
    // Giving "busyUs" at all, even without a page time, keeps the table's page times out. A
    // typical time of 0 is not taken over either. readFlash reads "maxUs" after this, so a maximum
    // given there still wins.
    if (!ownTimes && facts.pageProgramTypicalUs != 0) {
        o.busy.pageProgramUs = facts.pageProgramTypicalUs;
        o.maxBusy.pageProgramUs = std::max(facts.pageProgramMaxUs, facts.pageProgramTypicalUs);
    }
    o.parameterTable = table;
}

// Turns the configuration keys into a FlashOptions. The order matters: the size, erase types and
// sector map are read before the table so that takeTable can compare them, and the id, the protect
// bits and the file length are checked after it, because the table may have set the size.
std::any readFlash(ConfigKeys &keys, const SpiDeviceOptions &spi) {
    FlashOptions o;
    o.spi = spi;
    refuseModesOneAndTwo(keys, spi, "flash");
    const uint64_t size = keys.integer("size", o.size, FlashOptions::kMaxSize);
    if (!validSize(size)) {
        keys.fail("size", "must be a power of two from 65536 (64 KiB) to 268435456 (256 MiB)");
    }
    o.size = static_cast<uint32_t>(size);
    if (keys.has("eraseTypes")) {
        o.eraseTypes = readEraseTypes(keys);
    }
    o.sectorMap = readSectorMap(keys);
    if (keys.has("sfdp") && keys.has("sfdpFile")) {
        keys.fail("sfdpFile", "and \"sfdp\" both give the parameter table");
    }
    if (const auto hex = keys.text("sfdp")) {
        std::vector<uint8_t> table;
        try {
            table = parseSfdpHex(*hex);
        } catch (const std::invalid_argument &e) {
            keys.fail("sfdp", e.what());
        }
        takeTable(keys, o, table, "sfdp");
    } else if (const auto path = keys.text("sfdpFile")) {
        takeTable(keys, o, readTableFile(keys, *path), "sfdpFile");
    }
    if (const auto id = keys.bytes("id")) {
        // The capacity byte is checked but not stored, since the constructor derives it from the
        // size: 8 MiB expects 0x17.
        const uint8_t capacity = log2Of(o.size);
        if (id->size() != 3 || (*id)[2] != capacity) {
            keys.fail("id", std::string("expected three bytes [manufacturer, type, capacity], "
                                        "the capacity ") +
                                hexByte(capacity) + " (log2 of the size)");
        }
        o.manufacturer = (*id)[0];
        o.memoryType = (*id)[1];
    }
    if (const auto layout = keys.text("protection")) {
        o.protection = protectLayout(*layout);
        if (!o.protection) {
            keys.fail("protection", "expected " + protectLayoutNames());
        }
    }
    o.protect = static_cast<uint16_t>(keys.integer("protect", o.protect, 0xFFFF));
    // The layout has to be settled first, because it decides which bits of the two status
    // registers are protect bits.
    if ((o.protect & ~protectBits(*o.protection)) != 0) {
        char bits[8];
        std::snprintf(bits, sizeof bits, "0x%04X", protectBits(*o.protection));
        keys.fail("protect", std::string("holds only the protect bits of the status registers, ") +
                                 bits + " in layout \"" + o.protection->name + "\"");
    }
    if (const auto errors = keys.text("errors")) {
        if (*errors == "quiet") {
            o.errors = FlashErrors::Quiet;
        } else if (*errors == "sticky") {
            o.errors = FlashErrors::Sticky;
        } else if (*errors == "flagStatus") {
            o.errors = FlashErrors::FlagStatus;
        } else {
            keys.fail("errors", "expected \"quiet\", \"sticky\" or \"flagStatus\"");
        }
    }
    o.ecc = keys.boolean("ecc", o.ecc);
    o.lockedAtPowerUp = keys.boolean("lockedAtPowerUp", o.lockedAtPowerUp);
    o.fourByteNeedsWriteEnable =
        keys.boolean("fourByteNeedsWriteEnable", o.fourByteNeedsWriteEnable);
    o.resetAborts = keys.boolean("resetAborts", o.resetAborts);
    o.releaseUs = static_cast<uint32_t>(keys.integer("releaseUs", o.releaseUs, 1000000));
    o.writeBack = keys.boolean("writeBack", o.writeBack);
    if (const auto file = keys.text("file")) {
        if (file->empty()) {
            keys.fail("file", "names no file");
        }
        std::error_code error;
        const uintmax_t length = std::filesystem::file_size(*file, error);
        if (error) {
            // A file that does not exist yet is accepted only with write-back, which creates it
            // when the array is saved. One that exists but whose size cannot be read is an error
            // either way.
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
    readTimes(keys, "busyUs", o.busy);
    readTimes(keys, "maxUs", o.maxBusy);
    // A whole percentage: the default of 18 becomes a spread of 0.18, and 0 makes each operation
    // take its typical time.
    o.timeSpread = static_cast<double>(keys.integer("spreadPercent", 18, 100)) / 100.0;
    o.seed = keys.integer("seed", o.seed, UINT64_MAX);
    if (const auto log = keys.text("busyLog")) {
        if (log->empty()) {
            keys.fail("busyLog", "names no file");
        }
        // Made absolute while reading, so a later change of working directory does not move the
        // log.
        o.busyLog = std::filesystem::absolute(*log).string();
    }
    // Catches combinations that the single keys cannot show, such as ECC with quiet errors. No key
    // is named, because the problem may lie between several.
    if (const std::string problem = flashOptionsProblem(o); !problem.empty()) {
        keys.fail(nullptr, problem);
    }
    return o;
}

// The options must be what readFlash returned, as the cast throws for any other type. The instant
// setting belongs to the bus, so it is put into a copy and the parsed options stay unchanged.
std::unique_ptr<SpiDevice> makeFlash(const std::any &options, const BusSetting &setting) {
    FlashOptions o = std::any_cast<const FlashOptions &>(options);
    o.instant = setting.instant;
    return std::make_unique<FlashDevice>(o);
}

}  // namespace

// Connects the two steps: the std::any that readFlash returns is what makeFlash unpacks. The key
// names are the ones readFlash looks up, so a key added or renamed there has to change here as
// well.
const SpiDeviceKind kFlashKind = {"flash",
                                  true,
                                  {"size",
                                   "id",
                                   "protect",
                                   "file",
                                   "writeBack",
                                   "busyUs",
                                   "maxUs",
                                   "spreadPercent",
                                   "seed",
                                   "sfdp",
                                   "sfdpFile",
                                   "eraseTypes",
                                   "sectorMap",
                                   "protection",
                                   "errors",
                                   "ecc",
                                   "lockedAtPowerUp",
                                   "fourByteNeedsWriteEnable",
                                   "resetAborts",
                                   "releaseUs",
                                   "busyLog"},
                                  readFlash,
                                  makeFlash};
