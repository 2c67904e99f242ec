// The serial flash: its commands and answers, the frames it ignores, block protection, busy
// times in simulated time, 4-byte addressing, its file, its configuration keys, and the part
// reached through the driver's entry points.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bus/spi_bus.h"
#include "bus_driver.h"
#include "devices/flash.h"
#include "driver_engine_fixture.h"
#include "scratch_folder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint32_t k64KiB = 64 * 1024;

FlashOptions smallFlash(bool instant = true) {
    FlashOptions o;
    o.size = k64KiB;
    o.instant = instant;
    return o;
}

// The flash on chip select 0, clocked by a mode-0 master at 1 MHz.
struct FlashBench {
    explicit FlashBench(const FlashOptions &options = smallFlash())
        : flash(bus.emplace<FlashDevice>(options)), driver(bus, 0) {}

    Bytes frame(const Bytes &out) { return driver.frame(0, out); }
    uint8_t status() { return frame({0x05, 0x00})[1]; }
    // The bytes at `address` (3-byte address).
    Bytes read(uint32_t address, size_t n) {
        Bytes out{0x03, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                  static_cast<uint8_t>(address)};
        out.resize(4 + n, 0x00);
        const Bytes in = frame(out);
        return Bytes(in.begin() + 4, in.end());
    }
    // A frame whose last byte is cut after `bits` bits.
    void cutFrame(const Bytes &whole, uint8_t last, int bits) {
        driver.select(0);
        driver.bytes(whole);
        driver.bits(last, bits);
        driver.release(0);
    }

    SpiBus bus;
    FlashDevice &flash;
    BusDriver driver;
};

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

// Each operation keeps the part busy for its time from the chip select's rise, answering only
// the status read meanwhile; the latch reads set until it is done.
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
    for (const Busy &c : cases) {
        SCOPED_TRACE(c.name);
        FlashBench bench(smallFlash(false));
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

// The flash through the driver's entry points, as a programmer reaches it.
TEST_F(DriverEngine, FlashIdentifiesProgramsAndReadsBack) {
    build(oneChannel({{"spi", {{{"device", "flash"}, {"cs", 1}, {"size", 65536}}}}}));
    const UbHandle h = engineAt(0);
    const SpiFrames spi{0, 1};
    EXPECT_THAT(exchange(h, spi, {0x9F, 0, 0, 0}), ElementsAre(0xFF, 0xA5, 0x5A, 0x10));
    exchange(h, spi, kWren);
    exchange(h, spi, {0x02, 0x00, 0x12, 0x34, 0xC3, 0x3C});
    // Instant timing: done at once.
    EXPECT_THAT(exchange(h, spi, {0x05, 0}), ElementsAre(0xFF, 0x00));
    EXPECT_THAT(exchange(h, spi, {0x03, 0x00, 0x12, 0x34, 0, 0}),
                ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xC3, 0x3C));
}

}  // namespace
