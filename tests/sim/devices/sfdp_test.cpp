// The discoverable-parameters table: built and parsed back, tables as parts answer them (of
// revision 1.0, with vendor tables and the basic table elsewhere), the tables the simulated flash
// refuses, and the configuration's hex text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/sfdp.h"

// Facts that differ show as text.
void PrintTo(const SfdpFacts &f, std::ostream *out) {
    *out << f.sizeBytes << " bytes, page " << f.pageBytes << ", program " << f.pageProgramTypicalUs
         << "/" << f.pageProgramMaxUs << " us, chip erase " << f.chipEraseTypicalMs << "/"
         << f.chipEraseMaxMs << " ms, addressing " << static_cast<int>(f.addressing)
         << (f.fourByteOpcodes ? ", 4-byte opcodes" : "");
    // std::hex stays set on a stream, so each entry returns to std::dec before its times; without
    // that the next size would print in hex. The opcodes are widened to int because a uint8_t
    // would print as a character.
    for (const SfdpEraseType &e : f.erase) {
        *out << "; erase " << e.bytes << " 0x" << std::hex << int{e.opcode} << "/0x"
             << int{e.fourByteOpcode} << std::dec << " " << e.typicalUs << "/" << e.maxUs << " us";
    }
    for (const SfdpRegion &r : f.sectorMap) {
        *out << "; region " << r.bytes << " types 0x" << std::hex << int{r.eraseTypes} << std::dec;
    }
}

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using Addressing = SfdpFacts::Addressing;

constexpr uint64_t kMiB = 1u << 20;

// Writes the word with its lowest byte first, so 0x0000D800 becomes 00 D8 00 00. The caller must
// leave room for four bytes from `at`, since nothing here checks or grows the vector.
void setWord(Bytes &t, size_t at, uint32_t word) {
    for (size_t i = 0; i < 4; ++i) {
        t[at + i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

// The counterpart of setWord. Only the top byte needs the cast: the bytes are promoted to int, and
// one of 0x80 or more shifted by 24 would not fit there.
uint32_t wordAt(const Bytes &t, size_t at) {
    return t[at] | t[at + 1] << 8 | t[at + 2] << 16 | static_cast<uint32_t>(t[at + 3]) << 24;
}

// Where the parameter header of `id` points.
size_t tableAt(const Bytes &t, uint16_t id) {
    // Byte 6 holds the number of parameter headers less one, and each header takes 8 bytes from
    // offset 8. With t[6] at 1 the loop looks at 8 and 16.
    for (size_t h = 8; h < 8 + 8 * (t[6] + 1u); h += 8) {
        // The two halves of an id lie apart, the low one in the header's first byte and the high
        // one in its last. 0xFF81 is found where byte 0 is 0x81 and byte 7 is 0xFF; the pointer is
        // the three bytes before the last, lowest first.
        if ((t[h + 7] << 8 | t[h]) == id) {
            return t[h + 4] | t[h + 5] << 8 | t[h + 6] << 16;
        }
    }
    // This marks the test as failed but does not stop it, so the caller goes on with offset 0.
    ADD_FAILURE() << "no table " << id;
    return 0;
}

// 4 KiB, 32 KiB and 64 KiB erases with times each field holds exactly (erase maxima 8 times
// typical, program maxima 4 times).
SfdpFacts uniform(uint64_t size) {
    // The round trip compares facts for equality, so a time that has to be rounded would break it.
    // 48000 µs is three units of 16 ms and 704 µs is eleven units of 64 µs. Keep the ratio of 8
    // alike in all erase types when changing one, because the table holds a single multiplier for
    // them.
    SfdpFacts f;
    f.sizeBytes = size;
    f.erase[0] = {4096, 0x20, 0, 48000, 384000};
    f.erase[1] = {32768, 0x52, 0, 128000, 1024000};
    f.erase[2] = {65536, 0xD8, 0, 160000, 1280000};
    f.pageProgramTypicalUs = 704;
    f.pageProgramMaxUs = 2816;
    f.chipEraseTypicalMs = 32000;
    f.chipEraseMaxMs = 256000;
    return f;
}

SfdpFacts fourByte() {
    // Three address bytes reach 16 MiB, so a part of 32 MiB needs another addressing as well. The
    // flag and the three opcodes go together: an opcode set without the flag is refused when the
    // table is built.
    SfdpFacts f = uniform(32 * kMiB);
    f.addressing = Addressing::ThreeOrFour;
    f.fourByteOpcodes = true;
    f.erase[0].fourByteOpcode = 0x21;
    f.erase[1].fourByteOpcode = 0x5C;
    f.erase[2].fourByteOpcode = 0xDC;
    return f;
}

// Eight 4 KiB parameter sectors at the bottom, the rest of that 64 KiB by a 32 KiB erase, then
// 64 KiB blocks.
SfdpFacts bottomSectors() {
    SfdpFacts f = uniform(2 * kMiB);
    // The second number of a region is a mask of erase types, bit 0 standing for erase[0]. The
    // sizes must add up to the part: 32768 + 32768 + 2031616 is 2097152, which is 2 MiB.
    f.sectorMap = {{32768, 0x1}, {32768, 0x2}, {2 * kMiB - 65536, 0x4}};
    return f;
}

// Every erase in the lower half, 64 KiB only in the upper; a part addressed by 4 bytes only.
SfdpFacts upperBlocksOnly() {
    SfdpFacts f = uniform(64 * kMiB);
    f.addressing = Addressing::FourOnly;
    // The fourth type fills the last slot, so the mask 0xF of the lower half names all four, while
    // 0x4 leaves only erase[2], the 64 KiB one.
    f.erase[3] = {256 * 1024, 0xD9, 0, 1024000, 8192000};
    f.sectorMap = {{32 * kMiB, 0xF}, {32 * kMiB, 0x4}};
    return f;
}

// One opcode, two sizes: 0xD8 erases 8 KiB in the bottom 64 KiB, 64 KiB above, as the map
// says.
SfdpFacts hybridSectors() {
    SfdpFacts f = uniform(kMiB);
    // erase[1] and erase[2] now share 0xD8. That is accepted only because no region names both:
    // 0x3 is types 1 and 2, 0x5 is types 1 and 3. A region with 0x6 would be refused.
    f.erase[1] = {8192, 0xD8, 0, 128000, 1024000};
    f.sectorMap = {{65536, 0x3}, {kMiB - 65536, 0x5}};
    return f;
}

TEST(SfdpBuild, ParsesBackToTheFactsItWasBuiltFrom) {
    const struct {
        const char *name;
        SfdpFacts facts;
    } cases[] = {{"uniform 16 MiB", uniform(16 * kMiB)},
                 {"32 MiB with 4-byte opcodes", fourByte()},
                 {"4 KiB sectors at the bottom", bottomSectors()},
                 {"64 KiB only in the upper half", upperBlocksOnly()},
                 {"one opcode, two sizes by region", hybridSectors()},
                 {"64 KiB", uniform(64 * 1024)},
                 {"256 MiB", [] {
                      // Starts from the 32 MiB part because a size above 16 MiB is not accepted
                      // with 3-byte addressing. 256 MiB is the largest size the parser takes, as
                      // the 64 KiB of the case before is the smallest.
                      SfdpFacts f = fourByte();
                      f.sizeBytes = 256 * kMiB;
                      return f;
                  }()}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Facts and table go through both directions here, so an error made alike in building and
        // parsing would go unseen; the layout test below pins the bytes themselves.
        EXPECT_EQ(parseSfdp(buildSfdp(c.facts)), c.facts);
    }
}

// The programmer reads the first parameter header at 0x08 and up to 16 words where it points.
TEST(SfdpBuild, LaysOutARevision16TableWithTheBasicTableFirst) {
    const Bytes t = buildSfdp(bottomSectors());
    // Byte 6 is 0x01 for two headers. The basic table has 16 words at 0x30 and therefore ends at
    // 0x70, which is where the second header points for the sector map of 4 words.
    EXPECT_THAT(Bytes(t.begin(), t.begin() + 0x18),
                ElementsAre('S', 'F', 'D', 'P', 0x06, 0x01, 0x01, 0xFF,    //
                            0x00, 0x06, 0x01, 16, 0x30, 0x00, 0x00, 0xFF,  //
                            0x81, 0x00, 0x01, 4, 0x70, 0x00, 0x00, 0xFF));
    // The space between the last header and the first table is filled with 0xFF.
    EXPECT_THAT(Bytes(t.begin() + 0x18, t.begin() + 0x30), ElementsAreArray(Bytes(0x18, 0xFF)));
    // Word 2 is the size in bits less one: 2 MiB gives 16777216 - 1.
    EXPECT_EQ(wordAt(t, 0x34), 2 * kMiB * 8 - 1);
    // 4 KiB erase only in part of the array: word 1 says it is not available throughout.
    EXPECT_EQ(wordAt(t, 0x30) & 0xFF03, 0xFF03u);
    // The mask keeps the 4 KiB opcode in bits 8 to 15 and the two lowest bits. A uniform part
    // shows 0x20 and 01 there, against 0xFF and 11 for the part above.
    EXPECT_EQ(wordAt(buildSfdp(uniform(kMiB)), 0x30) & 0xFF03, 0x2001u);
    // The map is one descriptor word and three region words, 16 bytes in all, and nothing follows
    // it.
    EXPECT_EQ(t.size(), 0x70u + 16);
    // Without a sector map the 4-byte opcode table takes the place right after the basic table.
    EXPECT_EQ(tableAt(buildSfdp(fourByte()), 0xFF84), 0x70u);
}

TEST(SfdpBuild, RoundsTimesUpToWhatTheFieldsHold) {
    SfdpFacts f = uniform(16 * kMiB);
    f.erase[0].typicalUs = 45000;  // 16 ms units: 48 ms
    f.erase[0].maxUs = 400000;     // needs the multiplier of 10 times typical
    f.pageProgramTypicalUs = 700;  // 64 µs units: 704 µs
    f.pageProgramMaxUs = 0;        // the least maximum: twice typical
    f.chipEraseTypicalMs = 0;      // the least time: one 16 ms unit
    f.chipEraseMaxMs = 0;
    const SfdpFacts back = parseSfdp(buildSfdp(f));
    EXPECT_EQ(back.erase[0].typicalUs, 48000u);
    // 400000 is more than 8 times 48000, and the next multiplier, 10, gives 480000. The ratio is
    // taken from the time already rounded, not from the 45000 asked for.
    EXPECT_EQ(back.erase[0].maxUs, 480000u);
    // Nothing was changed in this erase type. It moves from 1280000 to 10 times 160000 because the
    // multiplier raised for the first type applies to all of them.
    EXPECT_EQ(back.erase[2].maxUs, 1600000u);
    EXPECT_EQ(back.pageProgramTypicalUs, 704u);
    EXPECT_EQ(back.pageProgramMaxUs, 1408u);
    EXPECT_EQ(back.chipEraseTypicalMs, 16u);
}

TEST(SfdpBuild, RefusesFactsItsFieldsCannotHold) {
    const struct {
        const char *name;
        std::function<void(SfdpFacts &)> change;
        const char *message;
    } cases[] = {
        {"erase size", [](SfdpFacts &f) { f.erase[1].bytes = 3000; }, "not a power of two"},
        {"page size", [](SfdpFacts &f) { f.pageBytes = 100; }, "page size"},
        {"erase time", [](SfdpFacts &f) { f.erase[2].typicalUs = 33000001; }, "erase time"},
        {"chip erase time", [](SfdpFacts &f) { f.chipEraseTypicalMs = 2048001; }, "chip erase"},
        {"maximum", [](SfdpFacts &f) { f.pageProgramMaxUs = 704 * 33; }, "over 32 times"},
        {"region",
         [](SfdpFacts &f) {
             // 1000 bytes would not cover the part either; the expected message shows that the
             // unit of 256 is what gets reported.
             f.sectorMap = {{1000, 1}};
         },
         "multiple of 256"},
        {"4-byte opcode", [](SfdpFacts &f) { f.erase[0].fourByteOpcode = 0x21; },
         "4-byte address instruction table"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh set of facts that builds by itself, so the refusal can come
        // only from that one change.
        SfdpFacts f = uniform(16 * kMiB);
        c.change(f);
        try {
            // Building must throw std::invalid_argument. Reaching the next line fails the case,
            // and an exception of another type leaves the loop and fails the whole test.
            buildSfdp(f);
            ADD_FAILURE() << "built";
        } catch (const std::invalid_argument &e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

// The simulated flash's former table, as a configuration gives it: revision 1.0, nine words.
TEST(SfdpParse, TakesARevision10TableOfNineWords) {
    // Two headers of 8 bytes and 32 bytes of ff put the table at 0x30. Its second word reads
    // 0x07FFFFFF, so 2^27 bits or 16 MiB. The last two words pair a size exponent with an opcode:
    // 0C 20 is 2^12 bytes by 0x20.
    const std::string text =
        "53 46 44 50 00 01 00 FF  00 00 01 09 30 00 00 FF\n" + std::string(64, 'f') +
        "\n e5 20 80 ff  ff ff ff 07  00000000 00000000 eeffffff ffff0000 ffff0000\n"
        "0C 20 0F 52  10 D8 00 00";
    // Nine words carry no times, so the times here stay at their defaults.
    SfdpFacts expected;
    expected.sizeBytes = 16 * kMiB;
    expected.erase[0] = {4096, 0x20};
    expected.erase[1] = {32768, 0x52};
    expected.erase[2] = {65536, 0xD8};
    Bytes t = parseSfdpHex(text);
    EXPECT_EQ(parseSfdp(t), expected);

    // Above 16 MiB its word 1 says 3 or 4 address bytes.
    t[0x32] = 0x82;
    // The density has to change together with the address bits, since 32 MiB with 3-byte addresses
    // alone would be refused.
    setWord(t, 0x34, 32 * kMiB * 8 - 1);
    EXPECT_EQ(parseSfdp(t).addressing, Addressing::ThreeOrFour);
}

// A vendor's table first, then an old basic table and a newer one at 0x80: the newer is taken.
TEST(SfdpParse, FindsTheNewestBasicTableAmongVendorTables) {
    const Bytes built = buildSfdp(uniform(16 * kMiB));
    // The newer table is 16 words at 0x80 and ends exactly at 0xC0.
    Bytes t(0xC0, 0xFF);
    const uint8_t headers[] = {'S',  'F',  'D',  'P', 0x06, 0x01, 0x02, 0xFF,  //
                               0x85, 0x01, 0x01, 4,   0x30, 0x00, 0x00, 0x01,  //
                               0x00, 0x00, 0x01, 9,   0x40, 0x00, 0x00, 0xFF,  //
                               0x00, 0x06, 0x01, 16,  0x80, 0x00, 0x00, 0xFF};
    std::copy(std::begin(headers), std::end(headers), t.begin());
    std::fill(t.begin() + 0x30, t.begin() + 0x40, 0x00);  // the vendor's words
    // 0x24 bytes are nine words, the length the third header gives.
    std::copy(built.begin() + 0x30, built.begin() + 0x54, t.begin() + 0x40);
    // Giving the old table 8 MiB makes the two differ, so the result tells which one was read.
    setWord(t, 0x44, 8 * kMiB * 8 - 1);
    std::copy(built.begin() + 0x30, built.end(), t.begin() + 0x80);
    EXPECT_EQ(parseSfdp(t), uniform(16 * kMiB));

    // Alone, the old one gives its own density and no times.
    t[0x18] = 0x07;
    const SfdpFacts old = parseSfdp(t);
    EXPECT_EQ(old.sizeBytes, 8 * kMiB);
    EXPECT_EQ(old.erase[0].typicalUs, 0u);
}

TEST(SfdpParse, RefusesTablesTheFlashCannotUse) {
    using Change = std::function<void(Bytes &)>;
    // Words of the basic table count from 1, so word 2 lies at 0x34. In that word a set top bit
    // makes the rest an exponent: 0x80000000u | 32 stands for 2^32 bits.
    const auto basic = [](size_t word, uint32_t value) -> Change {
        // Captures by value because the change runs after this helper has returned and its
        // parameters are gone.
        return [=](Bytes &t) { setWord(t, 0x30 + 4 * (word - 1), value); };
    };
    // Here words count from 0: the descriptor, then the regions. A region word holds its size in
    // units of 256 bytes less one from bit 8 and its erase types below: 127u << 8 | 0x9 is 32768
    // bytes with types 1 and 4. The table is looked up when the change runs, as only then is there
    // one.
    const auto map = [](size_t word, uint32_t value) -> Change {
        return [=](Bytes &t) { setWord(t, tableAt(t, 0xFF81) + 4 * word, value); };
    };
    const SfdpFacts sectors = bottomSectors();  // its map at 0x70: descriptor, 3 regions
    // Changes by plain index touch the main header up to byte 7 and the first parameter header
    // from byte 8: 10 is its major revision, 11 its length in words, 12 the low pointer byte and
    // 15 the high id byte. A uniform table ends at 112 bytes exactly, so 17 words already run past
    // it.
    const struct {
        const char *name;
        SfdpFacts facts;
        Change change;
        const char *message;
    } cases[] = {
        {"too short", uniform(kMiB), [](Bytes &t) { t.resize(15); }, "15 bytes given"},
        {"too long", uniform(kMiB), [](Bytes &t) { t.resize((16 << 20) + 1, 0xFF); },
         "reaches 16 MiB"},
        {"signature", uniform(kMiB), [](Bytes &t) { t[3] = 'Q'; },
         "the signature reads 53 46 44 51"},
        {"major revision", uniform(kMiB), [](Bytes &t) { t[5] = 2; }, "revision 2.6; only 1.x"},
        {"access protocol", uniform(kMiB), [](Bytes &t) { t[7] = 0xFD; }, "access protocol 0xFD"},
        {"headers past the end", uniform(kMiB),
         [](Bytes &t) {
             // Four headers after the first 8 bytes need 40 bytes, more than the 32 kept.
             t[6] = 3;
             t.resize(32);
         },
         "the 4 parameter headers run past the 32 bytes given"},
        {"no basic table", uniform(kMiB), [](Bytes &t) { t[15] = 0x01; },
         "no basic flash parameter table (id 0xFF00) among the 1"},
        {"basic table revision", uniform(kMiB), [](Bytes &t) { t[10] = 2; },
         "at 0x30 is of revision 2.6"},
        {"pointer past the end", uniform(kMiB), [](Bytes &t) { t[12] = 0x80; },
         "the basic flash parameter table at 0x80 runs past the 112 bytes given"},
        {"length past the end", uniform(kMiB), [](Bytes &t) { t[11] = 17; },
         "at 0x30 runs past the 112 bytes given"},
        {"pointer unaligned", uniform(kMiB), [](Bytes &t) { t[12] = 0x2E; },
         "at 0x2E is not on a 4-byte boundary"},
        {"pointer into the headers", uniform(kMiB), [](Bytes &t) { t[12] = 0x0C; },
         "at 0xC overlaps the parameter headers"},
        {"too few words", uniform(kMiB), [](Bytes &t) { t[11] = 8; }, "has 8 words; at least 9"},
        {"reserved address bytes", uniform(kMiB), [](Bytes &t) { t[0x32] |= 0x06; },
         "reserved address bytes"},
        {"density not a power of two", uniform(kMiB), basic(2, 3 * kMiB * 8 - 1),
         "density of 25165824 bits; the simulated flash is a power of two from 64 KiB to 256 MiB"},
        {"density too small", uniform(kMiB), basic(2, 32 * 1024 * 8 - 1), "density of 262144"},
        {"density too large", uniform(kMiB), basic(2, 0x80000000u | 32), "density of 4294967296"},
        {"density not whole bytes", uniform(kMiB), basic(2, 0x80000000u | 2), "density of 4 bits"},
        {"above 16 MiB by 3 bytes", uniform(kMiB), basic(2, 32 * kMiB * 8 - 1),
         "above 16 MiB needs 4-byte addresses"},
        {"erase size too small", uniform(kMiB), basic(8, 0x520F2007u), "erase type 1 erases 2^7"},
        {"erase larger than the part", uniform(kMiB), basic(9, 0x0000D815u),
         "erase type 3 erases 2^21"},
        {"erase opcode", uniform(kMiB), basic(8, 0xFF0F200Cu), "erase type 2 has opcode 0xFF"},
        {"shared opcode", uniform(kMiB), basic(9, 0x0000200Fu),
         "erase types 1 and 3 share opcode 0x20 with no sector map"},
        {"shared opcode in one region", hybridSectors(),
         map(2, ((kMiB - 65536) / 256 - 1) << 8 | 0x6),
         "erase types 2 and 3 share opcode 0xD8 in one region"},
        {"no erase type", uniform(kMiB),
         [](Bytes &t) {
             // Words 8 and 9 keep their opcodes but get size exponents of 0, which leaves all four
             // types unlisted. Clearing only one of the words would leave a type behind.
             setWord(t, 0x4C, 0x52002000u);
             setWord(t, 0x50, 0x0000D800u);
         },
         "lists no erase type"},
        {"4-byte table short", fourByte(), [](Bytes &t) { t[0x13] = 1; },
         "4-byte address instruction table has 1 word; 2"},
        {"4-byte erase opcode", fourByte(), [](Bytes &t) { t[0x74 + 1] = 0xFF; },
         "erase type 2 has 4-byte opcode 0xFF"},
        {"map by detection commands", sectors, map(0, 0xFF0000FCu), "detection commands"},
        {"several maps", sectors, map(0, 0xFF0200FEu), "more than one configuration"},
        {"regions past the map", sectors, map(0, 0xFF0300FFu),
         "the sector map's 4 regions run past its 4 words"},
        {"regions short of the size", sectors, map(3, ((2 * kMiB - 131072) / 256 - 1) << 8 | 0x4),
         "cover 2031616 bytes, the part has 2097152"},
        {"regions past the size", sectors, map(3, (2 * kMiB / 256 - 1) << 8 | 0x4),
         "cover 2162688 bytes"},
        {"region without erase type", sectors, map(2, 127u << 8), "region 2 (at 0x8000) has no"},
        {"region of an unlisted type", sectors, map(1, 127u << 8 | 0x9),
         "names erase type 4, which the basic table does not list"},
        {"region not whole blocks", sectors, map(1, 127u << 8 | 0x4),
         "region 1 (at 0x0) of 32768 bytes is no whole number of 65536-byte erase type 3 blocks"},
        {"region not aligned to a block", sectors,
         [](Bytes &t) {
             // The three sizes still add up to 2 MiB and each is allowed by itself. Only the place
             // is wrong: region 2 is one whole 64 KiB block but starts at 0x8000, in the middle of
             // such a block.
             setWord(t, 0x74, 127u << 8 | 0x3);
             setWord(t, 0x78, 255u << 8 | 0x4);
             setWord(t, 0x7C, ((2 * kMiB - 98304) / 256 - 1) << 8 | 0x4);
         },
         "region 2 (at 0x8000) of 65536 bytes is no whole number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes t = buildSfdp(c.facts);
        c.change(t);
        try {
            parseSfdp(t);
            ADD_FAILURE() << "taken";
        } catch (const std::invalid_argument &e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
            // rfind with position 0 can match only at the very start, so this checks that each
            // message opens with the prefix.
            EXPECT_EQ(std::string(e.what()).rfind("sfdp: ", 0), 0u) << e.what();
        }
    }
}

TEST(SfdpHex, ReadsTwoDigitsABytePerhapsSpaced) {
    EXPECT_THAT(parseSfdpHex("5346 44\t50\r\n0a Ff  "),
                ElementsAre(0x53, 0x46, 0x44, 0x50, 0x0A, 0xFF));
    // Text of blanks alone is no error here and gives no bytes.
    EXPECT_TRUE(parseSfdpHex(" \n").empty());
    // Positions in the messages count from 1 and include blanks: in "53 4 46" the lone digit is
    // character 4. Blanks may stand between bytes but not inside one, and a character that does
    // not print is shown by its code.
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"0x53", "character 2 of the hex text ('x') is not a hex digit"},
        {"53 4 46", "character 4 of the hex text ('4') ends a byte of one digit"},
        {"534", "character 3 of the hex text ('4') ends a byte of one digit"},
        {"53,46", "character 3 of the hex text (',') is not"},
        {"53\x01", "(\\x01) is not"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseSfdpHex(c.text);
            ADD_FAILURE() << "read";
        } catch (const std::invalid_argument &e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

}  // namespace
