// The gyro's register interface: write and read back in the modes it supports, shifted data in
// the others, identity, address auto-increment, and the outputs while powered down.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "bus/spi_bus.h"
#include "bus_driver.h"
#include "devices/gyro.h"

namespace {

// The gyro on chip select 0, active low, read through a master in `masterMode`.
struct GyroBench {
    explicit GyroBench(int masterMode, GyroOptions options = {})
        : gyro(bus.emplace<GyroDevice>(options)), driver(bus, masterMode) {}

    std::vector<uint8_t> read(uint8_t address, size_t count) {
        std::vector<uint8_t> out(count + 1, 0x00);
        out[0] = address;
        std::vector<uint8_t> in = driver.frame(0, out);
        return std::vector<uint8_t>(in.begin() + 1, in.end());
    }
    void write(std::vector<uint8_t> frame) { driver.frame(0, frame); }

    SpiBus bus;
    GyroDevice &gyro;
    BusDriver driver;
};

// The configuration the console writes: 190 Hz, powered, x, y and z on.
const std::vector<uint8_t> kConsoleConfig{0x60, 0x7F, 0x29, 0x08, 0x00, 0x00};

class GyroModeTest : public ::testing::TestWithParam<int> {};

TEST_P(GyroModeTest, ReadsBackWhatWasWritten) {
    GyroBench bench(GetParam());
    EXPECT_EQ(bench.read(0xE0, 5), (std::vector<uint8_t>{0x07, 0x00, 0x00, 0x00, 0x00}));
    bench.write(kConsoleConfig);
    EXPECT_EQ(bench.read(0xE0, 5), (std::vector<uint8_t>{0x7F, 0x29, 0x08, 0x00, 0x00}));
    EXPECT_EQ(bench.read(0x8F, 1), std::vector<uint8_t>{GyroDevice::kIdentity});
}

INSTANTIATE_TEST_SUITE_P(SupportedModes, GyroModeTest, ::testing::Values(0, 3),
                         [](const ::testing::TestParamInfo<int> &param) {
                             return "Mode" + std::to_string(param.param);
                         });

TEST(GyroModeTest, OtherModesGetShiftedData) {
    // Mode 2: the gyro takes the address whole but its answer reaches the master a bit late,
    // behind the last bit of the 0xFF it answered the address with.
    GyroBench late(2);
    EXPECT_EQ(late.read(0x8F, 1), std::vector<uint8_t>{0xE9});
    // Mode 1: the gyro samples each bit as the master changes it and takes the address a bit
    // late: 0x8F arrives as 0x47, a write to a reserved register, answered with 0xFF.
    GyroOptions options;
    options.rate = std::array<double, 3>{100.0, 100.0, 100.0};
    GyroBench early(1, options);
    EXPECT_EQ(early.read(0x8F, 1), std::vector<uint8_t>{0xFF});
    // Nor does power-on reach control 1.
    early.write({0x20, 0x0F});
    EXPECT_EQ(early.gyro.reading(0, early.driver.now()), 0);
}

TEST(GyroRegistersTest, AutoIncrementStepsAndWraps) {
    GyroBench bench(0);
    bench.write({0x61, 0x11, 0x22});  // controls 2 and 3
    // Without auto-increment every byte comes from the one register.
    EXPECT_EQ(bench.read(0xA1, 3), (std::vector<uint8_t>{0x11, 0x11, 0x11}));
    EXPECT_EQ(bench.read(0xE1, 2), (std::vector<uint8_t>{0x11, 0x22}));
    // From 0x3F the address wraps to 0x00; unknown registers read 0.
    EXPECT_EQ(bench.read(0xFE, 3), (std::vector<uint8_t>{0x00, 0x00, 0x00}));
    // Writes to read-only and unknown registers change nothing.
    bench.write({0x4F, 0x00});
    bench.write({0x70, 0x55});
    bench.write({0x26, 0x55});
    EXPECT_EQ(bench.read(0x8F, 1), std::vector<uint8_t>{GyroDevice::kIdentity});
    EXPECT_EQ(bench.read(0xB0, 1), std::vector<uint8_t>{0x00});
    EXPECT_EQ(bench.read(0xA6, 1), std::vector<uint8_t>{25});  // the temperature byte
    // Without auto-increment a write's bytes all land in the one register: the last stays.
    bench.write({0x24, 0x01, 0x02});
    EXPECT_EQ(bench.read(0xA4, 1), std::vector<uint8_t>{0x02});
}

TEST(GyroRegistersTest, PoweredDownOrDisabledAxesReadZero) {
    GyroOptions options;
    options.rate = std::array<double, 3>{100.0, -100.0, 50.0};
    GyroBench bench(0, options);
    // Reset: axes enabled but powered down.
    EXPECT_EQ(bench.read(0xE7, 7), std::vector<uint8_t>(7, 0x00));
    // Powered with only y on.
    bench.write({0x20, 0x0A});
    std::vector<uint8_t> out = bench.read(0xE8, 6);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_NE(out[2] | out[3], 0x00);
    EXPECT_EQ(out[4], 0x00);
    EXPECT_EQ(out[5], 0x00);
}

TEST(GyroRegistersTest, StatusFlagsFollowTheDataRate) {
    GyroOptions options;
    options.rate = std::array<double, 3>{1.0, 2.0, 3.0};
    GyroBench bench(0, options);
    bench.write({0x20, 0x0F});                                   // 95 Hz: a sample every 10.53 ms
    EXPECT_EQ(bench.read(0xA7, 1), std::vector<uint8_t>{0x0F});  // sample 0, unread
    bench.read(0xE8, 6);
    EXPECT_EQ(bench.read(0xA7, 1), std::vector<uint8_t>{0x00});
    bench.driver.wait(11000000);
    bench.read(0xE8, 2);  // x alone
    EXPECT_EQ(bench.read(0xA7, 1), std::vector<uint8_t>{0x0E});
    bench.driver.wait(11000000);  // y and z miss a sample
    EXPECT_EQ(bench.read(0xA7, 1), std::vector<uint8_t>{0xEF});
}

// A reopened channel counts its time from zero again; the gyro on it stays powered and its
// samples go on coming.
TEST(GyroRegistersTest, SamplesGoOnWhenTheChannelIsReopened) {
    GyroBench bench(0);
    bench.write({0x20, 0x0F});
    bench.driver.wait(50000000);
    bench.read(0xE8, 6);
    BusDriver reopened(bench.bus, 0);
    EXPECT_EQ(reopened.frame(0, {0xA7, 0x00})[1], 0x00);
    reopened.wait(11000000);
    EXPECT_EQ(reopened.frame(0, {0xA7, 0x00})[1], 0x0F);
}

TEST(GyroRegistersTest, RejectsOptionsItCannotHonour) {
    auto make = [](int mode, int csLine, double rate) {
        GyroOptions options;
        options.spi = {mode, csLine, true};
        options.rate = std::array<double, 3>{0.0, rate, 0.0};
        return GyroDevice(options).options().mode;
    };
    EXPECT_EQ(make(3, 4, 1.0), 3);
    EXPECT_THROW(make(1, 0, 1.0), std::invalid_argument);
    EXPECT_THROW(make(2, 0, 1.0), std::invalid_argument);
    EXPECT_THROW(make(4, 0, 1.0), std::invalid_argument);
    EXPECT_THROW(make(0, 5, 1.0), std::invalid_argument);
    EXPECT_THROW(make(0, -1, 1.0), std::invalid_argument);
    EXPECT_THROW(make(0, 0, std::nan("")), std::invalid_argument);
    EXPECT_THROW(make(0, 0, HUGE_VAL), std::invalid_argument);
}

}  // namespace
