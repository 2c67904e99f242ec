#include "table.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

constexpr uint16_t kBasicId = 0xFF00;
constexpr uint16_t kSectorMapId = 0xFF81;
constexpr uint16_t kFourByteId = 0xFF84;

// Real tables sit in the first few hundred bytes; nothing past this is read.
constexpr uint32_t kTableSpace = 64u << 10;
constexpr uint32_t kBasicWordsRead = 16;  // later revisions' words past 16 are not needed
constexpr uint64_t kMinSize = 256;
constexpr uint64_t kMaxSize = uint64_t{1} << 40;

// Time fields: a 5-bit count of (count + 1) units, the unit chosen by the bits above it.
constexpr uint64_t kEraseUnitsUs[] = {1000, 16000, 128000, 1000000};
constexpr uint64_t kPageProgramUnitsUs[] = {8, 64};
constexpr uint64_t kChipEraseUnitsUs[] = {16000, 256000, 4000000, 64000000};

struct Header {
    uint16_t id;
    uint8_t major;
    uint8_t minor;
    uint32_t words;
    uint32_t at;
};

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

uint32_t wordAt(const std::vector<uint8_t> &t, size_t at) {
    return t[at] | t[at + 1] << 8 | t[at + 2] << 16 | static_cast<uint32_t>(t[at + 3]) << 24;
}

template <size_t N>
uint64_t timeOf(uint32_t field, const uint64_t (&units)[N]) {
    return ((field & 0x1F) + 1) * units[(field >> 5) % N];
}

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

// The part's table as far as it has been read. Every step returns "" or the one line that
// ends the reading.
class Reading {
  public:
    explicit Reading(const TableRead &read) : read_(read) {}

    uint32_t status() const { return status_; }

    std::string get(uint32_t at, uint32_t count, std::vector<uint8_t> *out) {
        if (uint64_t{at} + count > kTableSpace || total_ + count > kTableSpace) {
            return "reading " + std::to_string(count) + " bytes at " + hex(at) +
                   " would go past the table's 64 KiB";
        }
        out->assign(count, 0xFF);
        total_ += count;
        if (const uint32_t s = read_(at, out->data(), count); s != 0) {
            status_ = s;
            return "reading " + std::to_string(count) + " bytes of the table at " + hex(at) +
                   " failed (status " + std::to_string(s) + ")";
        }
        return "";
    }

  private:
    const TableRead &read_;
    uint32_t status_ = 0;
    uint64_t total_ = 0;
};

// The highest revision of major 1 among the tables of `id`; none: nullptr.
const Header *pick(const std::vector<Header> &headers, uint16_t id) {
    const Header *best = nullptr;
    for (const Header &h : headers) {
        if (h.id == id && h.major == 1 && (!best || h.minor > best->minor)) {
            best = &h;
        }
    }
    return best;
}

// Reads the first `most` words of a table whose header says where it lies.
std::string readTable(Reading &r, const Header &h, uint32_t headersEnd, uint32_t least,
                      uint32_t most, std::vector<uint8_t> *out) {
    const std::string name = std::string("the ") + tableName(h.id) + " at " + hex(h.at);
    if (h.words < least) {
        return name + " has " + std::to_string(h.words) + " words; at least " +
               std::to_string(least) + " are needed";
    }
    if (h.at % 4 != 0) {
        return name + " is not on a 4-byte boundary";
    }
    if (h.at < headersEnd) {
        return name + " overlaps the parameter headers";
    }
    if (uint64_t{h.at} + 4 * h.words > kTableSpace) {
        return name + " of " + std::to_string(h.words) + " words runs past 64 KiB";
    }
    return r.get(h.at, 4 * std::min(h.words, most), out);
}

std::string readBasic(const std::vector<uint8_t> &t, FlashGeometry &g) {
    const size_t words = t.size() / 4;
    const auto word = [&](size_t n) { return wordAt(t, 4 * (n - 1)); };

    switch (word(1) >> 17 & 3) {
        case 0:
            g.addressing = FlashGeometry::Addressing::ThreeOnly;
            break;
        case 1:
            g.addressing = FlashGeometry::Addressing::ThreeOrFour;
            break;
        case 2:
            g.addressing = FlashGeometry::Addressing::FourOnly;
            break;
        default:
            return "word 1 gives the reserved address bytes 11 (bits 18-17)";
    }

    // Word 2: bits minus one, or with bit 31 set 2^N bits (the form of parts above 2 Gbit).
    const uint32_t w2 = word(2);
    const uint32_t n = w2 & 0x7FFFFFFFu;
    const uint64_t bits = (w2 & 0x80000000u) == 0 ? uint64_t{w2} + 1
                          : n < 64                ? uint64_t{1} << n
                                                  : 0;
    if (bits % 8 != 0 || bits / 8 < kMinSize || bits / 8 > kMaxSize) {
        return "word 2 (" + hex(w2) + ") gives a density of " +
               (bits == 0 ? std::string("2^") + std::to_string(n) : std::to_string(bits)) +
               (bits == 1 ? " bit" : " bits") +
               "; a part holds a whole number of bytes from 256 to 2^40";
    }
    g.size = bits / 8;

    // Words 8 and 9: per slot a size exponent (0: unused) and an opcode.
    for (uint8_t slot = 0; slot < 4; ++slot) {
        const uint8_t exponent = t[28 + 2 * slot];
        const uint8_t opcode = t[29 + 2 * slot];
        if (exponent == 0) {
            continue;
        }
        const std::string name = "erase type " + std::to_string(slot + 1);
        if (exponent < 8 || exponent > 31 || (uint64_t{1} << exponent) > g.size) {
            return name + " erases 2^" + std::to_string(exponent) +
                   " bytes; from 256 bytes to the part's size are usable";
        }
        if (opcode == 0x00 || opcode == 0xFF) {
            return name + " has opcode " + hex(opcode) + ", which no command has";
        }
        g.erases.push_back({uint32_t{1} << exponent, opcode, 0, 0, 0, slot});
    }
    if (g.erases.empty()) {
        return "the basic flash parameter table lists no erase type (words 8 and 9)";
    }
    if (words < 10) {
        return "";  // revision 1.0: no times, pages of 256 bytes
    }

    // Word 10: the maximum of every erase, the chip's too, is 2 * (bits 3-0 + 1) times typical;
    // each slot's typical time in 7 bits from bit 4.
    const uint32_t w10 = word(10);
    const uint64_t eraseMultiplier = 2 * ((w10 & 0xF) + 1);
    for (FlashGeometry::Erase &e : g.erases) {
        const uint64_t typical = timeOf(w10 >> (4 + 7 * e.slot) & 0x7F, kEraseUnitsUs);
        e.typicalUs = static_cast<uint32_t>(typical);
        e.maxUs = static_cast<uint32_t>(typical * eraseMultiplier);
    }
    if (words < 11) {
        return "";
    }
    // Word 11: program multiplier (bits 3-0), page size (7-4), page program (13-8), chip
    // erase (30-24).
    const uint32_t w11 = word(11);
    g.pageSize = uint32_t{1} << (w11 >> 4 & 0xF);
    if (g.pageSize > g.size) {
        return "word 11 gives pages of " + std::to_string(g.pageSize) +
               " bytes, more than the part holds";
    }
    const uint64_t program = timeOf(w11 >> 8 & 0x3F, kPageProgramUnitsUs);
    g.pageProgramTypicalUs = static_cast<uint32_t>(program);
    g.pageProgramMaxUs = static_cast<uint32_t>(program * 2 * ((w11 & 0xF) + 1));
    g.chipEraseTypicalUs = timeOf(w11 >> 24 & 0x7F, kChipEraseUnitsUs);
    g.chipEraseMaxUs = g.chipEraseTypicalUs * eraseMultiplier;
    return "";
}

std::string readFourByte(const std::vector<uint8_t> &t, FlashGeometry &g) {
    // Word 1: 1 for each instruction the part has: bit 0 read, 1 fast read, 6 page program,
    // 9 to 12 erase types 1 to 4, whose opcodes are word 2's bytes.
    const uint32_t supported = wordAt(t, 0);
    g.fourByteInstructions = true;
    g.read4 = (supported & 0x1) != 0;
    g.fastRead4 = (supported & 0x2) != 0;
    g.program4 = (supported & 0x40) != 0;
    for (FlashGeometry::Erase &e : g.erases) {
        if ((supported >> (9 + e.slot) & 1) == 0) {
            continue;
        }
        const uint8_t opcode = t[4 + e.slot];
        if (opcode == 0x00 || opcode == 0xFF) {
            return "the 4-byte address instruction table gives erase type " +
                   std::to_string(e.slot + 1) + " opcode " + hex(opcode) + ", which no command has";
        }
        e.opcode4 = opcode;
    }
    return "";
}

// One configuration's regions, erase types as slot bits.
using SlotMap = std::vector<FlashGeometry::Region>;

// The map descriptors after any configuration-detection commands (2 words each), each a word
// (bit 1 set; bit 0 on the last; region count minus one in bits 23-16) then its regions (size
// in 256-byte units minus one in bits 31-8, slot bits in 3-0).
std::string readSectorMap(const std::vector<uint8_t> &t, const FlashGeometry &g,
                          std::vector<SlotMap> *maps) {
    uint8_t slotsUsed = 0;
    for (const FlashGeometry::Erase &e : g.erases) {
        slotsUsed |= static_cast<uint8_t>(1u << e.slot);
    }
    const size_t words = t.size() / 4;
    size_t w = 0;
    for (;;) {
        if (w >= words) {
            return "the sector map's descriptors run past its " + std::to_string(words) + " words";
        }
        const uint32_t descriptor = wordAt(t, 4 * w);
        if ((descriptor & 0x2) == 0) {
            w += 2;
            continue;
        }
        const size_t count = (descriptor >> 16 & 0xFF) + 1;
        if (w + 1 + count > words) {
            return "the sector map's " + std::to_string(count) + " regions run past its " +
                   std::to_string(words) + " words";
        }
        const std::string which = "configuration " + std::to_string(maps->size() + 1) + " ";
        SlotMap map;
        uint64_t at = 0;
        for (size_t i = 0; i < count; ++i) {
            const uint32_t region = wordAt(t, 4 * (w + 1 + i));
            const FlashGeometry::Region r{at, (uint64_t{region >> 8} + 1) * 256,
                                          static_cast<uint8_t>(region & 0x0F)};
            const std::string name =
                "sector map " + which + "region " + std::to_string(i + 1) + " (at " + hex(at) + ")";
            if (r.eraseMask == 0) {
                return name + " has no erase type";
            }
            if ((r.eraseMask & ~slotsUsed) != 0) {
                return name + " names an erase type the basic table does not list";
            }
            for (const FlashGeometry::Erase &e : g.erases) {
                if ((r.eraseMask >> e.slot & 1) != 0 &&
                    (at % e.size != 0 || r.size % e.size != 0)) {
                    return name + " of " + std::to_string(r.size) +
                           " bytes is no whole number of " + std::to_string(e.size) +
                           "-byte erase type " + std::to_string(e.slot + 1) + " blocks";
                }
            }
            map.push_back(r);
            at += r.size;
        }
        if (at != g.size) {
            return "sector map " + which + "covers " + std::to_string(at) +
                   " bytes; the part has " + std::to_string(g.size);
        }
        maps->push_back(std::move(map));
        w += 1 + count;
        if ((descriptor & 0x1) != 0) {
            return "";
        }
    }
}

}  // namespace

std::optional<FlashGeometry> ReadParameterTable(const TableRead &read, uint32_t *status,
                                                std::string *why) {
    Reading r(read);
    const auto fail = [&](const std::string &line) {
        *status = r.status();
        *why = line;
        return std::nullopt;
    };
    why->clear();
    *status = 0;

    std::vector<uint8_t> header;
    if (std::string e = r.get(0, 8, &header); !e.empty()) {
        return fail(e);
    }
    if (header[0] != 'S' || header[1] != 'F' || header[2] != 'D' || header[3] != 'P') {
        char read4[16];
        std::snprintf(read4, sizeof read4, "%02X %02X %02X %02X", header[0], header[1], header[2],
                      header[3]);
        return fail(std::string("no \"SFDP\" signature (read ") + read4 + ")");
    }
    if (header[5] != 1) {
        return fail("the table is of revision " + std::to_string(header[5]) + "." +
                    std::to_string(header[4]) + "; only 1.x is read");
    }
    // The access protocol (byte 7) tells other modes' reading; this one already worked.
    const uint32_t count = uint32_t{header[6]} + 1;
    const uint32_t headersEnd = 8 + 8 * count;
    std::vector<uint8_t> raw;
    if (std::string e = r.get(8, 8 * count, &raw); !e.empty()) {
        return fail(e);
    }
    std::vector<Header> headers;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *p = &raw[8 * i];
        headers.push_back({static_cast<uint16_t>(p[7] << 8 | p[0]), p[2], p[1], p[3],
                           static_cast<uint32_t>(p[4] | p[5] << 8 | p[6] << 16)});
    }

    FlashGeometry g;
    const Header *basic = pick(headers, kBasicId);
    if (!basic) {
        return fail("no basic flash parameter table (id 0xFF00, revision 1.x) among the " +
                    std::to_string(count) + " parameter headers");
    }
    std::vector<uint8_t> t;
    if (std::string e = readTable(r, *basic, headersEnd, 9, kBasicWordsRead, &t); !e.empty()) {
        return fail(e);
    }
    if (std::string e = readBasic(t, g); !e.empty()) {
        return fail(e);
    }
    if (const Header *h = pick(headers, kFourByteId)) {
        if (std::string e = readTable(r, *h, headersEnd, 2, 2, &t); !e.empty()) {
            return fail(e);
        }
        if (std::string e = readFourByte(t, g); !e.empty()) {
            return fail(e);
        }
    }
    std::vector<SlotMap> maps;
    const Header *mapHeader = pick(headers, kSectorMapId);
    if (const Header *h = mapHeader) {
        if (std::string e = readTable(r, *h, headersEnd, 2, h->words, &t); !e.empty()) {
            return fail(e);
        }
        if (std::string e = readSectorMap(t, g, &maps); !e.empty()) {
            return fail(e);
        }
    }
    if (maps.size() > 1) {
        uint8_t common = 0x0F;
        for (const SlotMap &map : maps) {
            for (const FlashGeometry::Region &region : map) {
                common &= region.eraseMask;
            }
        }
        if (common == 0) {
            return fail("the sector map's " + std::to_string(maps.size()) +
                        " configurations share no erase type that works everywhere");
        }
        maps = {{{0, g.size, common}}};
        *why =
            "the sector map's configuration is picked by the part's registers, which are not "
            "read: taken as uniform, erased only by the types that work everywhere";
    } else if (maps.empty()) {
        maps = {{{0, g.size, 0x0F}}};
    }

    std::stable_sort(g.erases.begin(), g.erases.end(),
                     [](const FlashGeometry::Erase &a, const FlashGeometry::Erase &b) {
                         return a.size < b.size;
                     });
    for (const FlashGeometry::Region &region : maps.front()) {
        uint8_t mask = 0;
        for (size_t i = 0; i < g.erases.size(); ++i) {
            if ((region.eraseMask >> g.erases[i].slot & 1) == 0) {
                continue;
            }
            // One opcode may erase 8 KiB here and 64 KiB there, but not two sizes in one place.
            for (size_t j = 0; j < i; ++j) {
                if ((mask >> j & 1) != 0 && g.erases[j].opcode == g.erases[i].opcode) {
                    return fail("erase types " + std::to_string(g.erases[j].slot + 1) + " and " +
                                std::to_string(g.erases[i].slot + 1) + " share opcode " +
                                hex(g.erases[i].opcode) + " at " + hex(region.begin) +
                                (mapHeader ? "" : " with no sector map to say where each applies"));
                }
            }
            mask |= static_cast<uint8_t>(1u << i);
        }
        g.regions.push_back({region.begin, region.size, mask});
    }
    return g;
}
