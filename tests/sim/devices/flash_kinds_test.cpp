// The kinds of flash part: what each behaviour the options choose does to a command (sticky
// errors, a flag status register, on-die ECC, sector maps, locks at power-up, the second status
// register, 4-byte mode behind the latch, resets that stop an operation, the release's time,
// operation times that vary), and the keys that choose them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "devices/sfdp.h"
#include "driver/config.h"
#include "flash_bench.h"
#include "scratch_folder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint32_t k4KiB = 4096;
constexpr uint32_t k64KiB = 64 * 1024;
const Bytes kWren{0x06};
const Bytes kReadId{0x9F, 0, 0, 0};
const Bytes kId{0xFF, 0xA5, 0x5A, 0x10};
const Bytes kIgnored{0xFF, 0xFF, 0xFF, 0xFF};

Bytes program(uint32_t address, Bytes data) {
    return Bytes{0x02, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                 static_cast<uint8_t>(address)} +
           data;
}
Bytes erase(uint8_t opcode, uint32_t address) {
    return {opcode, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address)};
}
Bytes readAt(uint32_t address, size_t n) {
    Bytes out = erase(0x03, address);
    out.resize(4 + n, 0x00);
    return out;
}

// A part of some kind: frames sent before, the frame, its answer and status register 1 after.
struct KindCase {
    const char *name;
    std::function<void(FlashOptions &)> kind;
    std::vector<Bytes> before;
    Bytes frame;
    Bytes answer;
    uint8_t statusAfter;
};

void PrintTo(const KindCase &c, std::ostream *os) {
    *os << c.name;
}

class FlashKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(FlashKind, AnswersAndState) {
    const KindCase &c = GetParam();
    FlashOptions options = smallFlash();
    c.kind(options);
    FlashBench bench(options);
    for (const Bytes &f : c.before) {
        bench.frame(f);
    }
    EXPECT_EQ(bench.frame(c.frame), c.answer);
    EXPECT_EQ(bench.status(), c.statusAfter);
}

// Sticky errors need status bits 5 and 6: top/bottom in register 2. All of the array guarded.
void stickyAllGuarded(FlashOptions &o) {
    o.errors = FlashErrors::Sticky;
    o.protection = protectLayout("bp3-tb2");
    o.protect = 0x1C;
}
void flagStatusAllGuarded(FlashOptions &o) {
    o.errors = FlashErrors::FlagStatus;
    o.protect = 0x1C;
}
void stickyEcc(FlashOptions &o) {
    o.errors = FlashErrors::Sticky;
    o.protection = protectLayout("bp3-tb2");
    o.ecc = true;
}
// The bottom half erases only in 4 KiB sectors, the top half only as a 32 KiB block.
void splitMap(FlashOptions &o) {
    o.sectorMap = {{32768, 0x01}, {32768, 0x02}};
}
// One opcode, two sizes: 0xD8 erases 8 KiB in the bottom 64 KiB, 64 KiB above.
void hybridSectors(FlashOptions &o) {
    o.size = 2 * k64KiB;
    o.eraseTypes = {{8192, 0xD8}, {k64KiB, 0xD8}};
    o.sectorMap = {{k64KiB, 0x01}, {k64KiB, 0x02}};
}
void locked(FlashOptions &o) {
    o.lockedAtPowerUp = true;
}
void register2(FlashOptions &o) {
    o.protection = protectLayout("bp3-tb-sec-cmp");
}
void large(FlashOptions &o) {
    o.size = 32u << 20;
}

const std::vector<Bytes> kProgramZero{kWren, program(0, {0x00})};
const Bytes kStatus2{0x35, 0};
const Bytes kFlags{0x70, 0};

INSTANTIATE_TEST_SUITE_P(
    Kinds, FlashKind,
    ::testing::Values(
        // A refused program sets its error bit and holds the part busy, the latch set.
        KindCase{"stickyProgramError", stickyAllGuarded, kProgramZero, kReadId, kIgnored,
                 0x40 | 0x1C | 0x03},
        KindCase{"stickyEraseError", stickyAllGuarded, {kWren, erase(0x20, 0)}, kReadId, kIgnored,
                 0x20 | 0x1C | 0x03},
        KindCase{"stickyTakesNoWriteDisable", stickyAllGuarded, {kWren, program(0, {0}), {0x04}},
                 {0x05, 0}, {0xFF, 0x5F}, 0x5F},
        // Only the clear-status command frees it.
        KindCase{"stickyClearedBy30", stickyAllGuarded, {kWren, program(0, {0}), {0x30}}, kReadId,
                 kId, 0x1C},
        KindCase{"clearStatusUnknownToAQuietPart", [](FlashOptions &) {},
                 {kWren, {0x30}}, {0x05, 0}, {0xFF, 0x02}, 0x02},
        // A flag status register holds the error; the part goes on.
        KindCase{"flagStatusProtectionError", flagStatusAllGuarded, kProgramZero, kFlags,
                 {0xFF, 0x80 | 0x10 | 0x02}, 0x1C},
        KindCase{"flagStatusEraseError", flagStatusAllGuarded, {kWren, erase(0x52, 0)}, kFlags,
                 {0xFF, 0x80 | 0x20 | 0x02}, 0x1C},
        KindCase{"flagStatusClearedBy50", flagStatusAllGuarded, {kWren, program(0, {0}), {0x50}},
                 kFlags, {0xFF, 0x80}, 0x1C},
        KindCase{"flagStatusUnknownToAQuietPart", [](FlashOptions &) {}, {}, kFlags,
                 {0xFF, 0xFF}, 0x00},
        // On-die ECC: a second program of a 16-byte unit is an error, and is not done.
        KindCase{"eccSecondProgramOfAUnit", stickyEcc,
                 {kWren, program(0, {0xF0}), kWren, program(15, {0x00})}, {0x05, 0}, {0xFF, 0x43},
                 0x43},
        KindCase{"eccSecondProgramNotDone", stickyEcc,
                 {kWren, program(0, {0xF0}), kWren, program(15, {0x00}), {0x30}}, readAt(15, 1),
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x00},
        KindCase{"eccNextUnitIsFree", stickyEcc,
                 {kWren, program(0, {0xF0}), kWren, program(16, {0x00})}, readAt(15, 2),
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 0x00},
        KindCase{"eccAfterAnErase", stickyEcc,
                 {kWren, program(0, {0xF0}), kWren, erase(0x20, 0), kWren, program(1, {0x0F})},
                 readAt(0, 2), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0x00},
        KindCase{"withoutEccASecondProgramIsDone", [](FlashOptions &) {},
                 {kWren, program(0, {0xF0}), kWren, program(0, {0x3C})}, readAt(0, 1),
                 {0xFF, 0xFF, 0xFF, 0xFF, 0x30}, 0x00},
        // A sector map: an erase that does not apply where it is sent is refused.
        KindCase{"mapSectorEraseBelow", splitMap,
                 {kWren, program(0x1000, {0}), kWren, erase(0x20, 0x1000)}, readAt(0x1000, 1),
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x00},
        KindCase{"mapSectorEraseAboveRefused", splitMap,
                 {kWren, program(0x9000, {0}), kWren, erase(0x20, 0x9000)}, readAt(0x9000, 1),
                 {0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 0x00},
        KindCase{"mapBlockEraseBelowRefused", splitMap,
                 {kWren, program(0x1000, {0}), kWren, erase(0x52, 0x0000)}, readAt(0x1000, 1),
                 {0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 0x00},
        KindCase{"mapBlockEraseAbove", splitMap,
                 {kWren, program(0xF000, {0}), kWren, erase(0x52, 0x8000)}, readAt(0xF000, 1),
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x00},
        KindCase{"hybridSmallSector", hybridSectors,
                 {kWren, program(0x1FFF, {0}), kWren, program(0x2000, {0}), kWren,
                  erase(0xD8, 0x2100)},
                 readAt(0x1FFF, 2), {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF}, 0x00},
        KindCase{"hybridLargeBlock", hybridSectors,
                 {kWren, program(0x10000, {0}), kWren, program(0x1FFFF, {0}), kWren,
                  erase(0xD8, 0x12000)},
                 readAt(0x1FFFF, 1), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x00},
        // Locked at power-up: programs ignored until the global unlock after write enable.
        KindCase{"lockedIgnoresProgram", locked, kProgramZero, readAt(0, 1),
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x00},
        KindCase{"unlockNeedsWriteEnable", locked, {{0x98}, kWren, program(0, {0})}, readAt(0, 1),
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x00},
        KindCase{"globalUnlock", locked, {kWren, {0x98}, kWren, program(0, {0})}, readAt(0, 1),
                 {0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 0x00},
        KindCase{"globalLockAgain", locked,
                 {kWren, {0x98}, kWren, {0x7E}, kWren, erase(0x20, 0), kWren, program(0, {0})},
                 readAt(0, 1), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x00},
        // A second status register: read by 0x35, written by 0x31 or a two-byte 0x01.
        KindCase{"register2Write31", register2, {kWren, {0x31, 0x40}}, kStatus2, {0xFF, 0x40},
                 0x00},
        KindCase{"register2TwoByteWrite", register2, {kWren, {0x01, 0x44, 0x40}}, kStatus2,
                 {0xFF, 0x40}, 0x44},
        KindCase{"register2KeptByOneByteWrite", register2,
                 {kWren, {0x31, 0x40}, kWren, {0x01, 0x04}}, kStatus2, {0xFF, 0x40}, 0x04},
        KindCase{"register2KeepsOnlyItsBits", register2, {kWren, {0x31, 0xFF}}, kStatus2,
                 {0xFF, 0x40}, 0x00},
        KindCase{"complementGuardsTheRest", register2,
                 {kWren, {0x01, 0x04, 0x40}, kWren, program(0x8000, {0})}, readAt(0x8000, 1),
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x04},
        KindCase{"noRegister2InTheDefaultLayout", [](FlashOptions &) {}, {kWren, {0x31, 0x40}},
                 kStatus2, {0xFF, 0xFF}, 0x02},
        KindCase{"twoByteStatusWriteRefusedWithoutRegister2", [](FlashOptions &) {},
                 {kWren, {0x01, 0x04, 0x40}}, {0x05, 0}, {0xFF, 0x02}, 0x02},
        // Some parts take 4-byte mode only after write enable; it clears the latch.
        // The largest part: its last bytes by 4-byte opcodes.
        KindCase{"largestPartsLastBytes", [](FlashOptions &o) { o.size = FlashOptions::kMaxSize; },
                 {kWren, {0x12, 0x0F, 0xFF, 0xFF, 0xFF, 0x00}}, {0x13, 0x0F, 0xFF, 0xFF, 0xFE, 0, 0},
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 0x00},
        KindCase{"fourByteModeNeedsTheLatch",
                 [](FlashOptions &o) {
                     large(o);
                     o.fourByteNeedsWriteEnable = true;
                 },
                 {{0xB7}, kWren, program(0x10, {0x00})}, readAt(0x10, 1),
                 {0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 0x00},
        KindCase{"fourByteModeAfterTheLatch",
                 [](FlashOptions &o) {
                     large(o);
                     o.fourByteNeedsWriteEnable = true;
                 },
                 {kWren, {0xB7}, {0x05, 0}}, {0x03, 0, 0, 0, 0x10, 0},
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x00}),
    [](const ::testing::TestParamInfo<KindCase> &p) { return p.param.name; });

// When the busy bit of a part in real timing falls, found from its status at each time.
SimTime busyEnds(FlashDevice &flash, SimTime from) {
    SimTime low = from;
    SimTime high = from + 100'000'000'000ull;
    while (high - low > 1000) {
        const SimTime mid = low + (high - low) / 2;
        ((flash.status(mid) & FlashDevice::kBusy) ? low : high) = mid;
    }
    return high;
}

// Real parts take different times for the same operation: drawn between half the typical time
// and the maximum, rarely past 1.5 times typical, the same for the same seed.
TEST(FlashTimes, VaryBetweenTypicalAndMaximum) {
    auto pageTimes = [](uint64_t seed) {
        FlashOptions options = smallFlash(false);
        options.seed = seed;
        FlashBench bench(options);
        std::vector<uint64_t> us;
        for (uint32_t page = 0; page < 200; ++page) {
            bench.frame(kWren);
            bench.frame(program(page * 256, {0x00}));
            const SimTime released = bench.driver.now() - 1000;
            const SimTime end = busyEnds(bench.flash, released);
            us.push_back((end - released) / 1000);
            bench.driver.wait(end - bench.driver.now() + 1000);
        }
        return us;
    };
    const std::vector<uint64_t> times = pageTimes(7);
    const FlashOptions o;
    size_t slow = 0;
    for (const uint64_t us : times) {
        EXPECT_GE(us, o.busy.pageProgramUs / 2 - 1);
        EXPECT_LE(us, o.maxBusy.pageProgramUs + 1);
        slow += us > o.busy.pageProgramUs * 3 / 2;
    }
    EXPECT_LT(slow, times.size() / 20);
    EXPECT_GT(*std::max_element(times.begin(), times.end()), o.busy.pageProgramUs + 50);
    EXPECT_LT(*std::min_element(times.begin(), times.end()), o.busy.pageProgramUs - 50);
    EXPECT_EQ(pageTimes(7), times);
    EXPECT_NE(pageTimes(8), times);
}

// Each operation taken leaves a line with the time it keeps the part busy, which add up to
// the part's own time for a measurement.
TEST(FlashTimes, BusyLogHasEachOperationsTime) {
    const std::string log = scratchPath("flash-busy.log");
    std::filesystem::remove(log);
    FlashOptions options = smallFlash(false);
    options.timeSpread = 0;
    options.busyLog = log;
    {
        FlashBench bench(options);
        bench.frame(kWren);
        bench.frame(program(0x1F00, {0x00}));
        bench.driver.wait(1'000'000);
        bench.frame(kWren);
        bench.frame(erase(0x20, 0x1000));
        bench.driver.wait(50'000'000);
        bench.frame(kWren);
        bench.frame({0x01, 0x00});
        bench.frame(program(0, {0x00}));  // no write enable: not taken, no line
    }
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text,
              "program 0x001f00 256 700\nerase 0x001000 4096 45000\nstatus 0x000000 0 10000\n");
}

// A reset while busy stops the operation part way where the part takes it, and is ignored
// while busy where it does not.
TEST(FlashReset, StopsAProgramOrEraseUnderWay) {
    FlashOptions options = smallFlash(false);
    options.timeSpread = 0;
    options.resetAborts = true;
    {
        FlashBench bench(options);
        bench.frame(kWren);
        bench.frame(program(0, Bytes(256, 0x00)));
        bench.driver.wait(350'000);  // half the page's time
        bench.frame({0x66});
        bench.frame({0x99});
        EXPECT_EQ(bench.status(), 0x00);
        const Bytes page = bench.read(0, 256);
        const auto programmed = std::count(page.begin(), page.end(), 0x00);
        EXPECT_EQ(page.front(), 0x00);
        EXPECT_EQ(page.back(), 0xFF);
        EXPECT_GT(programmed, 100);
        EXPECT_LT(programmed, 160);
    }
    {
        FlashBench bench(options);
        bench.frame(kWren);
        bench.frame(program(0, Bytes(256, 0x00)));
        bench.driver.wait(1'000'000);
        bench.frame(kWren);
        bench.frame(erase(0x20, 0));
        bench.driver.wait(22'500'000);  // half the sector's time
        bench.frame({0x66});
        bench.frame({0x99});
        EXPECT_EQ(bench.status(), 0x00);
        const Bytes page = bench.read(0, 256);
        const auto erased = std::count(page.begin(), page.end(), 0xFF);
        EXPECT_GT(erased, 80);
        EXPECT_LT(erased, 176);
    }
    options.resetAborts = false;
    FlashBench bench(options);
    bench.frame(kWren);
    bench.frame(erase(0x20, 0));
    bench.frame({0x66});
    bench.frame({0x99});
    EXPECT_EQ(bench.status(), FlashDevice::kBusy | FlashDevice::kWriteEnabled);
}

// After the release from power down the part ignores commands for its release time.
TEST(FlashPowerDown, ReleaseTakesItsTime) {
    FlashOptions options = smallFlash(false);
    options.releaseUs = 30;
    FlashBench bench(options);
    bench.frame({0xB9});
    bench.frame({0xAB});
    EXPECT_EQ(bench.frame(kReadId), kIgnored);
    bench.driver.wait(30'000);
    EXPECT_EQ(bench.frame(kReadId), kId);
    // A release of a part that was not powered down costs nothing.
    bench.frame({0xAB});
    EXPECT_EQ(bench.frame(kReadId), kId);
}

// A part answers the table it is given, and takes its size, erase types, sector map and page
// size from it.
TEST(FlashTable, GivenTableIsThePart) {
    SfdpFacts facts;
    facts.sizeBytes = 2 * k64KiB;
    facts.erase[0] = {k4KiB, 0x20, 0, 45000, 400000};
    facts.erase[2] = {k64KiB, 0xD8, 0, 150000, 2000000};
    facts.pageBytes = 512;
    facts.pageProgramTypicalUs = 768;
    facts.pageProgramMaxUs = 3200;
    facts.chipEraseTypicalMs = 300;
    facts.chipEraseMaxMs = 3000;
    facts.sectorMap = {{k64KiB, 0x01}, {k64KiB, 0x04}};
    const std::vector<uint8_t> table = buildSfdp(facts);
    std::string hex;
    for (const uint8_t b : table) {
        static const char digits[] = "0123456789abcdef";
        hex += {digits[b >> 4], digits[b & 15], ' '};
    }
    const SimConfig c = parseConfig(oneChannel(
        {{"spi", {{{"device", "flash"}, {"cs", 0}, {"sfdp", hex}, {"id", {1, 2, 0x11}}}}}}));
    const FlashOptions *o = c.devices[0].spi[0].as<FlashOptions>();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->size, 2 * k64KiB);
    EXPECT_EQ(o->pageBytes, 512u);
    EXPECT_EQ(o->busy.pageProgramUs, 768u);
    ASSERT_EQ(o->sectorMap.size(), 2u);
    FlashOptions instant = *o;
    instant.instant = true;
    FlashBench bench(instant);
    EXPECT_EQ(bench.frame({0x5A, 0, 0, 0, 0, 0, 0, 0, 0}),
              Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) + Bytes(table.begin(), table.begin() + 4));
    // A page of 512 bytes: a program runs on past 256.
    bench.frame(kWren);
    bench.frame(program(0x100FF, Bytes(2, 0x00)));
    EXPECT_THAT(bench.read(0x100FF, 2), ElementsAre(0x00, 0x00));
    // 4 KiB erases in the bottom half only, 64 KiB in the top half only.
    bench.frame(kWren);
    bench.frame(erase(0x20, 0x10000));
    EXPECT_THAT(bench.read(0x100FF, 1), ElementsAre(0x00));
    bench.frame(kWren);
    bench.frame(erase(0xD8, 0x10000));
    EXPECT_THAT(bench.read(0x100FF, 1), ElementsAre(0xFF));
}

// The default part answers a current table: revision 1.6, sixteen words of basic parameters.
TEST(FlashTable, DefaultIsRevision16) {
    FlashBench bench;
    const Bytes header = bench.frame({0x5A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_THAT(Bytes(header.begin() + 5, header.end()),
                ElementsAre('S', 'F', 'D', 'P', 0x06, 0x01, 0x00, 0xFF, 0x00, 0x06, 0x01, 16));
    const SfdpFacts facts = parseSfdp(FlashDevice::parameterTable(smallFlash()));
    EXPECT_EQ(facts.sizeBytes, k64KiB);
    EXPECT_EQ(facts.pageBytes, 256u);
    EXPECT_EQ(facts.erase[0].opcode, 0x20);
    EXPECT_EQ(facts.erase[2].opcode, 0xD8);
}

nlohmann::json flashKeys(const nlohmann::json &keys) {
    nlohmann::json flash = {{"device", "flash"}, {"cs", 0}};
    flash.update(keys);
    return oneChannel({{"spi", nlohmann::json::array({flash})}});
}

TEST(FlashKindConfig, KeysReachTheOptions) {
    const SimConfig c = parseConfig(flashKeys(
        {{"size", 131072},
         {"protection", "bp3-tb2"},
         {"protect", "0x2004"},
         {"errors", "sticky"},
         {"ecc", true},
         {"lockedAtPowerUp", true},
         {"fourByteNeedsWriteEnable", true},
         {"resetAborts", true},
         {"releaseUs", 30},
         {"maxUs", {{"pageProgram", 2000}}},
         {"spreadPercent", 0},
         {"seed", 9},
         {"eraseTypes",
          {{{"size", 8192}, {"opcode", "0xD8"}}, {{"size", 65536}, {"opcode", "0xD8"}}}},
         {"sectorMap", {{{"size", 65536}, {"types", {1}}}, {{"size", 65536}, {"types", {2}}}}}}));
    const FlashOptions *o = c.devices[0].spi[0].as<FlashOptions>();
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->protection->name, "bp3-tb2");
    EXPECT_EQ(o->protect, 0x2004);
    EXPECT_EQ(o->errors, FlashErrors::Sticky);
    EXPECT_TRUE(o->ecc && o->lockedAtPowerUp && o->fourByteNeedsWriteEnable && o->resetAborts);
    EXPECT_EQ(o->releaseUs, 30u);
    EXPECT_EQ(o->maxBusy.pageProgramUs, 2000u);
    EXPECT_EQ(o->timeSpread, 0.0);
    EXPECT_EQ(o->seed, 9u);
    ASSERT_EQ(o->eraseTypes.size(), 2u);
    EXPECT_EQ(o->eraseTypes[0].bytes, 8192u);
    ASSERT_EQ(o->sectorMap.size(), 2u);
    EXPECT_EQ(o->sectorMap[1].types, 0x02);
    EXPECT_EQ(FlashDevice(*o).statusRegisters(SimTime{}), 0x2004);
}

TEST(FlashKindConfig, BadValuesNameTheirKey) {
    const std::string table = scratchPath("flash-table.bin");
    {
        const std::vector<uint8_t> bytes = FlashDevice::parameterTable(smallFlash());
        std::FILE *f = std::fopen(table.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    struct Bad {
        nlohmann::json keys;
        const char *message;
    };
    const Bad cases[] = {
        {{{"protection", "bp9"}}, "spi[0].protection: expected \"bp3-tb\", "},
        {{{"protect", "0x4000"}}, "spi[0].protect: holds only the protect bits"},
        {{{"errors", "loud"}}, "spi[0].errors: expected \"quiet\", \"sticky\" or \"flagStatus\""},
        {{{"errors", "sticky"}}, "sticky errors need status bits 5 and 6"},
        {{{"ecc", true}}, "on-die ECC reports its program errors"},
        {{{"sectorMap", {{{"size", 65536}, {"types", {1}}}}}}, "covers 65536 bytes, not the size"},
        {{{"size", 65536}, {"sectorMap", {{{"size", 65536}, {"types", {5}}}}}},
         "spi[0].sectorMap[0].types: names erase types 1 to 4"},
        {{{"size", 65536}, {"sectorMap", {{{"size", 65536}, {"types", {4}}}}}},
         "names erase type 4, which the part does not have"},
        {{{"size", 65536},
          {"sectorMap", {{{"size", 61440}, {"types", {1}}}, {{"size", 4096}, {"types", {3}}}}}},
         "does not hold whole erases of type 3"},
        {{{"eraseTypes",
           {{{"size", 4096}, {"opcode", "0x20"}}, {{"size", 8192}, {"opcode", "0x20"}}}}},
         "erase types 1 and 2 share opcode 0x20"},
        {{{"eraseTypes", {{{"size", 3000}, {"opcode", "0x20"}}}}}, "not a power of two"},
        {{{"eraseTypes", {{{"opcode", "0x20"}}}}}, "spi[0].eraseTypes[0].size"},
        {{{"sfdp", "53 46 44 5"}}, "spi[0].sfdp: "},
        {{{"sfdp", "00 11"}}, "spi[0].sfdp: sfdp: "},
        {{{"sfdpFile", table}, {"size", 131072}},
         "spi[0].size: is 131072 bytes, the parameter table says 65536"},
        {{{"sfdpFile", table}, {"eraseTypes", {{{"size", 4096}, {"opcode", "0x20"}}}}},
         "spi[0].eraseTypes: are 4096 by 0x20, the parameter table says 4096 by 0x20, 32768 by "
         "0x52, 65536 by 0xD8"},
        {{{"sfdpFile", table}, {"sfdp", "00"}}, "both give the parameter table"},
        {{{"sfdpFile", scratchPath("no-such-table.bin")}}, "spi[0].sfdpFile: cannot be read"},
        {{{"spreadPercent", 101}}, "spi[0].spreadPercent: out of range"},
    };
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.keys.dump());
        try {
            parseConfig(flashKeys(b.keys));
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError &e) {
            EXPECT_THAT(e.what(), HasSubstr(b.message));
        }
    }
    // The table's own file, agreeing, is taken.
    const SimConfig c = parseConfig(flashKeys({{"sfdpFile", table}, {"size", 65536}}));
    EXPECT_EQ(c.devices[0].spi[0].as<FlashOptions>()->size, k64KiB);
}

// A write-back that fails at close is the close's failure: the handle stays open, the old file
// whole, and a later close writes it.
TEST_F(DriverEngine, FailedWriteBackFailsTheClose) {
    const std::string path = scratchPath("flash-close.bin");
    std::filesystem::remove_all(path);
    build(oneChannel({{"spi",
                       {{{"device", "flash"},
                         {"cs", 0},
                         {"size", 65536},
                         {"file", path},
                         {"writeBack", true}}}}}));
    const UbHandle h = engineAt(0);
    const SpiFrames spi{0, 0};
    exchange(h, spi, kWren);
    exchange(h, spi, program(0x20, {0x5A}));
    // A folder where the file should go: the new file cannot be renamed over it.
    std::filesystem::create_directories(std::filesystem::path(path) / "held");
    EXPECT_EQ(sim->close(h), UB_IO_ERROR);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::remove_all(path);
    EXPECT_EQ(sim->close(h), UB_OK);
    EXPECT_EQ(std::filesystem::file_size(path), k64KiB);
    EXPECT_EQ(sim->close(h), UB_INVALID_HANDLE);
}

}  // namespace
