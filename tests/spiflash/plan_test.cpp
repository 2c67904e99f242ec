// The write's and the erase's planning, pure: from the geometry, the write and what the chip
// holds, which blocks are erased with which erase, which pages are programmed, which units are
// left alone and which bytes an erase takes that must be programmed back.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "plan.h"

namespace {

using spiflash::EraseType;
using spiflash::Geometry;
using spiflash::Range;
using Bytes = std::vector<uint8_t>;

// Checks the planner against a model of the part held in a byte vector. A write case goes through
// TouchedUnits, which gives the range, then PlanWrite, which takes the chip's bytes from that
// range's start. The steps are played on a copy of the chip, an erase filling with 0xFF and a
// program clearing bits, and the copy must end as the old content with the data laid over it.
// Erase cases compare the planned list and its flags, with no model.
constexpr uint64_t kChip = 256 * 1024;
// The order matters: region masks and the plans' erase indices count from here, so bit 0 is 4 KiB,
// bit 1 is 32 KiB and bit 2 is 64 KiB.
const std::vector<EraseType> kErases = {
    {4096, 0x20, 0, 0}, {32768, 0x52, 0, 0}, {65536, 0xD8, 0, 0}};

// The same seed gives the same bytes on each run, so the expected page and erase counts in the
// cases hold; different seeds keep the data unlike the chip.
Bytes Random(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (uint8_t &b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

// 4 KiB sectors only in the low 64 KiB, 64 KiB blocks only above: a map of parameter sectors.
Geometry Mapped() {
    Geometry geometry = spiflash::UniformGeometry(kChip, 256, kErases);
    // The two regions adjoin and add up to kChip (0x10000 + 0x30000). Neither mask has bit 1, so
    // the 32 KiB erase works nowhere on this part.
    geometry.regions = {{0, 0x10000, 0b001}, {0x10000, kChip - 0x10000, 0b100}};
    return geometry;
}

struct Erase {
    uint64_t address;
    uint32_t size;
    // Comparing the vectors of erases with EXPECT_EQ needs this.
    bool operator==(const Erase &o) const { return address == o.address && size == o.size; }
};

struct Case {
    const char *name;
    Geometry geometry;
    Bytes chip;  // the whole part now
    uint64_t address;
    Bytes data;
    std::vector<Erase> erases;
    // Programs over all steps, those that put kept bytes back included: one changed byte in a
    // sector of zeros costs 16.
    size_t pages;
    // A unit is the smallest erase that works at its place, so the mapped case counts one of 4 KiB
    // and one of 64 KiB.
    uint32_t units;
    uint32_t unchanged;
    // Ranges inside erased blocks but outside the data, end exclusive.
    std::vector<std::pair<uint64_t, uint64_t>> kept;
};

std::vector<Case> Cases() {
    const Geometry uniform = spiflash::UniformGeometry(kChip, 256, kErases);
    const Bytes random = Random(kChip, 1);
    const Bytes blank(kChip, 0xFF);
    Bytes zeros(kChip, 0x00);
    // A block whose first sector needs an erase (a byte gets bits back) and whose other seven
    // already hold the data.
    Bytes oneSector(random.begin() + 0x8000, random.begin() + 0x10000);
    // Left at 0xFF but for one byte, the sector needs a single page programmed after its erase.
    // The 32 KiB erase would fit the whole write, yet must not be chosen, as the other seven
    // sectors match.
    std::fill(oneSector.begin(), oneSector.begin() + 4096, 0xFF);
    oneSector[0x10] = 0xA5;
    Bytes clearOnly(random.begin() + 0x2000, random.begin() + 0x2010);
    for (uint8_t &b : clearOnly) {
        // Masking can turn ones into zeros but never the reverse, so a program alone reaches this
        // data; its 16 bytes lie in one page.
        b &= 0x0F;
    }
    // The unaligned image ends at 0x1234 + 70000 = 0x123A4, so it touches 0x1000 to 0x13000: 18
    // sectors, 18 x 16 = 288 pages. A 64 KiB erase at 0x10000 would run to 0x20000, past the
    // touched range, so three sector erases finish it.
    return {
        {"one byte that clears bits: a page, no erase",
         uniform,
         blank,
         0x1234,
         {0x5A},
         {},
         1,
         1,
         0,
         {}},
        {"one byte that sets bits: its sector erased, the rest kept",
         uniform,
         zeros,
         0x1234,
         {0xFF},
         {{0x1000, 4096}},
         16,
         1,
         0,
         {{0x1000, 0x1234}, {0x1235, 0x2000}}},
        {"an aligned block: one 64 KiB erase",
         uniform,
         random,
         0x20000,
         Random(0x10000, 2),
         {{0x20000, 65536}},
         256,
         16,
         0,
         {}},
        {"an unaligned image: the largest erase that fits, each aligned",
         uniform,
         random,
         0x1234,
         Random(70000, 3),
         {{0x1000, 4096},
          {0x2000, 4096},
          {0x3000, 4096},
          {0x4000, 4096},
          {0x5000, 4096},
          {0x6000, 4096},
          {0x7000, 4096},
          {0x8000, 32768},
          {0x10000, 4096},
          {0x11000, 4096},
          {0x12000, 4096}},
         288,
         18,
         0,
         {{0x1000, 0x1234}, {0x1234 + 70000, 0x13000}}},
        {"the data there already: nothing",
         uniform,
         random,
         0x1234,
         Bytes(random.begin() + 0x1234, random.begin() + 0x1234 + 9000),
         {},
         0,
         3,
         3,
         {}},
        {"a sector that needs no erase stays out of its block's",
         uniform,
         random,
         0x8000,
         oneSector,
         {{0x8000, 4096}},
         1,
         8,
         7,
         {}},
        {"only the pages that differ, where bits only clear",
         uniform,
         random,
         0x2000,
         clearOnly,
         {},
         1,
         1,
         0,
         {}},
        {"the part's last byte",
         uniform,
         zeros,
         kChip - 1,
         {0xFF},
         {{kChip - 4096, 4096}},
         16,
         1,
         0,
         {{kChip - 4096, kChip - 1}}},
        {"across a region boundary: each side's own erase",
         Mapped(),
         random,
         0xF000,
         Random(0x2000, 4),
         {{0xF000, 4096}, {0x10000, 65536}},
         16 + 256,
         2,
         0,
         {{0x11000, 0x20000}}},
    };
}

TEST(WritePlan, ErasesOnlyWhatNeedsItAndKeepsTheRest) {
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.name);
        uint64_t begin = 0;
        uint64_t end = 0;
        // Widens the write to whole units: one byte at 0x1234 gives 0x1000 to 0x2000. The
        // planner's view of the chip must start at that begin, not at the write's address.
        spiflash::TouchedUnits(c.geometry, c.address, c.data.size(), &begin, &end);
        const spiflash::WritePlan plan = spiflash::PlanWrite(c.geometry, c.address, c.data.data(),
                                                             c.data.size(), c.chip.data() + begin);
        EXPECT_EQ(plan.begin, begin);
        EXPECT_EQ(plan.end, end);
        std::vector<Erase> erases;
        size_t pages = 0;
        uint64_t last = begin;
        Bytes chip = c.chip;  // the steps played on a model of the part
        for (const spiflash::Step &step : plan.steps) {
            // Overlapping or backward steps could erase what an earlier one had programmed.
            EXPECT_GE(step.begin, last) << "steps in address order";
            last = step.end;
            // A negative index marks a step that programs without erasing.
            if (step.erase >= 0) {
                const uint32_t size = c.geometry.erases[static_cast<size_t>(step.erase)].size;
                EXPECT_EQ(step.begin % size, 0u);
                erases.push_back({step.begin, size});
                std::fill(chip.begin() + step.begin, chip.begin() + step.begin + size, 0xFF);
            }
            for (uint64_t page : step.pages) {
                for (uint64_t i = page; i < page + 256; ++i) {
                    // A program can only clear bits, so an erase the plan left out shows up as
                    // wrong bytes in the last comparison. The target starts at the plan's begin,
                    // hence the subtraction.
                    chip[i] &= plan.target[i - begin];
                }
            }
            pages += step.pages.size();
        }
        EXPECT_EQ(erases, c.erases);
        EXPECT_EQ(pages, c.pages);
        EXPECT_EQ(plan.units, c.units);
        EXPECT_EQ(plan.unchanged, c.unchanged);
        std::vector<std::pair<uint64_t, uint64_t>> kept;
        for (const Range &r : plan.kept) {
            kept.emplace_back(r.begin, r.end);
        }
        EXPECT_EQ(kept, c.kept);
        Bytes expected = c.chip;
        std::copy(c.data.begin(), c.data.end(), expected.begin() + c.address);
        EXPECT_TRUE(chip == expected) << "the part after the steps holds the data and the rest";
    }
}

// An erase of a range: both ends on boundaries (the offset checked first), within the part,
// then the largest erase that fits at each step.
TEST(ErasePlan, TakesTheLargestThatFitsOnBoundariesOnly) {
    const Geometry uniform = spiflash::UniformGeometry(kChip, 256, kErases);
    struct EraseCase {
        Geometry geometry;
        uint64_t address;
        uint64_t length;
        // The three flags are reported separately. At 0x7100 with length 0x1000 the offset alone
        // is blamed, although the end, 0x8100, is off a boundary too.
        bool offsetAligned;
        bool lengthAligned;
        bool fits;
        std::vector<Erase> erases;
    };
    // The first case ends at 0x19000: 0x10000 is aligned for 64 KiB, but that erase would reach
    // 0x20000, so 32 KiB is taken. In the last, 0x2000 is a multiple of 4 KiB, yet the end,
    // 0x11000, falls inside a 64 KiB block with no smaller erase.
    const EraseCase cases[] = {
        {uniform,
         0x7000,
         0x12000,
         true,
         true,
         true,
         {{0x7000, 4096}, {0x8000, 32768}, {0x10000, 32768}, {0x18000, 4096}}},
        {uniform, 0x30000, 0x10000, true, true, true, {{0x30000, 65536}}},
        {uniform, 0x7100, 0x1000, false, true, true, {}},
        {uniform, 0x20000, 100, true, false, true, {}},
        {uniform, 0x3F000, 0x2000, true, true, false, {}},
        {Mapped(),
         0xE000,
         0x12000,
         true,
         true,
         true,
         {{0xE000, 4096}, {0xF000, 4096}, {0x10000, 65536}}},
        {Mapped(), 0xF000, 0x2000, true, false, true, {}},
    };
    for (const EraseCase &c : cases) {
        SCOPED_TRACE(c.address);
        const spiflash::ErasePlan plan = spiflash::PlanErase(c.geometry, c.address, c.length);
        EXPECT_EQ(plan.offsetAligned, c.offsetAligned);
        EXPECT_EQ(plan.lengthAligned, c.lengthAligned);
        EXPECT_EQ(plan.fits, c.fits);
        std::vector<Erase> erases;
        for (const auto &[at, type] : plan.erases) {
            erases.push_back({at, c.geometry.erases[static_cast<size_t>(type)].size});
        }
        // Where a flag is false the expected list is empty, so a refused range must not carry a
        // partial plan.
        EXPECT_EQ(erases, c.erases);
    }
}

}  // namespace
