// The gyro's angular-rate outputs: exact counts for constant rates at each full scale, byte
// order, block data update, and the seeded rotation used when no rates are given.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "bus/spi_bus.h"
#include "bus_driver.h"
#include "devices/gyro.h"

namespace {

int16_t word(uint8_t first, uint8_t second, bool bigEndian = false) {
    return static_cast<int16_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
}

struct Bench {
    explicit Bench(GyroOptions options) : gyro(bus.emplace<GyroDevice>(options)), driver(bus, 0) {}
    // Writes the configuration frame and waits out the start-up, so the outputs are valid.
    void configure(const std::vector<uint8_t> &frame) {
        driver.frame(0, frame);
        driver.wait(SimTime{GyroOptions{}.startupUs} * 1000);
    }
    // The console's sample request; returns the three readings.
    std::array<int16_t, 3> sample(bool bigEndian = false) {
        std::vector<uint8_t> in = driver.frame(0, {0xE8, 0, 0, 0, 0, 0, 0});
        return {word(in[1], in[2], bigEndian), word(in[3], in[4], bigEndian),
                word(in[5], in[6], bigEndian)};
    }
    uint8_t read(uint8_t reg) { return driver.frame(0, {static_cast<uint8_t>(0x80 | reg), 0})[1]; }
    SpiBus bus;
    GyroDevice &gyro;
    BusDriver driver;
};

GyroOptions constant(double x, double y, double z) {
    GyroOptions options;
    options.rate = std::array<double, 3>{x, y, z};
    return options;
}

struct RateCase {
    uint8_t control4;
    double rate;  // on x; y gets the opposite rate
    int16_t x;
    int16_t y;
};

class GyroRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(GyroRateTest, CountsAreRoundedAndHeldWithin16Bits) {
    const RateCase &c = GetParam();
    Bench bench(constant(c.rate, -c.rate, 0.0));
    bench.configure({0x60, 0x0F, 0x00, 0x00, c.control4});
    EXPECT_EQ(bench.sample(), (std::array<int16_t, 3>{c.x, c.y, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    FullScales, GyroRateTest,
    ::testing::Values(
        // 250 degrees per second, 8.75 millidegrees per second per count.
        RateCase{0x00, 100.0, 11429, -11429}, RateCase{0x00, 0.5, 57, -57},
        RateCase{0x00, 286.72, 32767, -32768}, RateCase{0x00, 300.0, 32767, -32768},
        // 500, 17.5.
        RateCase{0x10, 100.0, 5714, -5714}, RateCase{0x10, 500.0, 28571, -28571},
        RateCase{0x10, 600.0, 32767, -32768},
        // 2000, 70; both codes of the top range.
        RateCase{0x20, 2000.0, 28571, -28571}, RateCase{0x20, 1.0, 14, -14},
        RateCase{0x30, 70.0, 1000, -1000}, RateCase{0x30, 3000.0, 32767, -32768}),
    // The full-scale code and the rate, "0p5" for 0.5: "Code1_500dps".
    [](const ::testing::TestParamInfo<RateCase> &param) {
        std::string rate = std::to_string(param.param.rate);
        rate.erase(rate.find_last_not_of('0') + 1);
        if (rate.back() == '.') {
            rate.pop_back();
        }
        std::replace(rate.begin(), rate.end(), '.', 'p');
        return "Code" + std::to_string(param.param.control4 >> 4) + "_" + rate + "dps";
    });

TEST(GyroOutputTest, BigEndianPutsTheHighByteFirst) {
    Bench bench(constant(100.0, -100.0, 0.0));
    bench.configure({0x60, 0x0F, 0x00, 0x00, 0x40});
    std::vector<uint8_t> in = bench.driver.frame(0, {0xE8, 0, 0, 0, 0});
    EXPECT_EQ(in, (std::vector<uint8_t>{0xFF, 0x2C, 0xA5, 0xD3, 0x5B}));
}

// With block data update the second byte of an axis holds the first's sample until it is read,
// or until a control write (control 1 or 4) drops the hold.
TEST(GyroOutputTest, BlockDataUpdateHoldsTheSecondByte) {
    struct Case {
        const char *what;
        bool block;
        std::vector<uint8_t> between;  // a frame written between the two bytes' reads
        bool held;
    };
    const Case cases[] = {
        {"continuous update", false, {}, false},
        {"block data update", true, {}, true},
        {"control 1 written", true, {0x20, 0x0F}, false},
        {"control 4 written", true, {0x23, 0x80}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench(GyroOptions{});
        bench.configure({0x60, 0x0F, 0x00, 0x00, static_cast<uint8_t>(c.block ? 0x80 : 0)});
        bench.driver.wait(1000000000);
        int16_t then = bench.gyro.reading(0, bench.driver.now());
        uint8_t low = bench.read(0x28);
        bench.driver.wait(1000000000);
        if (!c.between.empty()) {
            bench.driver.frame(0, c.between);
        }
        int16_t later = bench.gyro.reading(0, bench.driver.now());
        ASSERT_NE(then >> 8, later >> 8);
        uint8_t high = bench.read(0x29);
        EXPECT_EQ(low, then & 0xFF);
        EXPECT_EQ(high, ((c.held ? then : later) >> 8) & 0xFF);
        // Reading the held byte ends the hold, so the first byte is fresh again; where the
        // hold was dropped, reading the second byte held the first.
        bench.driver.wait(1000000000);
        const int16_t last = bench.gyro.reading(0, bench.driver.now());
        ASSERT_NE(last & 0xFF, later & 0xFF);
        EXPECT_EQ(bench.read(0x28), ((c.block && !c.held) ? later : last) & 0xFF);
    }
}

TEST(GyroOutputTest, RotationMovesAndIsDeterministicForASeed) {
    auto run = [](uint64_t seed) {
        GyroOptions options;
        options.seed = seed;
        Bench bench(options);
        bench.configure({0x60, 0xCF});  // 800 Hz, powered, all axes
        std::vector<std::array<int16_t, 3>> samples;
        for (int i = 0; i < 20; ++i) {
            samples.push_back(bench.sample());
            bench.driver.wait(50000000);
        }
        return samples;
    };
    auto first = run(7);
    EXPECT_EQ(first, run(7));
    EXPECT_NE(first, run(8));
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        int16_t lowest = first[0][axis], highest = first[0][axis];
        for (const auto &s : first) {
            lowest = std::min(lowest, s[axis]);
            highest = std::max(highest, s[axis]);
        }
        // A gentle turn: it moves, and stays well inside the 250 degree-per-second range.
        EXPECT_GT(highest - lowest, 20);
        EXPECT_LT(std::max(-lowest, +highest), 6000);
    }
}

}  // namespace
