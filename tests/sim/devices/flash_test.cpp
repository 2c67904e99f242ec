// The serial flash: its commands and answers, the frames it ignores, block protection, busy
// times in simulated time, 4-byte addressing, its file, its configuration keys, and the part
// reached through the driver's entry points.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "driver_engine_fixture.h"
#include "flash_bench.h"
#include "scratch_folder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint32_t k64KiB = 64 * 1024;

const Bytes kWren{0x06};

// Frames sent before, the frame, its answer and the status register after it.
struct CommandCase {
    const char *name;
    std::vector<Bytes> before;
    Bytes frame;
    Bytes answer;
    uint8_t statusAfter;
};

void PrintTo(const CommandCase &c, std::ostream *os) {
    *os << c.name;
}

class FlashCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(FlashCommand, AnswersAndState) {
    const CommandCase &c = GetParam();
    FlashBench bench;
    for (const Bytes &f : c.before) {
        bench.frame(f);
    }
    EXPECT_EQ(bench.frame(c.frame), c.answer);
    EXPECT_EQ(bench.status(), c.statusAfter);
}

const Bytes kRead0FFF{0x03, 0x00, 0x0F, 0xFF, 0, 0};  // answers 0x0FFF and 0x1000 last
// 0x0FFF and 0x1000 (two pages, two sectors), 0x7FFF and 0x8000 (two 32 KiB blocks) set to 0.
const std::vector<Bytes> kProgrammed{
    kWren, {0x02, 0x00, 0x0F, 0xFF, 0x00}, kWren, {0x02, 0x00, 0x10, 0x00, 0x00},
    kWren, {0x02, 0x00, 0x7F, 0xFF, 0x00}, kWren, {0x02, 0x00, 0x80, 0x00, 0x00}};
std::vector<Bytes> programmedThen(std::vector<Bytes> more) {
    std::vector<Bytes> all = kProgrammed;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}
const Bytes kRead7FFF{0x03, 0x00, 0x7F, 0xFF, 0, 0};
const Bytes kFF4{0xFF, 0xFF, 0xFF, 0xFF};

INSTANTIATE_TEST_SUITE_P(
    Commands, FlashCommand,
    ::testing::Values(
        CommandCase{"readId", {}, {0x9F, 0, 0, 0, 0}, {0xFF, 0xA5, 0x5A, 0x10, 0xFF}, 0x00},
        CommandCase{"writeEnable", {kWren}, {0x05, 0, 0}, {0xFF, 0x02, 0x02}, 0x02},
        CommandCase{"writeDisable", {kWren, {0x04}}, {0x05, 0}, {0xFF, 0x00}, 0x00},
        CommandCase{"writeEnableWithAnExtraByte", {{0x06, 0x00}}, {0x05, 0}, {0xFF, 0x00}, 0x00},
        CommandCase{
            "readErased", {}, {0x03, 0, 0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x00},
        CommandCase{"programThenRead",
                    {kWren, {0x02, 0x00, 0x01, 0x00, 0x12, 0x34}},
                    {0x03, 0x00, 0x01, 0x00, 0, 0, 0},
                    kFF4 + Bytes{0x12, 0x34, 0xFF},
                    0x00},
        CommandCase{"fastReadSkipsADummyByte",
                    {kWren, {0x02, 0x00, 0x01, 0x00, 0x12, 0x34}},
                    {0x0B, 0x00, 0x01, 0x00, 0, 0, 0},
                    kFF4 + Bytes{0xFF, 0x12, 0x34},
                    0x00},
        CommandCase{"programOnlyClearsBits",
                    {kWren, {0x02, 0, 0, 0, 0xF0}, kWren, {0x02, 0, 0, 0, 0x3C}},
                    {0x03, 0, 0, 0, 0},
                    kFF4 + Bytes{0x30},
                    0x00},
        CommandCase{"programWithoutWriteEnable",
                    {{0x02, 0, 0, 0, 0x00}},
                    {0x03, 0, 0, 0, 0},
                    kFF4 + Bytes{0xFF},
                    0x00},
        CommandCase{"programWithoutDataKeepsTheLatch",
                    {kWren, {0x02, 0, 0, 0}},
                    {0x05, 0},
                    {0xFF, 0x02},
                    0x02},
        CommandCase{"programWrapsInItsPage",
                    {kWren, {0x02, 0x00, 0x01, 0xFF, 0x11, 0x22}},
                    {0x03, 0x00, 0x01, 0x00, 0},
                    kFF4 + Bytes{0x22},
                    0x00},
        CommandCase{"programLastBytesOfALongRun",
                    {kWren, Bytes{0x02, 0, 0, 0} + Bytes(256, 0x77) + Bytes{0x0F}},
                    {0x03, 0, 0, 0, 0, 0},
                    kFF4 + Bytes{0x0F, 0x77},
                    0x00},
        CommandCase{"readWrapsAtTheEnd",
                    {kWren, {0x02, 0, 0, 0, 0x55}},
                    {0x03, 0x00, 0xFF, 0xFF, 0, 0},
                    kFF4 + Bytes{0xFF, 0x55},
                    0x00},
        CommandCase{"sectorErase", programmedThen({kWren, {0x20, 0x00, 0x18, 0x00}}), kRead0FFF,
                    kFF4 + Bytes{0x00, 0xFF}, 0x00},
        CommandCase{"sectorEraseWithAnExtraByte",
                    programmedThen({kWren, {0x20, 0x00, 0x10, 0x00, 0x00}}), kRead0FFF,
                    kFF4 + Bytes{0x00, 0x00}, 0x02},
        CommandCase{"sectorEraseWithAShortAddress", programmedThen({kWren, {0x20, 0x00, 0x10}}),
                    kRead0FFF, kFF4 + Bytes{0x00, 0x00}, 0x02},
        CommandCase{"block32Erase", programmedThen({kWren, {0x52, 0x00, 0x12, 0x34}}), kRead7FFF,
                    kFF4 + Bytes{0xFF, 0x00}, 0x00},
        CommandCase{"block64Erase", programmedThen({kWren, {0xD8, 0x00, 0x00, 0x00}}), kRead7FFF,
                    kFF4 + Bytes{0xFF, 0xFF}, 0x00},
        CommandCase{"chipEraseC7", programmedThen({kWren, {0xC7}}), kRead7FFF,
                    kFF4 + Bytes{0xFF, 0xFF}, 0x00},
        CommandCase{"chipErase60", programmedThen({kWren, {0x60}}), kRead0FFF,
                    kFF4 + Bytes{0xFF, 0xFF}, 0x00},
        CommandCase{"eraseWithoutWriteEnable", programmedThen({{0xC7}}), kRead0FFF,
                    kFF4 + Bytes{0x00, 0x00}, 0x00},
        CommandCase{
            "writeStatusKeepsTheProtectBits", {kWren, {0x01, 0xFF}}, {0x05, 0}, {0xFF, 0x3C}, 0x3C},
        CommandCase{"writeStatusWithoutWriteEnable", {{0x01, 0x1C}}, {0x05, 0}, {0xFF, 0x00}, 0x00},
        CommandCase{"writeStatusWithAnExtraByte",
                    {kWren, {0x01, 0x1C, 0x00}},
                    {0x05, 0},
                    {0xFF, 0x02},
                    0x02},
        CommandCase{"parameterSignature",
                    {},
                    {0x5A, 0, 0, 0, 0, 0, 0, 0, 0},
                    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'S', 'F', 'D', 'P'},
                    0x00},
        CommandCase{"parameterDensity",
                    {},
                    {0x5A, 0, 0, 0x34, 0, 0, 0, 0, 0},
                    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00},
                    0x00},
        CommandCase{"poweredDownAnswersNothing", {{0xB9}}, {0x9F, 0, 0, 0}, kFF4, 0xFF},
        CommandCase{"powerDownWithAnExtraByte",
                    {{0xB9, 0x00}},
                    {0x9F, 0, 0, 0},
                    {0xFF, 0xA5, 0x5A, 0x10},
                    0x00},
        CommandCase{"poweredDownTakesNoWriteEnable",
                    {{0xB9}, kWren, {0xAB}},
                    {0x05, 0},
                    {0xFF, 0x00},
                    0x00},
        CommandCase{"releaseAnswersTheSignature",
                    {{0xB9}},
                    {0xAB, 0, 0, 0, 0, 0},
                    {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x0F},
                    0x00},
        CommandCase{"resetClearsTheLatch", {kWren, {0x66}, {0x99}}, {0x05, 0}, {0xFF, 0x00}, 0x00},
        CommandCase{"resetNotRightAfterItsEnable",
                    {kWren, {0x66}, {0x05, 0}, {0x99}},
                    {0x05, 0},
                    {0xFF, 0x02},
                    0x02},
        CommandCase{"fourByteOpcodesUnknownToASmallPart",
                    {kWren, {0x12, 0, 0, 0, 0, 0x00}},
                    {0x13, 0, 0, 0, 0, 0},
                    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                    0x02}),
    [](const ::testing::TestParamInfo<CommandCase> &p) { return std::string(p.param.name); });

// A command that changes something acts only on a frame of whole bytes.
TEST(Flash, FrameCutInsideAByteIsIgnored) {
    FlashBench bench;
    bench.frame(kWren);
    bench.cutFrame({0x02, 0x00, 0x00, 0x00, 0x00}, 0x00, 7);
    EXPECT_THAT(bench.read(0, 2), ElementsAre(0xFF, 0xFF));
    EXPECT_EQ(bench.status(), FlashDevice::kWriteEnabled);
    bench.cutFrame({0xC7}, 0x00, 1);
    EXPECT_EQ(bench.status(), FlashDevice::kWriteEnabled);
    bench.frame({0x02, 0x00, 0x00, 0x00, 0x00});
    EXPECT_THAT(bench.read(0, 2), ElementsAre(0x00, 0xFF));
}

// Without a spread, each operation keeps the part busy for its typical time from the chip select's
// rise, answering only the status read meanwhile; the latch reads set until it is done.
TEST(Flash, BusyForEachOperationsTimeInSimulatedTime) {
    struct Busy {
        const char *name;
        Bytes frame;
        uint64_t us;
    };
    const Busy cases[] = {
        {"pageProgram", {0x02, 0, 0, 0, 0x00}, 700}, {"sectorErase", {0x20, 0, 0, 0}, 45000},
        {"block32Erase", {0x52, 0, 0, 0}, 120000},   {"block64Erase", {0xD8, 0, 0, 0}, 150000},
        {"chipErase", {0xC7}, 2000000 / 16},  // 2 s per MiB
        {"statusWrite", {0x01, 0x00}, 10000},
    };
    const uint8_t running = FlashDevice::kBusy | FlashDevice::kWriteEnabled;
    FlashOptions typical = smallFlash(false);
    typical.timeSpread = 0;
    for (const Busy &c : cases) {
        SCOPED_TRACE(c.name);
        FlashBench bench(typical);
        bench.frame(kWren);
        bench.frame(c.frame);
        // The driver's frame ends one bit period after the release.
        const SimTime done = bench.driver.now() - 1000 + c.us * 1000;
        EXPECT_EQ(bench.status(), running);
        EXPECT_EQ(bench.frame({0x9F, 0, 0, 0}), kFF4);
        EXPECT_EQ(bench.frame(kWren + Bytes{0x00}), Bytes(2, 0xFF));
        bench.driver.wait(done - 50000 - bench.driver.now());
        EXPECT_EQ(bench.status(), running);
        bench.driver.wait(100000);
        EXPECT_EQ(bench.status(), 0x00);
        EXPECT_THAT(bench.frame({0x9F, 0, 0, 0}), ElementsAre(0xFF, 0xA5, 0x5A, 0x10));
    }
}

TEST(Flash, InstantTimingIsNeverBusy) {
    FlashBench bench(smallFlash(true));
    bench.frame(kWren);
    bench.frame({0xC7});
    EXPECT_EQ(bench.status(), 0x00);
}

// Each layout's bits and the area they guard, on a part of 64 KiB or 1 MiB.
TEST(Flash, ProtectLayoutsGuardTheirAreas) {
    constexpr uint32_t k1MiB = 1u << 20;
    struct Row {
        const char *layout;
        uint32_t size;
        uint16_t status;
        uint32_t begin, end;
    };
    const Row rows[] = {
        {"bp3-tb", k64KiB, 0x00, 0, 0},                         // none
        {"bp3-tb", k64KiB, 0x04, 63 * 1024, k64KiB},            // BP=1: the top 1/64
        {"bp3-tb", k64KiB, 0x10, 56 * 1024, k64KiB},            // BP=4: the top 1/8
        {"bp3-tb", k64KiB, 0x18, 32 * 1024, k64KiB},            // BP=6: the top half
        {"bp3-tb", k64KiB, 0x1C, 0, k64KiB},                    // BP=7: all
        {"bp3-tb", k64KiB, 0x24, 0, 1024},                      // TB, BP=1: the bottom 1/64
        {"bp3-tb", k64KiB, 0x38, 0, 32 * 1024},                 // TB, BP=6: the bottom half
        {"bp3-tb", k64KiB, 0x3C | 0xC3, 0, k64KiB},             // other bits do not count
        {"bp3-tb-sec-cmp", k1MiB, 0x44, k1MiB - 4096, k1MiB},   // SEC, BP=1: a 4 KiB sector
        {"bp3-tb-sec-cmp", k1MiB, 0x4C, k1MiB - 16384, k1MiB},  // SEC, BP=3: 16 KiB
        {"bp3-tb-sec-cmp", k1MiB, 0x58, k1MiB - 32768, k1MiB},  // SEC, BP=6: 32 KiB at most
        {"bp3-tb-sec-cmp", k1MiB, 0x68, 0, 8192},               // SEC, TB, BP=2: bottom 8 KiB
        {"bp3-tb-sec-cmp", k1MiB, 0x4004, 0, k1MiB - 16384},    // CMP, BP=1: all but the top
        {"bp3-tb-sec-cmp", k1MiB, 0x4024, 16384, k1MiB},        // CMP, TB: all but the bottom
        {"bp3-tb-sec-cmp", k1MiB, 0x4000, 0, k1MiB},            // CMP, BP=0: all
        {"bp3-tb-sec-cmp", k1MiB, 0x401C, 0, 0},                // CMP, BP=7: none
        {"bp4-tb", k1MiB, 0x04, k1MiB - k64KiB, k1MiB},         // BP=1: one 64 KiB block
        {"bp4-tb", k1MiB, 0x0C, k1MiB - 4 * k64KiB, k1MiB},     // BP=3: four
        {"bp4-tb", k1MiB, 0x44, 0, k64KiB},                     // TB at bit 6
        {"bp4-tb", k1MiB, 0x14, 0, k1MiB},                      // BP=5: 16 blocks, all
        {"bp4-tb", k1MiB, 0x20, 0, k1MiB},                      // BP3 alone: 128, all
        {"bp5", k1MiB, 0x40, 0, k1MiB},                         // BP4 alone: all of 1 MiB
        {"bp5", k1MiB, 0x10, k1MiB - 8 * k64KiB, k1MiB},        // BP=4: eight blocks
        {"bp3-tb2", k64KiB, 0x2004, 0, 1024},                   // TB in register 2
        {"bp3-tb2", k64KiB, 0x0024, 63 * 1024, k64KiB},         // bit 5 is not TB there
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.layout) + " " + std::to_string(r.status));
        const ProtectLayout *layout = protectLayout(r.layout);
        ASSERT_NE(layout, nullptr);
        const ProtectedArea area = protectedArea(*layout, r.status, r.size);
        EXPECT_EQ(area.begin == area.end ? 0 : area.begin, r.begin);
        EXPECT_EQ(area.begin == area.end ? 0 : area.end, r.end);
    }
}

// A program or erase touching the guarded area is refused whole: nothing changes, the latch
// clears and the part is not busy.
TEST(Flash, ProtectedAreaRefusesProgramAndErase) {
    FlashBench bench(smallFlash(false));
    const uint8_t topSixtyFourth = 0x04;  // 0xFC00 to the end
    bench.frame(kWren);
    bench.frame({0x01, topSixtyFourth});
    bench.driver.wait(20000000);
    const std::vector<Bytes> refused = {{0x02, 0x00, 0xFC, 0x00, 0x00},
                                        {0x20, 0x00, 0xF0, 0x00},
                                        {0x52, 0x00, 0x80, 0x00},
                                        {0xD8, 0x00, 0x00, 0x00},
                                        {0xC7}};
    for (const Bytes &frame : refused) {
        SCOPED_TRACE(frame[0]);
        bench.frame(kWren);
        bench.frame(frame);
        EXPECT_EQ(bench.status(), topSixtyFourth);
    }
    EXPECT_THAT(bench.read(0xFC00, 1), ElementsAre(0xFF));
    bench.frame(kWren);
    bench.frame({0x02, 0x00, 0xFB, 0xFF, 0x00});
    EXPECT_EQ(bench.status(), topSixtyFourth | FlashDevice::kBusy | FlashDevice::kWriteEnabled);
    bench.driver.wait(1000000);
    EXPECT_THAT(bench.read(0xFBFF, 2), ElementsAre(0x00, 0xFF));
}

TEST(Flash, FourByteAddressingAbove16MiB) {
    FlashOptions options;
    options.size = 32u << 20;
    options.instant = true;
    FlashBench bench(options);
    EXPECT_THAT(bench.frame({0x9F, 0, 0, 0}), ElementsAre(0xFF, 0xA5, 0x5A, 0x19));
    bench.frame(kWren);
    bench.frame({0x12, 0x01, 0x00, 0x00, 0x10, 0xAB});
    // In 3-byte mode the address reaches the low 16 MiB only.
    EXPECT_THAT(bench.read(0x10, 1), ElementsAre(0xFF));
    EXPECT_THAT(bench.frame({0x13, 0x01, 0x00, 0x00, 0x10, 0}),
                ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB));
    EXPECT_THAT(bench.frame({0x0C, 0x01, 0x00, 0x00, 0x10, 0, 0}),
                ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB));
    bench.frame({0xB7});
    EXPECT_TRUE(bench.flash.fourByteAddressing());
    EXPECT_THAT(bench.frame({0x03, 0x01, 0x00, 0x00, 0x10, 0}),
                ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB));
    // The erases take four address bytes too: three are too few.
    bench.frame(kWren);
    bench.frame({0x20, 0x01, 0x00, 0x00});
    EXPECT_THAT(bench.frame({0x13, 0x01, 0x00, 0x00, 0x10, 0}).back(), 0xAB);
    bench.frame({0x20, 0x01, 0x00, 0x00, 0x00});
    EXPECT_THAT(bench.frame({0x13, 0x01, 0x00, 0x00, 0x10, 0}).back(), 0xFF);
    bench.frame({0xE9});
    EXPECT_FALSE(bench.flash.fourByteAddressing());
    bench.frame({0xB7});
    bench.frame({0x66});
    bench.frame({0x99});
    EXPECT_FALSE(bench.flash.fourByteAddressing());
    // The parameter table says three or four address bytes, and the size.
    EXPECT_THAT(bench.frame({0x5A, 0, 0, 0x32, 0, 0}),
                ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x82));
    EXPECT_THAT(bench.frame({0x5A, 0, 0, 0x34, 0, 0, 0, 0, 0}),
                ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F));
}

Bytes fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A short file fills the start, the rest erased; what was programmed goes back to the file,
// whole, when the device goes, and a device that changed nothing leaves the file alone.
TEST(Flash, FileLoadsAndIsWrittenBack) {
    const std::string path = scratchPath("flash-load.bin");
    writeFile(path, {0x01, 0x02, 0x03});
    FlashOptions options = smallFlash();
    options.file = path;
    options.writeBack = true;
    {
        FlashBench bench(options);
        EXPECT_THAT(bench.read(0, 4), ElementsAre(0x01, 0x02, 0x03, 0xFF));
    }
    EXPECT_EQ(fileBytes(path).size(), 3u);
    {
        FlashBench bench(options);
        bench.frame(kWren);
        bench.frame({0x02, 0x00, 0x00, 0x10, 0x00});
    }
    Bytes expected(k64KiB, 0xFF);
    expected[0] = 0x01;
    expected[1] = 0x02;
    expected[2] = 0x03;
    expected[0x10] = 0x00;
    EXPECT_EQ(fileBytes(path), expected);
    options.writeBack = false;
    {
        FlashBench bench(options);
        bench.frame(kWren);
        bench.frame({0xC7});
    }
    EXPECT_EQ(fileBytes(path), expected);
    writeFile(path, Bytes(k64KiB + 1, 0x00));
    EXPECT_THROW(FlashDevice{options}, std::invalid_argument);
}

// A relative name is fixed when the device is made: the write-back finds the same file after
// the working directory changed.
TEST(Flash, RelativeFileNameHoldsAcrossAChangeOfFolder) {
    const std::filesystem::path before = std::filesystem::current_path();
    const std::filesystem::path folder = std::filesystem::path(scratchPath("flash-folder"));
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
    FlashOptions options = smallFlash();
    options.file = "relative.bin";
    options.writeBack = true;
    {
        FlashBench bench(options);
        bench.frame(kWren);
        bench.frame({0x02, 0x00, 0x00, 0x00, 0x5A});
        std::filesystem::current_path(before);
    }
    EXPECT_EQ(fileBytes((folder / "relative.bin").string()).at(0), 0x5A);
    EXPECT_FALSE(std::filesystem::exists(before / "relative.bin"));
}

nlohmann::json flashChannel(const nlohmann::json &keys) {
    nlohmann::json flash = {{"device", "flash"}, {"cs", 0}};
    flash.update(keys);
    return oneChannel({{"spi", nlohmann::json::array({flash})}});
}

TEST(FlashConfig, KeysReachTheOptions) {
    const SimConfig c =
        parseConfig(flashChannel({{"size", "0x20000"},
                                  {"id", {"0x12", 0x34, 0x11}},
                                  {"protect", "0x24"},
                                  {"busyUs", {{"sectorErase", 5}, {"statusWrite", 0}}}}));
    const FlashOptions *o = c.devices[0].spi[0].as<FlashOptions>();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->size, 0x20000u);
    EXPECT_EQ(o->manufacturer, 0x12);
    EXPECT_EQ(o->memoryType, 0x34);
    EXPECT_EQ(o->protect, 0x24);
    EXPECT_EQ(FlashDevice(*o).status(SimTime{}), 0x24);
    EXPECT_EQ(o->busy.sectorEraseUs, 5u);
    EXPECT_EQ(o->busy.statusWriteUs, 0u);
    EXPECT_EQ(o->busy.pageProgramUs, FlashBusyTimes{}.pageProgramUs);
    EXPECT_EQ(parseConfig(flashChannel(nlohmann::json::object()))
                  .devices[0]
                  .spi[0]
                  .as<FlashOptions>()
                  ->size,
              16u << 20);
}

TEST(FlashConfig, BadValuesNameTheirKey) {
    const std::string longer = scratchPath("flash-longer.bin");
    writeFile(longer, Bytes(k64KiB + 1, 0xFF));
    const std::string missing = scratchPath("flash-missing.bin");
    struct Bad {
        nlohmann::json keys;
        const char *message;
    };
    const Bad cases[] = {
        {{{"size", 100000}}, "spi[0].size: must be a power of two from 65536"},
        {{{"size", 32768}}, "spi[0].size: must be a power of two from 65536"},
        {{{"size", 512u << 20}}, "spi[0].size: out of range (at most 268435456)"},
        {{{"id", {1, 2}}}, "spi[0].id: expected three bytes [manufacturer, type, capacity]"},
        {{{"size", 65536}, {"id", {0xA5, 0x5A, 0x18}}}, "the capacity 0x10 (log2 of the size)"},
        {{{"size", 65536}, {"file", longer}}, "spi[0].file: holds 65537 bytes, more than the size"},
        {{{"file", missing}}, "spi[0].file: cannot be read"},
        {{{"file", ""}}, "spi[0].file: names no file"},
        {{{"writeBack", true}}, "spi[0].writeBack: needs a \"file\""},
        {{{"protect", 0x43}}, "spi[0].protect: holds only the protect bits"},
        {{{"mode", 1}}, "spi[0].mode: a flash works in mode 0 or 3"},
        {{{"busyUs", {{"erase", 1}}}}, "spi[0].busyUs.erase: unknown key"},
        {{{"fill", 0}}, "spi[0].fill: not a key of device \"flash\""},
    };
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.keys.dump());
        try {
            parseConfig(flashChannel(b.keys));
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError &e) {
            EXPECT_THAT(e.what(), HasSubstr(b.message));
        }
    }
    // A file that does not exist yet is made by the write-back.
    EXPECT_NO_THROW(parseConfig(flashChannel({{"file", missing}, {"writeBack", true}})));
}

// The flash through the driver's entry points, as a programmer reaches it: what it programs is
// in the file once the simulator goes.
TEST_F(DriverEngine, FlashProgramsThroughTheDriverIntoItsFile) {
    const std::string path = scratchPath("flash-driver.bin");
    std::filesystem::remove(path);
    build(oneChannel({{"spi",
                       {{{"device", "flash"},
                         {"cs", 1},
                         {"size", 65536},
                         {"file", path},
                         {"writeBack", true}}}}}));
    const UbHandle h = engineAt(0);
    const SpiFrames spi{0, 1};
    EXPECT_THAT(exchange(h, spi, {0x9F, 0, 0, 0}), ElementsAre(0xFF, 0xA5, 0x5A, 0x10));
    exchange(h, spi, kWren);
    exchange(h, spi, {0x02, 0x00, 0x12, 0x34, 0xC3, 0x3C});
    // Instant timing: done at once.
    EXPECT_THAT(exchange(h, spi, {0x05, 0}), ElementsAre(0xFF, 0x00));
    EXPECT_THAT(exchange(h, spi, {0x03, 0x00, 0x12, 0x34, 0, 0}),
                ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xC3, 0x3C));
    sim.reset();
    const Bytes file = fileBytes(path);
    ASSERT_EQ(file.size(), k64KiB);
    EXPECT_THAT(Bytes(file.begin() + 0x1233, file.begin() + 0x1237),
                ElementsAre(0xFF, 0xC3, 0x3C, 0xFF));
}

// Real timing: the bus's idle time counts, so an erase is over once its time has passed on the
// host's clock.
TEST_F(DriverEngine, FlashEraseLastsItsTimeInRealTiming) {
    build(oneChannel({{"spi",
                       {{{"device", "flash"},
                         {"cs", 0},
                         {"size", 65536},
                         {"busyUs", {{"sectorErase", 20000}}}}}}},
                     "real"));
    const UbHandle h = engineAt(0);
    const SpiFrames spi{0, 0};
    exchange(h, spi, kWren);
    const auto erased = std::chrono::steady_clock::now();
    exchange(h, spi, {0x20, 0x00, 0x00, 0x00});
    const Bytes during = exchange(h, spi, {0x05, 0});
    // A host held up for the erase's time (a busy machine) rightly finds it over.
    if (std::chrono::steady_clock::now() - erased < std::chrono::milliseconds(15)) {
        EXPECT_THAT(during, ElementsAre(0xFF, 0x03));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_THAT(exchange(h, spi, {0x05, 0}), ElementsAre(0xFF, 0x00));
}

}  // namespace
