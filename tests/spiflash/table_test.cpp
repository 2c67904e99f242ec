// The programmer's reading of parameter tables: hand-written tables of the revisions and layouts
// real parts answer, and tables the simulator builds, read through a callback that serves the
// bytes as a part would (0xFF past the end) and records every read.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devices/flash.h"
#include "devices/sfdp.h"
#include "table.h"

namespace {

using Addressing = FlashGeometry::Addressing;
using Bytes = std::vector<uint8_t>;

// Feeds parameter tables to ReadParameterTable and compares the geometry, or the reason for
// refusing, with what each case expects. Tables come from Table, which lays out words given by
// hand, or from the simulator's builder by way of Built and FlashDevice. A Part serves the bytes
// through its callback and logs each read, and its Read bounds that log whether the table is
// accepted or refused. The log also shows which bytes were left alone and where reading stopped
// after a failure.
constexpr uint32_t kMiB = 1u << 20;

// Stores the word low byte first, so 0xFF8020E5 becomes E5 20 80 FF. The vector grows only when
// the word does not fit, and the new bytes are 0xFF, which is what makes the gaps between tables
// read as erased flash.
void PutWord(Bytes &t, size_t at, uint32_t word) {
    if (t.size() < at + 4) {
        t.resize(at + 4, 0xFF);
    }
    for (size_t i = 0; i < 4; ++i) {
        t[at + i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

// The id is split in the header, low byte first and high byte last. The major revision is not a
// field because Table writes 1 for it.
struct Param {
    uint16_t id;
    uint8_t minor;
    // Byte address of the table. It must be at or past the end of the parameter headers, 8 + 8 x
    // count (0x20 for three), or words and headers overwrite each other.
    uint32_t at;
    std::vector<uint32_t> words;
};

// A table of revision 1.`minor`: the header, the parameter headers from 0x08, each table at its
// pointer; gaps read 0xFF.
Bytes Table(uint8_t minor, const std::vector<Param> &params) {
    // The count byte holds one less than the number of headers, so `params` must not be empty:
    // zero would wrap to 255 and announce 256 headers.
    Bytes t = {'S', 'F', 'D', 'P', minor, 0x01, static_cast<uint8_t>(params.size() - 1), 0xFF};
    // Room for the headers has to exist before the loop copies them in, since std::copy does not
    // grow the vector.
    t.resize(8 + 8 * params.size(), 0xFF);
    for (size_t i = 0; i < params.size(); ++i) {
        const Param &p = params[i];
        // Length is in 32-bit words, not bytes, and the pointer is 24 bits, low byte first.
        const uint8_t header[] = {static_cast<uint8_t>(p.id),
                                  p.minor,
                                  0x01,
                                  static_cast<uint8_t>(p.words.size()),
                                  static_cast<uint8_t>(p.at),
                                  static_cast<uint8_t>(p.at >> 8),
                                  static_cast<uint8_t>(p.at >> 16),
                                  static_cast<uint8_t>(p.id >> 8)};
        std::copy(std::begin(header), std::end(header), t.begin() + 8 + 8 * i);
        for (size_t w = 0; w < p.words.size(); ++w) {
            PutWord(t, p.at + 4 * w, p.words[w]);
        }
    }
    return t;
}

// The nine words of a revision 1.0 part: 3-byte addresses, erases of 4 KiB by 0x20, 32 KiB by
// 0x52 and 64 KiB by 0xD8.
std::vector<uint32_t> NineWords(uint64_t bytes) {
    // The second word is the density in bits less one: 4 MiB gives 0x01FFFFFF. Its top bit must
    // stay clear, as it selects the power-of-two form, so `bytes` can be at most 256 MiB. The last
    // two words pair a size exponent with an opcode: 0x200C is 2^12 bytes by 0x20, 0xD810 is 2^16
    // by 0xD8, and the zero half is an unused slot.
    return {0xFF8020E5u, static_cast<uint32_t>(bytes * 8 - 1),
            0,           0,
            0xFFFFFFEEu, 0x0000FFFFu,
            0x0000FFFFu, 0x520F200Cu,
            0x0000D810u};
}

// Word 10: erase maxima 8 times typical; 48 ms (3 x 16 ms), 128 ms (1 x 128 ms), 2 s (2 x 1 s).
constexpr uint32_t kWord10 = 3u | 0x22u << 4 | 0x40u << 11 | 0x61u << 18;
// Word 11: program maxima 4 times typical, pages of 512 bytes, page program 320 µs (5 x 64 µs),
// chip erase 40 s (10 x 4 s).
constexpr uint32_t kWord11 = 0x80000000u | 1u | 9u << 4 | 0x24u << 8 | 0x49u << 24;

// Sixteen words of a revision 1.5 part: the nine above with word 1's address bits, then times.
std::vector<uint32_t> SixteenWords(uint64_t bytes, uint32_t addressBits) {
    std::vector<uint32_t> w = NineWords(bytes);
    // Bits 17 and 18 give the addressing: 0 for 3-byte, 1 for either, 2 for 4-byte only. The old
    // value is cleared first so that the OR cannot mix the two.
    w[0] = (w[0] & ~(3u << 17)) | addressBits << 17;
    // Seven words follow the nine, so the erase times land in word 10 and the page size and
    // program times in word 11.
    w.insert(w.end(),
             {kWord10, kWord11, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x8F7BD5F7u, 0xFF000000u, 0x80F830F9u});
    return w;
}

// The simulator's builder, from its facts: erase slots, size, a sector map.
Bytes Built(uint64_t size, std::vector<SfdpEraseType> erases, std::vector<SfdpRegion> map = {}) {
    SfdpFacts f;
    f.sizeBytes = size;
    // The slots keep the caller's order, which is how a case can list 64 KiB before 4 KiB. The
    // times are overwritten with 1000 and 2000 µs whatever the caller set.
    for (size_t i = 0; i < erases.size(); ++i) {
        f.erase[i] = erases[i];
        f.erase[i].typicalUs = 1000;
        f.erase[i].maxUs = 2000;
        // One erase with a 4-byte opcode is enough to turn the flag on for the whole part.
        f.fourByteOpcodes |= erases[i].fourByteOpcode != 0;
    }
    f.pageProgramTypicalUs = 8;
    f.pageProgramMaxUs = 16;
    // Given in milliseconds here; the cases expect them as 16000 and 32000 µs.
    f.chipEraseTypicalMs = 16;
    f.chipEraseMaxMs = 32;
    // Three address bytes reach 2^24 bytes, 16 MiB, so a larger part needs the 4-byte mode as
    // well.
    f.addressing =
        size > 16 * kMiB ? SfdpFacts::Addressing::ThreeOrFour : SfdpFacts::Addressing::ThreeOnly;
    f.sectorMap = std::move(map);
    return buildSfdp(f);
}

// A part answering `table`: 0xFF past its end, the read numbered `failAt` (from 0) failing.
struct Part {
    // The default of -1 matches no read number, so nothing fails.
    explicit Part(Bytes bytes, int fail = -1) : table(std::move(bytes)), failAt(fail) {}

    Bytes table;
    int failAt;
    // Grows with each call and is never cleared, so a Part serves one reading; a second would add
    // to the totals Read checks.
    std::vector<std::pair<uint32_t, uint32_t>> reads;  // address, count

    TableRead Reader() {
        // The callback holds a pointer to this Part, which must stay in place while it is in use.
        return [this](uint32_t address, uint8_t *out, uint32_t count) -> uint32_t {
            reads.emplace_back(address, count);
            // The read is logged before this test, so the first has number 0 and the failing one
            // is counted too. It returns 7 and leaves the output untouched.
            if (static_cast<int>(reads.size()) - 1 == failAt) {
                return 7;
            }
            for (uint32_t i = 0; i < count; ++i) {
                // Widened to 64 bits so that an address near the top of the 32-bit range cannot
                // wrap to the start of the table.
                const uint64_t at = uint64_t{address} + i;
                out[i] = at < table.size() ? table[at] : 0xFF;
            }
            return 0;
        };
    }

    std::optional<FlashGeometry> Read(uint32_t *status, std::string *why) {
        const std::optional<FlashGeometry> g = ReadParameterTable(Reader(), status, why);
        uint64_t total = 0;
        for (const auto &[address, count] : reads) {
            // Holds for refused tables as well: a pointer of 0xFFFF30 has to be turned down from
            // its header, without fetching what it points to.
            EXPECT_LE(uint64_t{address} + count, 64u << 10) << "a read past 64 KiB of table";
            total += count;
        }
        EXPECT_LE(total, 64u << 10);
        return g;
    }

    // Overlap of half-open ranges. With the default range of 0 to 0 no address is below the end,
    // so a case that names no unread bytes passes.
    bool Touched(uint32_t begin, uint32_t end) const {
        for (const auto &[address, count] : reads) {
            if (address < end && address + count > begin) {
                return true;
            }
        }
        return false;
    }
};

struct Erase {
    uint32_t size;
    uint8_t opcode;
    uint8_t opcode4;
    // Zero where the table has no time words, as in the nine-word revision 1.0 case.
    uint32_t typicalUs;
    uint32_t maxUs;
};

struct Region {
    uint64_t begin;
    uint64_t size;
    // Bit i stands for the i-th entry of the erases as sorted by size, not for the table's slot i.
    uint8_t mask;
};

struct Expected {
    uint64_t size;
    uint32_t pageSize;
    std::vector<Erase> erases;
    std::vector<Region> regions;
    uint32_t pageProgramTypicalUs, pageProgramMaxUs;
    uint64_t chipEraseTypicalUs, chipEraseMaxUs;
    Addressing addressing;
    bool fourByte, read4, fastRead4, program4;
    // A table can be accepted and still leave a remark, as when its map could not be resolved.
    std::string note;  // a fragment of `why`, "" for none
};

struct Case {
    const char *name;
    Bytes table;
    Expected want;
    std::pair<uint32_t, uint32_t> unread = {0, 0};  // bytes the reading must not touch
};

void ExpectGeometry(const Expected &w, const FlashGeometry &g) {
    EXPECT_EQ(g.size, w.size);
    EXPECT_EQ(g.pageSize, w.pageSize);
    // Stops here on a mismatch, because the loop below indexes both lists by the same i. ASSERT
    // leaves this function only, which is why it has to return void; the calling test goes on.
    ASSERT_EQ(g.erases.size(), w.erases.size());
    for (size_t i = 0; i < w.erases.size(); ++i) {
        SCOPED_TRACE("erase " + std::to_string(i));
        EXPECT_EQ(g.erases[i].size, w.erases[i].size);
        EXPECT_EQ(g.erases[i].opcode, w.erases[i].opcode);
        EXPECT_EQ(g.erases[i].opcode4, w.erases[i].opcode4);
        EXPECT_EQ(g.erases[i].typicalUs, w.erases[i].typicalUs);
        EXPECT_EQ(g.erases[i].maxUs, w.erases[i].maxUs);
    }
    // Same guard for the regions: a count that differs must not reach the indexing.
    ASSERT_EQ(g.regions.size(), w.regions.size());
    for (size_t i = 0; i < w.regions.size(); ++i) {
        SCOPED_TRACE("region " + std::to_string(i));
        EXPECT_EQ(g.regions[i].begin, w.regions[i].begin);
        EXPECT_EQ(g.regions[i].size, w.regions[i].size);
        EXPECT_EQ(g.regions[i].eraseMask, w.regions[i].mask);
    }
    EXPECT_EQ(g.pageProgramTypicalUs, w.pageProgramTypicalUs);
    EXPECT_EQ(g.pageProgramMaxUs, w.pageProgramMaxUs);
    EXPECT_EQ(g.chipEraseTypicalUs, w.chipEraseTypicalUs);
    EXPECT_EQ(g.chipEraseMaxUs, w.chipEraseMaxUs);
    EXPECT_EQ(g.addressing, w.addressing);
    EXPECT_EQ(g.fourByteInstructions, w.fourByte);
    EXPECT_EQ(g.read4, w.read4);
    EXPECT_EQ(g.fastRead4, w.fastRead4);
    EXPECT_EQ(g.program4, w.program4);
}

// A map descriptor of configuration `id` and its regions (size, slot bits).
std::vector<uint32_t> MapWords(uint8_t id, bool last,
                               const std::vector<std::pair<uint64_t, uint8_t>> &regions) {
    // Bit 0 marks the last descriptor and bit 1 a map rather than a command. The region count is
    // stored less one, so `regions` must not be empty. Configuration 1, last, with two regions
    // gives 0xFF010103.
    std::vector<uint32_t> w = {0xFF000002u | (last ? 1u : 0u) | uint32_t{id} << 8 |
                               static_cast<uint32_t>(regions.size() - 1) << 16};
    for (const auto &[bytes, slots] : regions) {
        // The size is in units of 256 bytes, less one, above the slot bits: 65536 bytes with slots
        // 0x5 gives 255 << 8 | 0xF5 = 0xFFF5. Sizes must be multiples of 256.
        w.push_back(static_cast<uint32_t>(bytes / 256 - 1) << 8 | 0xF0u | slots);
    }
    return w;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;

    // The simulator's default part: 16 MiB, its default times rounded up to the fields.
    cases.push_back({"simulator default (1.6)",
                     FlashDevice::parameterTable(FlashOptions{}),
                     {16 * kMiB,
                      256,
                      {{4096, 0x20, 0, 48000, 672000},
                       {32768, 0x52, 0, 128000, 1792000},
                       {65536, 0xD8, 0, 160000, 2240000}},
                      {{0, 16 * kMiB, 0x7}},
                      704,
                      4224,
                      32000000,
                      448000000,
                      Addressing::ThreeOnly,
                      false,
                      false,
                      false,
                      false,
                      ""}});

    // With no words 10 and 11 the table has no times and no page size, so the times are expected
    // as 0 and the page as 256 bytes.
    cases.push_back({"revision 1.0, nine words",
                     Table(0, {{0xFF00, 0, 0x30, NineWords(4 * kMiB)}}),
                     {4 * kMiB,
                      256,
                      {{4096, 0x20, 0, 0, 0}, {32768, 0x52, 0, 0, 0}, {65536, 0xD8, 0, 0, 0}},
                      {{0, 4 * kMiB, 0x7}},
                      0,
                      0,
                      0,
                      0,
                      Addressing::ThreeOnly,
                      false,
                      false,
                      false,
                      false,
                      ""}});

    // A vendor table first, an older basic table, then the newest at 0x80: only the header,
    // the parameter headers and the newest are read.
    cases.push_back({"vendor table first, basic at 0x80",
                     Table(5, {{0xFFA5, 0, 0x30, {0x11111111, 0x22222222, 0x33333333, 0x44444444}},
                               {0xFF00, 0, 0x40, NineWords(2 * kMiB)},
                               {0xFF00, 5, 0x80, SixteenWords(8 * kMiB, 1)}}),
                     {8 * kMiB,
                      512,
                      {{4096, 0x20, 0, 48000, 384000},
                       {32768, 0x52, 0, 128000, 1024000},
                       {65536, 0xD8, 0, 2000000, 16000000}},
                      {{0, 8 * kMiB, 0x7}},
                      320,
                      1280,
                      40000000,
                      320000000,
                      Addressing::ThreeOrFour,
                      false,
                      false,
                      false,
                      false,
                      ""},
                     {0x30, 0x80}});

    // A later revision's 20 words: those past 16 are not read.
    {
        std::vector<uint32_t> w = SixteenWords(kMiB, 0);
        // The table starts at 0x30 and 16 words take 64 bytes, so the extra four occupy 0x70 to
        // 0x80, the range the case lists as unread.
        w.insert(w.end(), 4, 0x12345678u);
        cases.push_back({"revision 1.8, twenty words",
                         Table(8, {{0xFF00, 8, 0x30, w}}),
                         {kMiB,
                          512,
                          {{4096, 0x20, 0, 48000, 384000},
                           {32768, 0x52, 0, 128000, 1024000},
                           {65536, 0xD8, 0, 2000000, 16000000}},
                          {{0, kMiB, 0x7}},
                          320,
                          1280,
                          40000000,
                          320000000,
                          Addressing::ThreeOnly,
                          false,
                          false,
                          false,
                          false,
                          ""},
                         {0x70, 0x80}});
    }

    // Above 16 MiB with 4-byte opcodes in its slots, the part is expected to have both address
    // modes, the erases' second opcodes, and 4-byte read, fast read and program.
    cases.push_back(
        {"32 MiB with the 4-byte table",
         Built(32 * kMiB, {{4096, 0x20, 0x21}, {32768, 0x52, 0x5C}, {65536, 0xD8, 0xDC}}),
         {32 * kMiB,
          256,
          {{4096, 0x20, 0x21, 1000, 2000},
           {32768, 0x52, 0x5C, 1000, 2000},
           {65536, 0xD8, 0xDC, 1000, 2000}},
          {{0, 32 * kMiB, 0x7}},
          8,
          16,
          16000,
          32000,
          Addressing::ThreeOrFour,
          true,
          true,
          true,
          true,
          ""}});

    // Density as 2^N bits (8 Gbit), 4-byte addresses only.
    {
        Bytes t = Table(6, {{0xFF00, 6, 0x30, SixteenWords(16 * kMiB, 2)}});
        // Replaces the density word, the second of the table at 0x30. The top bit selects the
        // exponent form: 2^33 bits are 2^30 bytes, so the 16 MiB passed above no longer counts.
        PutWord(t, 0x34, 0x80000000u | 33);
        cases.push_back({"1 GiB as a power of two",
                         t,
                         {1024 * kMiB,
                          512,
                          {{4096, 0x20, 0, 48000, 384000},
                           {32768, 0x52, 0, 128000, 1024000},
                           {65536, 0xD8, 0, 2000000, 16000000}},
                          {{0, 1024 * kMiB, 0x7}},
                          320,
                          1280,
                          40000000,
                          320000000,
                          Addressing::FourOnly,
                          false,
                          false,
                          false,
                          false,
                          ""}});
    }

    // Slots out of size order (64 KiB first), 4 KiB parameter sectors at both ends: the masks
    // name the erases as sorted, not the slots.
    cases.push_back(
        {"sector map with parameter sectors",
         Built(8 * kMiB, {{65536, 0xD8, 0}, {4096, 0x20, 0}},
               {{65536, 0x2}, {8 * kMiB - 2 * 65536, 0x1}, {65536, 0x3}}),
         {8 * kMiB,
          256,
          {{4096, 0x20, 0, 1000, 2000}, {65536, 0xD8, 0, 1000, 2000}},
          {{0, 65536, 0x1}, {65536, 8 * kMiB - 2 * 65536, 0x2}, {8 * kMiB - 65536, 65536, 0x3}},
          8,
          16,
          16000,
          32000,
          Addressing::ThreeOnly,
          false,
          false,
          false,
          false,
          ""}});

    // 0xD8 erases 8 KiB in the bottom 64 KiB and 64 KiB above it.
    cases.push_back(
        {"hybrid map, one opcode two sizes",
         Built(4 * kMiB, {{4096, 0x20, 0}, {8192, 0xD8, 0}, {65536, 0xD8, 0}},
               {{65536, 0x3}, {4 * kMiB - 65536, 0x5}}),
         {4 * kMiB,
          256,
          {{4096, 0x20, 0, 1000, 2000}, {8192, 0xD8, 0, 1000, 2000}, {65536, 0xD8, 0, 1000, 2000}},
          {{0, 65536, 0x3}, {65536, 4 * kMiB - 65536, 0x5}},
          8,
          16,
          16000,
          32000,
          Addressing::ThreeOnly,
          false,
          false,
          false,
          false,
          ""}});

    // Two configurations told apart by a register bit: parameter sectors at the bottom or the
    // top. Only 64 KiB erases work everywhere in both.
    {
        std::vector<uint32_t> map = {0x08FF6504u, 0xFFFFFFFFu};  // command 0x65, bit 3, last
        // The reader's callback can fetch table bytes but not send the detection command, so it
        // cannot tell which configuration is active. It has to keep what both allow: slots 0x5 and
        // 0x4 in either order leave 0x4 throughout.
        for (uint32_t w : MapWords(0, false, {{65536, 0x5}, {2 * kMiB - 65536, 0x4}})) {
            map.push_back(w);
        }
        // The second map alone carries the last mark; with it on the first, the reader could stop
        // before seeing configuration 1.
        for (uint32_t w : MapWords(1, true, {{2 * kMiB - 65536, 0x4}, {65536, 0x5}})) {
            map.push_back(w);
        }
        std::vector<uint32_t> basic = SixteenWords(2 * kMiB, 0);
        // The erase slots still list 4 KiB, so it stays among the expected erases although the
        // region's mask leaves it out.
        basic[0] |= 3;  // no 4 KiB erase throughout
        cases.push_back({"map chosen by detection commands",
                         Table(6, {{0xFF00, 6, 0x30, basic}, {0xFF81, 0, 0x70, map}}),
                         {2 * kMiB,
                          512,
                          {{4096, 0x20, 0, 48000, 384000},
                           {32768, 0x52, 0, 128000, 1024000},
                           {65536, 0xD8, 0, 2000000, 16000000}},
                          {{0, 2 * kMiB, 0x4}},
                          320,
                          1280,
                          40000000,
                          320000000,
                          Addressing::ThreeOnly,
                          false,
                          false,
                          false,
                          false,
                          "taken as uniform"}});
    }
    return cases;
}

TEST(ParameterTable, ReadsRealLookingTables) {
    for (Case &c : Cases()) {
        SCOPED_TRACE(c.name);
        Part part{c.table};
        // Neither starting value may survive: a good reading has to set the status to 0 and
        // replace the old text, with an empty string when there is nothing to remark.
        uint32_t status = 99;
        std::string why = "stale";
        const std::optional<FlashGeometry> g = part.Read(&status, &why);
        ASSERT_TRUE(g) << why;
        EXPECT_EQ(status, 0u);
        if (c.want.note.empty()) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.want.note), std::string::npos) << why;
        }
        ExpectGeometry(c.want, *g);
        // Accepting the table is not enough; the bytes a case names must not have been fetched at
        // all.
        EXPECT_FALSE(part.Touched(c.unread.first, c.unread.second));
    }
}

// The simulator's own reading of every table it builds, across sizes, addressing and maps.
TEST(ParameterTable, AgreesWithTheSimulatorsReading) {
    // Seven sizes, 64 KiB to 256 MiB in steps of four, on both sides of the 16 MiB limit of 3-byte
    // addresses.
    for (uint64_t size = 64u << 10; size <= 256 * kMiB; size *= 4) {
        // At 64 KiB both values are false, since the bottom region would take the whole part and
        // leave 0 bytes for the second; that size runs unmapped twice.
        for (bool mapped : {false, size > 64u << 10}) {
            SCOPED_TRACE(std::to_string(size) + (mapped ? " mapped" : ""));
            FlashOptions o;
            o.size = static_cast<uint32_t>(size);
            if (mapped) {
                // 4 and 32 KiB erases in the bottom 64 KiB, 32 and 64 KiB above, so the two
                // regions share one erase but not their masks.
                o.sectorMap = {{65536, 0x3}, {o.size - 65536u, 0x6}};
            }
            const Bytes table = FlashDevice::parameterTable(o);
            const SfdpFacts facts = parseSfdp(table);
            Part part{table};
            uint32_t status = 0;
            std::string why;
            const std::optional<FlashGeometry> g = part.Read(&status, &why);
            ASSERT_TRUE(g) << why;
            EXPECT_EQ(g->size, facts.sizeBytes);
            EXPECT_EQ(g->pageSize, facts.pageBytes);
            EXPECT_EQ(g->pageProgramTypicalUs, facts.pageProgramTypicalUs);
            EXPECT_EQ(g->pageProgramMaxUs, facts.pageProgramMaxUs);
            // Milliseconds to microseconds, widened first because 4,294,968 ms or more would
            // overflow 32 bits.
            EXPECT_EQ(g->chipEraseTypicalUs, uint64_t{facts.chipEraseTypicalMs} * 1000);
            EXPECT_EQ(g->chipEraseMaxUs, uint64_t{facts.chipEraseMaxMs} * 1000);
            EXPECT_EQ(g->fourByteInstructions, facts.fourByteOpcodes);
            // Two separate enums compared by number, so their enumerators have to stay in the same
            // order.
            EXPECT_EQ(static_cast<int>(g->addressing), static_cast<int>(facts.addressing));
            ASSERT_EQ(g->erases.size(), 3u);
            for (const FlashGeometry::Erase &e : g->erases) {
                // The slot leads from the sorted list back to the table's own numbering, so the
                // right entries are compared even if sorting moved them.
                const SfdpEraseType &s = facts.erase[e.slot];
                EXPECT_EQ(e.size, s.bytes);
                EXPECT_EQ(e.opcode, s.opcode);
                EXPECT_EQ(e.opcode4, s.fourByteOpcode);
                EXPECT_EQ(e.typicalUs, s.typicalUs);
                EXPECT_EQ(e.maxUs, s.maxUs);
            }
            // Without a map the reader is expected to make one region of the whole part with its
            // three erases allowed.
            const std::vector<SfdpRegion> whole = {{size, 0x7}};
            const std::vector<SfdpRegion> &map = mapped ? facts.sectorMap : whole;
            ASSERT_EQ(g->regions.size(), map.size());
            for (size_t i = 0; i < map.size(); ++i) {
                EXPECT_EQ(g->regions[i].size, map[i].bytes);
                EXPECT_EQ(g->regions[i].eraseMask, map[i].eraseTypes);  // slots in size order
            }
        }
    }
}

struct Refusal {
    const char *name;
    Bytes table;
    // A fragment to be found in the message, so the rest of its wording can change.
    const char *why;
};

std::vector<Refusal> Refusals() {
    // Starts from sixteen sound words of an 8 MiB part and lets the case spoil one thing, so that
    // the refusal can be put down to that change.
    const auto basic = [](auto patch) {
        std::vector<uint32_t> w = SixteenWords(8 * kMiB, 0);
        patch(w);
        return Table(6, {{0xFF00, 6, 0x30, w}});
    };
    std::vector<Refusal> r;
    r.push_back({"no signature", Bytes(64, 0xFF), "no \"SFDP\" signature (read FF FF FF FF)"});
    r.push_back({"revision 2",
                 [] {
                     Bytes t = Table(6, {{0xFF00, 6, 0x30, SixteenWords(8 * kMiB, 0)}});
                     // Byte 5 is the major revision; byte 4, the minor one, stays as it was.
                     t[5] = 2;
                     return t;
                 }(),
                 "only 1.x"});
    r.push_back({"only a vendor table", Table(6, {{0xFFA5, 0, 0x10, {1, 2}}}),
                 "no basic flash parameter table"});
    r.push_back({"pointer past a sane end",
                 [] {
                     Bytes t = Table(6, {{0xFF00, 6, 0x30, NineWords(kMiB)}});
                     // The first parameter header starts at byte 8 and its pointer takes bytes 12
                     // to 14. The low byte, 0x30, stays, so the address is still on a word and the
                     // alignment check cannot be what refuses it.
                     t[13] = t[14] = 0xFF;  // 0xFFFF30
                     return t;
                 }(),
                 "runs past 64 KiB"});
    r.push_back({"pointer not on a word", Table(6, {{0xFF00, 6, 0x32, NineWords(kMiB)}}),
                 "4-byte boundary"});
    r.push_back({"pointer into the headers",
                 [] {
                     Bytes t = Table(6, {{0xFF00, 6, 0x30, NineWords(kMiB)}});
                     // 0x0C is a multiple of 4 but lies inside the one parameter header, 0x08 to
                     // 0x10, so the overlap is the fault found.
                     t[12] = 0x0C;
                     return t;
                 }(),
                 "overlaps the parameter headers"});
    r.push_back({"eight words",
                 [] {
                     std::vector<uint32_t> w = NineWords(kMiB);
                     // Table takes the length byte from the vector, so the header itself announces
                     // 8 words.
                     w.pop_back();
                     return Table(6, {{0xFF00, 6, 0x30, w}});
                 }(),
                 "has 8 words; at least 9"});
    // An exponent of 0 means 2^0, a single bit, the same density that the next case writes in the
    // plain form as 0 + 1.
    r.push_back({"density zero", basic([](auto &w) { w[1] = 0x80000000u; }), "density"});
    r.push_back({"density one bit", basic([](auto &w) { w[1] = 0; }), "density"});
    // 2^44 bits are 2^41 bytes, twice the limit.
    r.push_back(
        {"density above 2^40 bytes", basic([](auto &w) { w[1] = 0x80000000u | 44; }), "density"});
    r.push_back({"reserved address bytes", basic([](auto &w) { w[0] |= 3u << 17; }), "reserved"});
    r.push_back({"no erase type", basic([](auto &w) { w[7] = w[8] = 0; }), "no erase type"});
    // 0x18 is 24, so the third slot erases 2^24 bytes, 16 MiB, on a part of 8 MiB.
    r.push_back({"erase larger than the part", basic([](auto &w) { w[8] = 0x0000D818u; }),
                 "erase type 3 erases 2^24"});
    // The second slot becomes 32 KiB by 0xD8, the opcode the third uses for 64 KiB; with no map
    // nothing tells which size the opcode erases.
    r.push_back({"shared opcode, no map", basic([](auto &w) { w[7] = 0xD80F200Cu; }),
                 "share opcode 0xD8 at 0x0 with no sector map"});
    // The hybrid map that is accepted among the good cases, but for the bottom mask: 0x7 allows
    // both the 8 KiB and the 64 KiB erase there, where 0x3 allowed one.
    r.push_back({"shared opcode in one region",
                 Built(4 * kMiB, {{4096, 0x20, 0}, {8192, 0xD8, 0}, {65536, 0xD8, 0}},
                       {{65536, 0x7}, {4 * kMiB - 65536, 0x5}}),
                 "share opcode 0xD8 at 0x0"});
    r.push_back({"map short of the part",
                 Table(6, {{0xFF00, 6, 0x30, SixteenWords(8 * kMiB, 0)},
                           {0xFF81, 0, 0x70, MapWords(0, true, {{4 * kMiB, 0x4}})}}),
                 "covers 4194304 bytes; the part has 8388608"});
    // 0x8 is the fourth slot, which the basic table leaves at zero.
    r.push_back({"map region of an unlisted type",
                 Table(6, {{0xFF00, 6, 0x30, SixteenWords(8 * kMiB, 0)},
                           {0xFF81, 0, 0x70, MapWords(0, true, {{8 * kMiB, 0x8}})}}),
                 "does not list"});
    // The descriptor is two words, a header and one region. Without the last mark another must
    // follow, and the reader has to stop at the table's length instead of reading on.
    r.push_back({"map without its last descriptor",
                 Table(6, {{0xFF00, 6, 0x30, SixteenWords(8 * kMiB, 0)},
                           {0xFF81, 0, 0x70, MapWords(0, false, {{8 * kMiB, 0x4}})}}),
                 "run past its 2 words"});
    r.push_back({"configurations with no common erase",
                 Table(6, {{0xFF00, 6, 0x30, SixteenWords(2 * kMiB, 0)},
                           {0xFF81, 0, 0x70,
                            [] {
                                // The configurations allow 0x1 and 0x4, which have no bit in
                                // common, so there is no erase to fall back on as in the accepted
                                // case with two maps.
                                std::vector<uint32_t> m = {0x08FF6504u, 0xFFFFFFFFu};
                                for (uint32_t w : MapWords(0, false, {{2 * kMiB, 0x1}})) {
                                    m.push_back(w);
                                }
                                for (uint32_t w : MapWords(1, true, {{2 * kMiB, 0x4}})) {
                                    m.push_back(w);
                                }
                                return m;
                            }()}}),
                 "share no erase type"});
    return r;
}

TEST(ParameterTable, RefusesWithAReason) {
    for (const Refusal &c : Refusals()) {
        SCOPED_TRACE(c.name);
        Part part{c.table};
        uint32_t status = 99;
        std::string why;
        EXPECT_FALSE(part.Read(&status, &why));
        // Status 0 with no geometry means the reads worked and the table was unsound; a failed
        // read gives its own status instead.
        EXPECT_EQ(status, 0u);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// Every read of a table that uses them all: header, parameter headers, basic, 4-byte, map.
TEST(ParameterTable, AFailedReadGivesItsStatus) {
    const Bytes table = Built(32 * kMiB, {{4096, 0x20, 0x21}, {65536, 0xD8, 0xDC}},
                              {{65536, 0x1}, {32 * kMiB - 65536, 0x2}});
    // A clean run first fixes the number of reads, so the loop below is known to fail each of them
    // once.
    Part good{table};
    uint32_t status = 0;
    std::string why;
    ASSERT_TRUE(good.Read(&status, &why)) << why;
    ASSERT_EQ(good.reads.size(), 5u);
    for (int failAt = 0; failAt < 5; ++failAt) {
        SCOPED_TRACE(failAt);
        Part part{table, failAt};
        EXPECT_FALSE(part.Read(&status, &why));
        // The callback's own value has to come through unchanged.
        EXPECT_EQ(status, 7u);
        EXPECT_NE(why.find("failed (status 7)"), std::string::npos) << why;
        // Nothing may be read after the failure: with failAt 2 the log holds reads 0, 1 and 2.
        EXPECT_EQ(part.reads.size(), static_cast<size_t>(failAt) + 1);
    }
}

}  // namespace
