// The gyro's register interface: write and read back in the modes it supports, shifted data in
// the others, identity, address auto-increment, the outputs while powered down or starting up,
// and when new data comes at each part's output data rates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus/spi_bus.h"
#include "bus_driver.h"
#include "devices/gyro.h"

namespace {

// The default start-up time, from power-on to sample 0.
const SimTime kStartup = SimTime{GyroOptions{}.startupUs} * 1000;

// The gyro on chip select 0, active low, read through a master in `masterMode`.
struct GyroBench {
    explicit GyroBench(int masterMode, GyroOptions options = {}, SimTime halfPeriod = 500)
        : gyro(bus.emplace<GyroDevice>(options)), driver(bus, masterMode, halfPeriod) {}

    // The status register as the gyro reads it at time t (its fetch after the address byte's
    // last sampling edge, 8.5 clock periods into the frame); the frame lasts 18 periods.
    uint8_t statusAt(SimTime t) {
        EXPECT_GE(t, driver.now() + 8500) << "too late for a status read at " << t;
        driver.wait(t - 8500 - driver.now());
        return read(0xA7, 1)[0];
    }
    // Writes control 1; returns the time the gyro takes it: the data byte's last sampling edge.
    SimTime control1(uint8_t value) {
        const SimTime taken = driver.now() + 16500;
        write({0x20, value});
        return taken;
    }
    // Powers on with control 1 and waits out the start-up; returns the time of sample 0.
    SimTime powerOn(uint8_t value) {
        const SimTime first = control1(value) + kStartup;
        driver.wait(first - driver.now());
        return first;
    }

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

// The configuration the console writes: 200 Hz, powered, x, y and z on.
const std::vector<uint8_t> kConsoleConfig{0x60, 0x7F, 0x29, 0x08, 0x00, 0x00};

class GyroModeTest : public ::testing::TestWithParam<int> {};

TEST_P(GyroModeTest, ReadsBackWhatWasWritten) {
    GyroBench bench(GetParam());
    EXPECT_EQ(bench.read(0xE0, 5), (std::vector<uint8_t>{0x07, 0x00, 0x00, 0x00, 0x00}));
    bench.write(kConsoleConfig);
    EXPECT_EQ(bench.read(0xE0, 5), (std::vector<uint8_t>{0x7F, 0x29, 0x08, 0x00, 0x00}));
    EXPECT_EQ(bench.read(0x8F, 1), std::vector<uint8_t>{0xD3});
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

// Up to 10 MHz the answers are intact; faster, every bit comes one bit late: each byte shifted
// right, the previous answer's last bit on top (the released 0xFF's before the first). Writes
// take at any rate.
TEST(GyroModeTest, AboveTenMegahertzAnswersABitLate) {
    struct Case {
        SimTime halfPeriod;
        std::vector<uint8_t> identity;
        std::vector<uint8_t> controls;  // 1 and 2, as written below
    };
    const Case cases[] = {
        {50, {0xD3}, {0x7F, 0x29}},  // 10 MHz, the limit
        {49, {0xE9}, {0xBF, 0x94}},  // 10.2 MHz
        {17, {0xE9}, {0xBF, 0x94}},  // 29.4 MHz
    };
    for (int mode : {0, 3}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", half period " << c.halfPeriod);
            GyroBench bench(mode, {}, c.halfPeriod);
            EXPECT_EQ(bench.read(0x8F, 1), c.identity);
            bench.write({0x60, 0x7F, 0x29});
            EXPECT_EQ(bench.read(0xE0, 2), c.controls);
            EXPECT_EQ(bench.gyro.mechanics().byteSpan, SimTime{14} * c.halfPeriod);
        }
    }
}

TEST(GyroRegistersTest, AutoIncrementStepsAndWraps) {
    GyroBench bench(0);
    bench.write({0x61, 0x11, 0x22});  // controls 2 and 3
    // Without auto-increment every byte comes from the one register.
    EXPECT_EQ(bench.read(0xA1, 3), (std::vector<uint8_t>{0x11, 0x11, 0x11}));
    EXPECT_EQ(bench.read(0xE1, 2), (std::vector<uint8_t>{0x11, 0x22}));
    // From 0x3F the address wraps to 0x00; unknown registers read 0. Sixteen bytes past the
    // top come to the identity.
    EXPECT_EQ(bench.read(0xFE, 3), (std::vector<uint8_t>{0x00, 0x00, 0x00}));
    std::vector<uint8_t> wrapped(16, 0x00);
    wrapped.push_back(0xD3);
    EXPECT_EQ(bench.read(0xFF, 17), wrapped);
    // Writes to read-only and unknown registers change nothing.
    bench.write({0x4F, 0x00});
    bench.write({0x70, 0x55});
    bench.write({0x26, 0x55});
    EXPECT_EQ(bench.read(0x8F, 1), std::vector<uint8_t>{0xD3});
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
    bench.powerOn(0x0A);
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
    bench.powerOn(0x0F);                                         // 100 Hz: a sample every 10 ms
    EXPECT_EQ(bench.read(0xA7, 1), std::vector<uint8_t>{0x0F});  // sample 0, unread
    bench.read(0xE8, 6);
    EXPECT_EQ(bench.read(0xA7, 1), std::vector<uint8_t>{0x00});
    bench.driver.wait(11000000);
    bench.read(0xE8, 2);  // x alone
    EXPECT_EQ(bench.read(0xA7, 1), std::vector<uint8_t>{0x0E});
    bench.driver.wait(11000000);  // y and z miss a sample
    EXPECT_EQ(bench.read(0xA7, 1), std::vector<uint8_t>{0xEF});
    bench.read(0xEA, 4);  // y and z: x alone has new data
    EXPECT_EQ(bench.read(0xA7, 1), std::vector<uint8_t>{0x09});
}

struct PartRate {
    uint8_t identity;
    uint8_t code;  // control 1's bits 7-6
    uint32_t hz;
};

class GyroDataRateTest : public ::testing::TestWithParam<PartRate> {};

// New data shows in the status register one period after the last sample, not before.
TEST_P(GyroDataRateTest, NewDataComesOnePeriodAfterTheLast) {
    const PartRate &c = GetParam();
    GyroOptions options;
    options.identity = c.identity;
    options.rate = std::array<double, 3>{1.0, 2.0, 3.0};
    GyroBench bench(0, options);
    EXPECT_EQ(bench.read(0x8F, 1), std::vector<uint8_t>{c.identity});
    const SimTime on = bench.powerOn(static_cast<uint8_t>(c.code << 6 | 0x0F));
    const SimTime period = 1000000000 / c.hz;
    for (SimTime n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        bench.read(0xE8, 6);
        EXPECT_EQ(bench.statusAt(on + n * period - 10000), 0x00);
        EXPECT_EQ(bench.statusAt(on + n * period + 10000), 0x0F);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPartAndCode, GyroDataRateTest,
                         ::testing::Values(PartRate{0xD3, 0, 100}, PartRate{0xD3, 1, 200},
                                           PartRate{0xD3, 2, 400}, PartRate{0xD3, 3, 800},
                                           PartRate{0xD4, 0, 95}, PartRate{0xD4, 1, 190},
                                           PartRate{0xD4, 2, 380}, PartRate{0xD4, 3, 760},
                                           PartRate{0xD7, 0, 100}, PartRate{0xD7, 3, 800}),
                         [](const ::testing::TestParamInfo<PartRate> &param) {
                             char name[16];
                             std::snprintf(name, sizeof name, "%02X_%uHz", param.param.identity,
                                           param.param.hz);
                             return std::string(name);
                         });

// A new rate while powered starts the samples again from the change: sample 0 at once, then one
// new period after it.
TEST(GyroRegistersTest, ARateChangeWhilePoweredRestartsTheSamples) {
    GyroOptions options;
    options.rate = std::array<double, 3>{1.0, 2.0, 3.0};
    GyroBench bench(0, options);
    bench.powerOn(0x0F);  // 100 Hz
    bench.read(0xE8, 6);
    bench.driver.wait(3000000);
    const SimTime changed = bench.control1(0xCF);  // 800 Hz
    EXPECT_EQ(bench.read(0xA7, 1), std::vector<uint8_t>{0x0F});
    bench.read(0xE8, 6);
    EXPECT_EQ(bench.statusAt(changed + 1250000 - 10000), 0x00);
    EXPECT_EQ(bench.statusAt(changed + 1250000 + 10000), 0x0F);
}

// From power-on the part takes its start-up time: the outputs read 0 and the status shows no
// data until sample 0 at its end, whatever the rate is set to meanwhile; powering down and up
// again starts it anew. The registers answer throughout.
TEST(GyroRegistersTest, OutputsAreValidOnlyAfterTheStartUp) {
    GyroOptions options;
    options.rate = std::array<double, 3>{100.0, -100.0, 50.0};
    GyroBench bench(0, options);
    const std::vector<uint8_t> nothing(7, 0x00);  // status and outputs
    auto startsUp = [&](SimTime on) {
        EXPECT_EQ(bench.read(0xE7, 7), nothing);
        EXPECT_EQ(bench.read(0xA0, 1)[0] & 0x08, 0x08);  // control 1 reads as written
        EXPECT_EQ(bench.statusAt(on + kStartup - 10000), 0x00);
        EXPECT_EQ(bench.statusAt(on + kStartup + 10000), 0x0F);
        const std::vector<uint8_t> first = bench.read(0xE8, 6);
        EXPECT_EQ(first, (std::vector<uint8_t>{0xA5, 0x2C, 0x5B, 0xD3, 0x52, 0x16}));
    };
    startsUp(bench.control1(0x0F));
    // Powered down, then on again at another rate: the start-up comes again.
    bench.control1(0x07);
    startsUp(bench.control1(0x4F));
    // A change of rate during the start-up leaves its end where it was.
    bench.control1(0x07);
    const SimTime on = bench.control1(0x0F);
    bench.driver.wait(kStartup / 2);
    bench.control1(0xCF);
    EXPECT_EQ(bench.statusAt(on + kStartup - 10000), 0x00);
    EXPECT_EQ(bench.statusAt(on + kStartup + 10000), 0x0F);
}

// A reopened channel counts its time from zero again; the gyro on it stays powered and its
// samples go on coming.
TEST(GyroRegistersTest, SamplesGoOnWhenTheChannelIsReopened) {
    GyroBench bench(0);
    bench.powerOn(0x0F);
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
    GyroOptions unknown;
    unknown.identity = 0xD5;
    EXPECT_THROW(GyroDevice{unknown}, std::invalid_argument);
}

}  // namespace
