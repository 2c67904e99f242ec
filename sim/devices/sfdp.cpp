/*
 * Converts between SfdpFacts, a plain record of a flash part's properties, and the binary SFDP
 * table that a part answers to describe itself. buildSfdp encodes the facts into up to three
 * parameter tables and lays them out behind their headers; parseSfdp checks the headers, then
 * decodes the basic table first, because the 4-byte and sector map readers check against the size
 * and erase types it yields. parseSfdpHex turns hex text into the bytes parseSfdp takes. Input
 * that cannot be represented or simulated ends in std::invalid_argument with a message starting
 * "sfdp: ". Times are stored coarsely and rounded up, so facts that are built and parsed again may
 * come back larger.
 */
#include "devices/sfdp.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

// Table ids are 16 bits but sit split in a parameter header: the low byte comes first, the high
// byte last.
constexpr uint16_t kBasicId = 0xFF00;
constexpr uint16_t kSectorMapId = 0xFF81;
constexpr uint16_t kFourByteId = 0xFF84;

constexpr uint32_t kBasicAt = 0x30;  // past room for three parameter headers
constexpr uint32_t kBasicWords = 16;
constexpr uint32_t kFourByteWords = 2;

// The simulated flash's range of sizes.
constexpr uint64_t kMinSize = 64u << 10;
constexpr uint64_t kMaxSize = 256u << 20;
constexpr uint64_t k16MiB = 16u << 20;
// The read command's 3-byte address.
constexpr uint64_t kTableReach = 16u << 20;

// Time units of the basic table's fields, in the field's order: (count + 1) units.
constexpr uint64_t kEraseUnitsUs[] = {1000, 16000, 128000, 1000000};
constexpr uint64_t kPageProgramUnitsUs[] = {8, 64};
constexpr uint64_t kChipEraseUnitsMs[] = {16, 256, 4000, 64000};

std::string words(uint32_t n) {
    return std::to_string(n) + (n == 1 ? " word" : " words");
}

// Being noreturn, it lets callers carry on after a failed check without a return of their own.
[[noreturn]] void refuse(const std::string &why) {
    throw std::invalid_argument("sfdp: " + why);
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Reads little-endian. The top byte is widened before its shift because a uint8_t promotes to int,
// where a value of 0x80 or more shifted by 24 would reach the sign bit. There is no bounds check:
// the caller must know that four bytes exist at `at`.
uint32_t wordAt(const std::vector<uint8_t> &t, size_t at) {
    return t[at] | t[at + 1] << 8 | t[at + 2] << 16 | static_cast<uint32_t>(t[at + 3]) << 24;
}

void putWord(std::vector<uint8_t> &t, size_t at, uint32_t word) {
    for (size_t i = 0; i < 4; ++i) {
        t[at + i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

// Gives the exponent of a power of two, or -1 for zero and for anything else: 256 gives 8, 300
// gives -1. Clearing the lowest set bit with value & (value - 1) leaves zero just for a power of
// two.
int log2Exact(uint64_t value) {
    if (value == 0 || (value & (value - 1)) != 0) {
        return -1;
    }
    int n = 0;
    while ((uint64_t{1} << n) < value) {
        ++n;
    }
    return n;
}

// A time as a field holds it: the unit index above a 5-bit count, (count + 1) units. The finest
// unit that reaches it, rounded up, so the table never promises less than the part takes.
template <size_t N>
uint32_t codeTime(uint64_t value, const uint64_t (&units)[N], const char *what) {
    // With the erase units, 45000 µs needs 45 counts of 1000, too many for 5 bits, then 3 counts
    // of 16000; the result is 1 << 5 | 2 = 34, which timeOf reads back as 48000 µs. A time of zero
    // is stored as one unit, since the field cannot express less.
    for (size_t u = 0; u < N; ++u) {
        const uint64_t count = std::max<uint64_t>((value + units[u] - 1) / units[u], 1);
        if (count <= 32) {
            return static_cast<uint32_t>(u << 5 | (count - 1));
        }
    }
    throw std::invalid_argument(std::string("sfdp: the ") + what + " is too long for its field");
}

// The inverse of codeTime. The unit index is taken modulo N, so bits above the field's own cannot
// index past the array.
template <size_t N>
uint64_t timeOf(uint32_t field, const uint64_t (&units)[N]) {
    return ((field & 0x1F) + 1) * units[(field >> 5) % N];
}

// The multiplier field of words 10 and 11: maximum = 2 * (m + 1) * typical, for each pair.
uint32_t codeMultiplier(const std::vector<std::pair<uint64_t, uint64_t>> &typicalAndMax,
                        const char *what) {
    // One multiplier serves every pair, so the largest one needed wins and the other maxima come
    // out longer than given. For typical 48000 and maximum 400000, twice is 96000, the quotient
    // rounds up to 5 and m is 4, which reads back as 2 * 5 * 48000 = 480000. A maximum of at most
    // twice the typical time needs m = 0.
    uint64_t m = 0;
    for (const auto &[typical, max] : typicalAndMax) {
        const uint64_t twice = 2 * typical;
        m = std::max<uint64_t>(m, max > twice ? (max + twice - 1) / twice - 1 : 0);
    }
    // The field has 4 bits, so the greatest factor is 2 * 16 = 32.
    if (m > 15) {
        throw std::invalid_argument(std::string("sfdp: a ") + what +
                                    " maximum is over 32 times its typical time");
    }
    return static_cast<uint32_t>(m);
}

uint32_t addressingBits(SfdpFacts::Addressing a) {
    switch (a) {
        case SfdpFacts::Addressing::ThreeOnly:
            return 0;
        case SfdpFacts::Addressing::ThreeOrFour:
            return 1;
        case SfdpFacts::Addressing::FourOnly:
            return 2;
    }
    return 0;
}

std::vector<uint8_t> sectorMapTable(const SfdpFacts &f) {
    // The descriptor holds the number of regions minus one in 8 bits (23-16).
    if (f.sectorMap.size() > 256) {
        throw std::invalid_argument("sfdp: a sector map holds at most 256 regions");
    }
    std::vector<uint8_t> t(4 * (1 + f.sectorMap.size()));
    // One map, no detection commands: the map descriptor (bit 1) is also the last (bit 0).
    putWord(t, 0, 0xFF0000FFu | static_cast<uint32_t>(f.sectorMap.size() - 1) << 16);
    for (size_t i = 0; i < f.sectorMap.size(); ++i) {
        const SfdpRegion &r = f.sectorMap[i];
        // A region's size is stored as its count of 256-byte units minus one in 24 bits, so 4 GiB
        // is the largest that fits. A region of 64 KiB that takes erase types 1 and 2 becomes 255
        // << 8 | 0xF0 | 0x3 = 0xFFF3.
        if (r.bytes == 0 || r.bytes % 256 != 0 || r.bytes > (uint64_t{1} << 32)) {
            throw std::invalid_argument("sfdp: sector map region " + std::to_string(i + 1) +
                                        " is not a multiple of 256 bytes up to 4 GiB");
        }
        putWord(t, 4 * (i + 1),
                static_cast<uint32_t>(r.bytes / 256 - 1) << 8 | 0xF0u | (r.eraseTypes & 0x0Fu));
    }
    return t;
}

std::vector<uint8_t> basicTable(const SfdpFacts &f) {
    std::vector<uint8_t> t(kBasicWords * 4, 0xFF);
    // The exponent goes into a 4-bit field of word 11, hence the limit of 15.
    int page = log2Exact(f.pageBytes);
    if (page < 0 || page > 15) {
        throw std::invalid_argument("sfdp: the page size is not a power of two up to 32 KiB");
    }
    // Word 1: 4 KiB erase throughout (bits 1-0 01, else 11) and its opcode (bits 15-8); write
    // granularity of 64 bytes or more (bit 2); protection bits non-volatile (bits 4-3 00); no
    // reads beyond 1-1-1 (bits 16, 19-22 clear); the address bytes (bits 18-17).
    uint8_t fourKiB = 0xFF;
    // With an empty sector map all_of is true, so a 4 KiB type then counts as usable everywhere.
    // Where several slots qualify, the first one supplies the opcode.
    for (size_t i = 0; i < f.erase.size(); ++i) {
        const bool everywhere =
            std::all_of(f.sectorMap.begin(), f.sectorMap.end(),
                        [i](const SfdpRegion &r) { return (r.eraseTypes >> i & 1) != 0; });
        if (f.erase[i].bytes == 4096 && everywhere && fourKiB == 0xFF) {
            fourKiB = f.erase[i].opcode;
        }
    }
    // For a 4 KiB erase with opcode 0x20, pages of 256 bytes and 3-byte addresses this comes to
    // 0xFF8020E5.
    putWord(t, 0,
            0xFF8000E0u | (fourKiB != 0xFF ? 0x1u : 0x3u) | (f.pageBytes >= 64 ? 0x4u : 0) |
                uint32_t{fourKiB} << 8 | addressingBits(f.addressing) << 17);
    // At the largest size, 256 MiB, the value is 0x7FFFFFFF. Bit 31 stays clear, which matters
    // because readBasic takes a set bit 31 to mean an exponent.
    putWord(t, 4, static_cast<uint32_t>(f.sizeBytes * 8 - 1));  // bits minus one, to 2 Gbit
    putWord(t, 8, 0);                                           // no 1-4-4 or 1-1-4 read
    putWord(t, 12, 0);                                          // no 1-1-2 or 1-2-2 read
    putWord(t, 16, 0xFFFFFFEEu);                                // no 2-2-2 or 4-4-4 read
    putWord(t, 20, 0x0000FFFFu);
    putWord(t, 24, 0x0000FFFFu);

    // Words 8 and 9: each slot's size as a power of two and its opcode. Word 10: their times.
    uint32_t times = 0;
    std::vector<std::pair<uint64_t, uint64_t>> eraseMax;
    // The slot index fixes the position in every field: slot i has its size and opcode at bytes 28
    // + 2i and 29 + 2i and its 7-bit time at bit 4 + 7i of word 10. An unused slot is written as
    // zero size and zero opcode rather than left at 0xFF, since a zero size is how a reader knows
    // it is unused.
    for (size_t i = 0; i < f.erase.size(); ++i) {
        const SfdpEraseType &e = f.erase[i];
        uint32_t slot = 0;
        if (e.bytes != 0) {
            const int n = log2Exact(e.bytes);
            if (n < 0) {
                throw std::invalid_argument("sfdp: erase type " + std::to_string(i + 1) +
                                            " is not a power of two in size");
            }
            slot = static_cast<uint32_t>(n) | uint32_t{e.opcode} << 8;
            const uint32_t time = codeTime(e.typicalUs, kEraseUnitsUs, "erase time");
            times |= time << (4 + 7 * i);
            // The pair holds the time as a reader will decode it, not the one given, because the
            // multiplier is applied to the decoded value.
            eraseMax.emplace_back(timeOf(time, kEraseUnitsUs), e.maxUs);
        }
        t[28 + 2 * i] = static_cast<uint8_t>(slot);
        t[29 + 2 * i] = static_cast<uint8_t>(slot >> 8);
    }
    const uint32_t chip = codeTime(f.chipEraseTypicalMs, kChipEraseUnitsMs, "chip erase time");
    // The erase multiplier serves the chip erase too.
    eraseMax.emplace_back(timeOf(chip, kChipEraseUnitsMs) * 1000,
                          uint64_t{f.chipEraseMaxMs} * 1000);
    putWord(t, 36, times | codeMultiplier(eraseMax, "erase"));

    // Word 11: program multiplier, page size, page program time (bit 13 units of 8 or 64 µs),
    // byte program times (first 8 µs, each further 1 µs: the part programs pages only), chip
    // erase time.
    const uint32_t program = codeTime(f.pageProgramTypicalUs, kPageProgramUnitsUs, "page program");
    const uint32_t programMultiplier = codeMultiplier(
        {{timeOf(program, kPageProgramUnitsUs), f.pageProgramMaxUs}}, "page program");
    putWord(t, 40,
            0x80000000u | programMultiplier | static_cast<uint32_t>(page) << 4 | program << 8 |
                7u << 14 | chip << 24);

    putWord(t, 44, 0xFFFFFFFFu);  // words 12 and 13: no suspend and resume
    putWord(t, 48, 0xFFFFFFFFu);
    // Word 14: deep power down (bit 31 clear) entered by 0xB9, left by 0xAB within 3 µs; busy
    // polled in status register 1 by 0x05 (bit 2).
    putWord(t, 52, 0xB9u << 23 | 0xABu << 15 | 1u << 13 | 2u << 8 | 0x4u | 0x3u);
    putWord(t, 56, 0xFF000000u);  // word 15: no quad enable bit, no 4-4-4 or 0-4-4 modes
    // Word 16: 4-byte addressing entered (bits 31-24) and left (bits 23-14); soft reset by 0x66
    // then 0x99 (bit 12); status register 1 non-volatile, written after 0x06 (bit 0).
    uint32_t enter = 0;
    uint32_t leave = 0;
    if (f.addressing == SfdpFacts::Addressing::ThreeOrFour) {
        enter = 0x01;                // 0xB7
        leave = 0x01 | 0x40 | 0x80;  // 0xE9, software reset, power cycle
    } else if (f.addressing == SfdpFacts::Addressing::FourOnly) {
        enter = 0x40;  // always 4-byte
    }
    if (f.fourByteOpcodes) {
        enter |= 0x20;  // a 4-byte instruction set of its own
    }
    // 0x300 << 14 sets bits 23 and 22, above the flags of `leave`, whose highest one, 0x80, lands
    // on bit 21.
    putWord(t, 60,
            0x80000000u | enter << 24 | 0x300u << 14 | leave << 14 | 1u << 12 | 0x80u | 0x01u);
    return t;
}

std::vector<uint8_t> fourByteTable(const SfdpFacts &f) {
    std::vector<uint8_t> t(kFourByteWords * 4, 0xFF);
    // Word 1: which 4-byte instructions exist (1 each): read, fast read, page program (bits 0,
    // 1, 6) and erase types 1 to 4 (bits 9-12); bits 31-25 reserved. Word 2: the erase opcodes.
    uint32_t supported = 0xFE000000u | 0x1u | 0x2u | 0x40u;
    // Erase type 2, for example, sets bit 10 and puts its opcode in byte 5. A slot passed over
    // keeps its bit clear and its opcode byte at 0xFF.
    for (size_t i = 0; i < f.erase.size(); ++i) {
        if (f.erase[i].bytes != 0 && f.erase[i].fourByteOpcode != 0) {
            supported |= 1u << (9 + i);
            t[4 + i] = f.erase[i].fourByteOpcode;
        }
    }
    putWord(t, 0, supported);
    return t;
}

// A parameter header once decoded: `words` counts 4-byte words and `at` is a byte offset from the
// start of the whole table.
struct ParameterHeader {
    uint16_t id;
    uint8_t major;
    uint8_t minor;
    uint32_t words;
    uint32_t at;
};

const char *tableName(uint16_t id) {
    switch (id) {
        case kBasicId:
            return "basic flash parameter table";
        case kSectorMapId:
            return "sector map";
        default:
            return "4-byte address instruction table";
    }
}

// The highest revision table of `id`, checked to lie within the bytes given; none: nullptr.
const ParameterHeader *findTable(const std::vector<ParameterHeader> &headers, uint16_t id,
                                 size_t given, size_t headersEnd) {
    // Revisions compare by major, then minor, and of equal ones the first header stays. The checks
    // below apply to the chosen header alone, so a superseded table or one with an unknown id may
    // point anywhere. The readers rely on them, as wordAt does not check its range.
    const ParameterHeader *best = nullptr;
    for (const ParameterHeader &h : headers) {
        if (h.id == id && (!best || std::make_pair(h.major, h.minor) >
                                        std::make_pair(best->major, best->minor))) {
            best = &h;
        }
    }
    if (!best) {
        return nullptr;
    }
    const std::string name = std::string("the ") + tableName(id) + " at " + hex(best->at);
    if (best->major != 1) {
        refuse(name + " is of revision " + std::to_string(best->major) + "." +
               std::to_string(best->minor) + "; only 1.x is known");
    }
    if (best->at % 4 != 0) {
        refuse(name + " is not on a 4-byte boundary");
    }
    if (best->at < headersEnd) {
        refuse(name + " overlaps the parameter headers");
    }
    // The sum cannot wrap in 32 bits: the offset comes from three bytes and the word count from
    // one.
    if (best->at + 4 * best->words > given) {
        refuse(name + " runs past the " + std::to_string(given) + " bytes given");
    }
    return best;
}

void readBasic(const std::vector<uint8_t> &t, const ParameterHeader &h, SfdpFacts &f) {
    // Nine words reach through byte 35, the end of the erase slots read below. Words 10 and 11 are
    // read after a length check of their own.
    if (h.words < 9) {
        refuse("the basic flash parameter table has " + words(h.words) + "; at least 9 are needed");
    }
    // Takes word numbers counted from 1, as the comments and messages here do.
    const auto word = [&](size_t n) { return wordAt(t, h.at + 4 * (n - 1)); };

    const uint32_t w1 = word(1);
    switch (w1 >> 17 & 3) {
        case 0:
            f.addressing = SfdpFacts::Addressing::ThreeOnly;
            break;
        case 1:
            f.addressing = SfdpFacts::Addressing::ThreeOrFour;
            break;
        case 2:
            f.addressing = SfdpFacts::Addressing::FourOnly;
            break;
        default:
            refuse("word 1 gives the reserved address bytes 11 (bits 18-17)");
    }

    // Word 2: bits minus one, or with bit 31 set 2^N bits.
    const uint32_t w2 = word(2);
    // 0x03FFFFFF gives 2^26 bits, or 8 MiB; 0x8000001F gives 2^31 bits, or 256 MiB. An exponent of
    // 64 or more would be an undefined shift, so it becomes 0 bits, which the size check below
    // refuses.
    const uint64_t bits = (w2 & 0x80000000u) == 0   ? uint64_t{w2} + 1
                          : (w2 & 0x7FFFFFFFu) < 64 ? uint64_t{1} << (w2 & 0x7FFFFFFFu)
                                                    : 0;
    f.sizeBytes = bits / 8;
    if (bits % 8 != 0 || log2Exact(f.sizeBytes) < 0 || f.sizeBytes < kMinSize ||
        f.sizeBytes > kMaxSize) {
        refuse("word 2 gives a density of " + std::to_string(bits) +
               " bits; the simulated flash is a power of two from 64 KiB to 256 MiB");
    }
    // Three address bytes reach 2^24 bytes, exactly 16 MiB, so a part of that size still passes.
    if (f.sizeBytes > k16MiB && f.addressing == SfdpFacts::Addressing::ThreeOnly) {
        refuse("a part above 16 MiB needs 4-byte addresses, but word 1 gives 3-byte only");
    }

    // Words 8 and 9: per slot a size exponent (0: unused) and an opcode.
    bool any = false;
    for (size_t i = 0; i < f.erase.size(); ++i) {
        const uint8_t exponent = t[h.at + 28 + 2 * i];
        const uint8_t opcode = t[h.at + 29 + 2 * i];
        if (exponent == 0) {
            continue;
        }
        const std::string name = "erase type " + std::to_string(i + 1);
        // The test against 64 has to come before the shift, which would otherwise be undefined.
        // The comparison with the part's size also keeps the exponent at 28 or less, so the 32-bit
        // shift further down cannot overflow.
        if (exponent < 8 || exponent >= 64 || (uint64_t{1} << exponent) > f.sizeBytes) {
            refuse(name + " erases 2^" + std::to_string(exponent) +
                   " bytes; from 256 bytes to the part's size are usable");
        }
        if (opcode == 0x00 || opcode == 0xFF) {
            refuse(name + " has opcode " + hex(opcode) + ", which no command has");
        }
        f.erase[i].bytes = uint32_t{1} << exponent;
        f.erase[i].opcode = opcode;
        any = true;
    }
    if (!any) {
        refuse("the basic flash parameter table lists no erase type (words 8 and 9)");
    }
    // The times and the page size then keep the values a new SfdpFacts starts with.
    if (h.words < 11) {
        return;  // revision 1.0: no times, pages of 256 bytes
    }

    // Word 10: the erase multiplier (bits 3-0) and each slot's typical time, 7 bits from bit 4.
    const uint32_t w10 = word(10);
    // A field of 4 gives a factor of 10, so a typical time of 48000 µs has a maximum of 480000 µs.
    // The longest typical erase, 32 s, times the largest factor, 32, is 1,024,000,000 µs and still
    // fits 32 bits.
    const uint64_t eraseMultiplier = 2 * ((w10 & 0xF) + 1);
    for (size_t i = 0; i < f.erase.size(); ++i) {
        if (f.erase[i].bytes != 0) {
            const uint64_t typical = timeOf(w10 >> (4 + 7 * i) & 0x7F, kEraseUnitsUs);
            f.erase[i].typicalUs = static_cast<uint32_t>(typical);
            f.erase[i].maxUs = static_cast<uint32_t>(typical * eraseMultiplier);
        }
    }
    // Word 11: program multiplier (bits 3-0), page size (7-4), page program (13-8), chip
    // erase (30-24).
    const uint32_t w11 = word(11);
    // A field of 8 means pages of 256 bytes.
    f.pageBytes = uint32_t{1} << (w11 >> 4 & 0xF);
    const uint64_t program = timeOf(w11 >> 8 & 0x3F, kPageProgramUnitsUs);
    f.pageProgramTypicalUs = static_cast<uint32_t>(program);
    f.pageProgramMaxUs = static_cast<uint32_t>(program * 2 * ((w11 & 0xF) + 1));
    const uint64_t chip = timeOf(w11 >> 24 & 0x7F, kChipEraseUnitsMs);
    f.chipEraseTypicalMs = static_cast<uint32_t>(chip);
    // There is no multiplier for the chip erase alone; it shares word 10's with the block erases.
    f.chipEraseMaxMs = static_cast<uint32_t>(chip * eraseMultiplier);
}

// Must run after readBasic, because a slot counts here just when the basic table gave it a size.
// An opcode for an unused slot, or one whose support bit is clear, is passed over without being
// checked.
void readFourByte(const std::vector<uint8_t> &t, const ParameterHeader &h, SfdpFacts &f) {
    if (h.words < kFourByteWords) {
        refuse("the 4-byte address instruction table has " + words(h.words) + "; 2 are needed");
    }
    f.fourByteOpcodes = true;
    const uint32_t supported = wordAt(t, h.at);
    for (size_t i = 0; i < f.erase.size(); ++i) {
        const uint8_t opcode = t[h.at + 4 + i];
        if (f.erase[i].bytes == 0 || (supported >> (9 + i) & 1) == 0) {
            continue;
        }
        if (opcode == 0x00 || opcode == 0xFF) {
            refuse("erase type " + std::to_string(i + 1) + " has 4-byte opcode " + hex(opcode) +
                   ", which no command has");
        }
        f.erase[i].fourByteOpcode = opcode;
    }
}

// A single map: one map descriptor (bit 1 set), marked last (bit 0), and its regions. A map
// picked among configurations by reading the part's registers is refused: the simulated part
// has none of those registers.
void readSectorMap(const std::vector<uint8_t> &t, const ParameterHeader &h, SfdpFacts &f) {
    if (h.words < 2) {
        refuse("the sector map has " + words(h.words) + "; at least 2 are needed");
    }
    const uint32_t descriptor = wordAt(t, h.at);
    if ((descriptor & 0x2) == 0) {
        refuse(
            "the sector map picks its configuration by detection commands; only a single "
            "map is taken");
    }
    if ((descriptor & 0x1) == 0) {
        refuse("the sector map holds more than one configuration; only a single map is taken");
    }
    // A descriptor of 0xFF0200FF has 2 in bits 23-16, which means 3 regions and so at least 4
    // words.
    const uint32_t regions = (descriptor >> 16 & 0xFF) + 1;
    if (1 + regions > h.words) {
        refuse("the sector map's " + std::to_string(regions) + " regions run past its " +
               words(h.words));
    }
    uint64_t at = 0;
    for (uint32_t i = 0; i < regions; ++i) {
        const uint32_t region = wordAt(t, h.at + 4 * (1 + i));
        // 0xFFF3 gives (255 + 1) * 256 = 64 KiB with erase types 1 and 2. The sum is done in 64
        // bits because the largest region, 4 GiB, does not fit 32.
        const SfdpRegion r{(uint64_t{region >> 8} + 1) * 256, static_cast<uint8_t>(region & 0x0F)};
        const std::string name =
            "sector map region " + std::to_string(i + 1) + " (at " + hex(at) + ")";
        if (r.eraseTypes == 0) {
            refuse(name + " has no erase type");
        }
        for (size_t e = 0; e < f.erase.size(); ++e) {
            if ((r.eraseTypes >> e & 1) == 0) {
                continue;
            }
            if (f.erase[e].bytes == 0) {
                refuse(name + " names erase type " + std::to_string(e + 1) +
                       ", which the basic table does not list");
            }
            // Both the start and the length must be multiples of the erase size, or a block would
            // straddle a region's edge. An 8 KiB region at address 0 may name a 4 KiB type, but
            // not a 64 KiB one.
            if (at % f.erase[e].bytes != 0 || r.bytes % f.erase[e].bytes != 0) {
                refuse(name + " of " + std::to_string(r.bytes) + " bytes is no whole number of " +
                       std::to_string(f.erase[e].bytes) + "-byte erase type " +
                       std::to_string(e + 1) + " blocks");
            }
        }
        f.sectorMap.push_back(r);
        at += r.bytes;
    }
    // A shorter map would leave addresses with no erase type, and a longer one would describe
    // memory the part does not have.
    if (at != f.sizeBytes) {
        refuse("the sector map's regions cover " + std::to_string(at) + " bytes, the part has " +
               std::to_string(f.sizeBytes));
    }
}

}  // namespace

bool operator==(const SfdpEraseType &a, const SfdpEraseType &b) {
    return a.bytes == b.bytes && a.opcode == b.opcode && a.fourByteOpcode == b.fourByteOpcode &&
           a.typicalUs == b.typicalUs && a.maxUs == b.maxUs;
}

bool operator==(const SfdpRegion &a, const SfdpRegion &b) {
    return a.bytes == b.bytes && a.eraseTypes == b.eraseTypes;
}

// Compares each stored value exactly, so facts can differ from their own round trip through
// buildSfdp and parseSfdp: 45000 µs of erase time comes back as 48000. A field added to SfdpFacts
// has to be added here too, or records that differ in it compare equal.
bool operator==(const SfdpFacts &a, const SfdpFacts &b) {
    return a.sizeBytes == b.sizeBytes && a.erase == b.erase && a.pageBytes == b.pageBytes &&
           a.pageProgramTypicalUs == b.pageProgramTypicalUs &&
           a.pageProgramMaxUs == b.pageProgramMaxUs &&
           a.chipEraseTypicalMs == b.chipEraseTypicalMs && a.chipEraseMaxMs == b.chipEraseMaxMs &&
           a.addressing == b.addressing && a.fourByteOpcodes == b.fourByteOpcodes &&
           a.sectorMap == b.sectorMap;
}

std::vector<uint8_t> buildSfdp(const SfdpFacts &facts) {
    // Without this check the opcode would be dropped silently, as the table that carries it is not
    // written.
    for (const SfdpEraseType &e : facts.erase) {
        if (e.fourByteOpcode != 0 && !facts.fourByteOpcodes) {
            throw std::invalid_argument(
                "sfdp: a 4-byte erase opcode needs the 4-byte address instruction table");
        }
    }
    struct Table {
        uint16_t id;
        uint8_t minor;
        std::vector<uint8_t> bytes;
    };
    std::vector<Table> tables{{kBasicId, 6, basicTable(facts)}};
    if (facts.fourByteOpcodes) {
        tables.push_back({kFourByteId, 0, fourByteTable(facts)});
    }
    if (!facts.sectorMap.empty()) {
        tables.push_back({kSectorMapId, 0, sectorMapTable(facts)});
    }

    // Three headers end at byte 32, so the first table can start at 0x30 however many follow.
    // Header places that are not used keep the 0xFF fill.
    std::vector<uint8_t> t(kBasicAt, 0xFF);
    const uint8_t header[] = {
        'S', 'F', 'D', 'P', 0x06, 0x01, static_cast<uint8_t>(tables.size() - 1), 0xFF};
    std::copy(std::begin(header), std::end(header), t.begin());
    for (size_t i = 0; i < tables.size(); ++i) {
        // The offset is taken before the table is appended. The basic table is 64 bytes, so a
        // second one starts at 0x70, and after an 8-byte 4-byte instruction table the sector map
        // starts at 0x78. Each table is made of whole words, which keeps them on the 4-byte
        // boundary findTable demands.
        const size_t at = t.size();
        const uint8_t parameterHeader[] = {static_cast<uint8_t>(tables[i].id),
                                           tables[i].minor,
                                           0x01,
                                           static_cast<uint8_t>(tables[i].bytes.size() / 4),
                                           static_cast<uint8_t>(at),
                                           static_cast<uint8_t>(at >> 8),
                                           static_cast<uint8_t>(at >> 16),
                                           static_cast<uint8_t>(tables[i].id >> 8)};
        std::copy(std::begin(parameterHeader), std::end(parameterHeader), t.begin() + 8 + 8 * i);
        t.insert(t.end(), tables[i].bytes.begin(), tables[i].bytes.end());
    }
    return t;
}

SfdpFacts parseSfdp(const std::vector<uint8_t> &table) {
    // The bytes at indexes 0 to 7 are read below without further checks, so this has to come
    // first.
    if (table.size() < 16) {
        refuse(std::to_string(table.size()) +
               " bytes given; the header and one parameter header need 16");
    }
    if (table.size() > kTableReach) {
        refuse(std::to_string(table.size()) + " bytes given; a 3-byte address reaches 16 MiB");
    }
    if (table[0] != 'S' || table[1] != 'F' || table[2] != 'D' || table[3] != 'P') {
        char read[16];
        std::snprintf(read, sizeof read, "%02X %02X %02X %02X", table[0], table[1], table[2],
                      table[3]);
        refuse(std::string("the signature reads ") + read + ", not \"SFDP\" (53 46 44 50)");
    }
    if (table[5] != 1) {
        refuse("revision " + std::to_string(table[5]) + "." + std::to_string(table[4]) +
               "; only 1.x is known");
    }
    if (table[7] != 0xFF) {
        refuse("access protocol " + hex(table[7]) +
               "; only 0xFF (3-byte address, 8 dummy clocks) is answered");
    }
    // The header stores the count minus one: a byte of 2 means 3 parameter headers, which end at
    // byte 32.
    const size_t count = size_t{table[6]} + 1;
    const size_t headersEnd = 8 + 8 * count;
    // The loop below reads 8 bytes per header and depends on this check.
    if (headersEnd > table.size()) {
        refuse("the " + std::to_string(count) + " parameter headers run past the " +
               std::to_string(table.size()) + " bytes given");
    }
    std::vector<ParameterHeader> headers;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *p = &table[8 + 8 * i];
        headers.push_back({static_cast<uint16_t>(p[7] << 8 | p[0]), p[2], p[1], p[3],
                           static_cast<uint32_t>(p[4] | p[5] << 8 | p[6] << 16)});
    }

    SfdpFacts facts;
    const ParameterHeader *basic = findTable(headers, kBasicId, table.size(), headersEnd);
    if (!basic) {
        refuse("no basic flash parameter table (id 0xFF00) among the " + std::to_string(count) +
               " parameter headers");
    }
    readBasic(table, *basic, facts);
    // The 4-byte and sector map tables are optional; findTable gives null when no header has the
    // id, and the facts then keep their initial values for them.
    if (const ParameterHeader *h = findTable(headers, kFourByteId, table.size(), headersEnd)) {
        readFourByte(table, *h, facts);
    }
    if (const ParameterHeader *h = findTable(headers, kSectorMapId, table.size(), headersEnd)) {
        readSectorMap(table, *h, facts);
    }
    // Two erase types may share an opcode (one erases 8 KiB in the parameter sectors, the other
    // 64 KiB elsewhere) only where a sector map says which applies where.
    const std::vector<SfdpRegion> whole = {{facts.sizeBytes, 0x0F}};
    for (const SfdpRegion &r : facts.sectorMap.empty() ? whole : facts.sectorMap) {
        for (size_t i = 0; i < facts.erase.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                // A clash counts only between two listed slots that apply in the same region.
                // Unused slots are left out. With j below i, each pair is tested once.
                if ((r.eraseTypes >> i & r.eraseTypes >> j & 1u) && facts.erase[i].bytes != 0 &&
                    facts.erase[j].bytes != 0 && facts.erase[i].opcode == facts.erase[j].opcode) {
                    refuse("erase types " + std::to_string(j + 1) + " and " +
                           std::to_string(i + 1) + " share opcode " + hex(facts.erase[i].opcode) +
                           (facts.sectorMap.empty() ? " with no sector map to keep them apart"
                                                    : " in one region"));
                }
            }
        }
    }
    return facts;
}

// Whitespace may stand between bytes but not inside one: "5346" and "53 46" both give 0x53, 0x46,
// while "5 3" is refused. Empty text gives no bytes and no error here; parseSfdp then refuses the
// empty table for its length.
std::vector<uint8_t> parseSfdpHex(const std::string &text) {
    std::vector<uint8_t> bytes;
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const auto wrong = [&](size_t at, const char *why) {
        // Made unsigned so that a character of 0x80 or above prints as two hex digits; a negative
        // char would be sign-extended to eight. Positions in the message count from 1.
        const unsigned char c = static_cast<unsigned char>(text[at]);
        char shown[8];
        std::snprintf(shown, sizeof shown, c >= 0x20 && c < 0x7F ? "'%c'" : "\\x%02X", c);
        refuse("character " + std::to_string(at + 1) + " of the hex text (" + shown + ") " + why);
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (space(text[i])) {
            continue;
        }
        if (digit(text[i]) < 0) {
            wrong(i, "is not a hex digit");
        }
        // A byte cut short has two causes. If some other character follows, that one is reported;
        // if whitespace or the end of the text follows, the lone digit is.
        if (i + 1 == text.size() || digit(text[i + 1]) < 0) {
            if (i + 1 < text.size() && !space(text[i + 1])) {
                wrong(i + 1, "is not a hex digit");
            }
            wrong(i, "ends a byte of one digit; a byte is two");
        }
        bytes.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
        // Skips the second digit; the loop's own step passes the first.
        ++i;
    }
    return bytes;
}
