// The gyroscope on a channel's SPI bus, reached through the driver's entry points with the
// frames a host sends: register writes and reads in the modes it takes, and the shifted data a
// master in the wrong mode gets.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>

#include "driver_engine_fixture.h"

namespace {

using ::testing::ElementsAre;

nlohmann::json gyroChannel(int mode, const nlohmann::json &extra = nlohmann::json::object()) {
    nlohmann::json gyro = {{"device", "gyro"}, {"cs", 2}, {"mode", mode}, {"activeLow", true}};
    gyro.update(extra);
    return oneChannel({{"spi", nlohmann::json::array({gyro})}});
}

TEST_F(DriverEngine, GyroRegisterWriteThenReadInModesZeroAndThree) {
    for (int mode : {0, 3}) {
        SCOPED_TRACE(mode);
        build(gyroChannel(mode));
        UbHandle h = engineAt(0);
        const SpiFrames spi{mode, 2};
        EXPECT_THAT(exchange(h, spi, {0x8F, 0x00}), ElementsAre(0xFF, 0xD3));
        // Control 1 and 2 written with auto-increment, read back the same way.
        EXPECT_THAT(exchange(h, spi, {0x60, 0x7F, 0x29}), ElementsAre(0xFF, 0xFF, 0xFF));
        EXPECT_THAT(exchange(h, spi, {0xE0, 0x00, 0x00}), ElementsAre(0xFF, 0x7F, 0x29));
    }
}

// The gyro samples on the rising edge; a master in mode 1 changes data out on that same edge, so
// the gyro takes each of the master's bits one clock late, the first being the level data out
// had before the frame. The gyro's own bits change on the falling edge, where the master samples
// just before the change, so its answers arrive intact.
TEST_F(DriverEngine, MasterInModeOneGetsShiftedData) {
    build(gyroChannel(0));
    UbHandle h = engineAt(0);
    // 0x8F arrives as 0x47 (data out was low before): a write, answered with the released 0xFF.
    EXPECT_THAT(exchange(h, SpiFrames{1, 2}, {0x8F, 0x00}), ElementsAre(0xFF, 0xFF));
    // 0x1F after a high data out arrives as 0x8F, the identity read.
    EXPECT_THAT(exchange(h, SpiFrames{1, 2, true}, {0x1F, 0x00}), ElementsAre(0xFF, 0xD3));
    // Mode 0 on the same gyro afterwards reads its identity as sent.
    EXPECT_THAT(exchange(h, SpiFrames{0, 2}, {0x8F, 0x00}), ElementsAre(0xFF, 0xD3));
}

// Through the chip, whose bytes reach the gyro whole: above 10 MHz each answer comes a bit late,
// below it intact, and writes take at any rate.
TEST_F(DriverEngine, GyroAnswersABitLateAboveItsClockLimit) {
    build(gyroChannel(0));
    UbHandle h = engineAt(0);
    const SpiFrames spi{0, 2};
    auto at = [&](uint8_t divisor) { write(h, {0x8A, 0x86, divisor, 0x00}); };  // 30 MHz / (n + 1)
    at(0);
    EXPECT_THAT(exchange(h, spi, {0x8F, 0x00}), ElementsAre(0xFF, 0xE9));
    EXPECT_THAT(exchange(h, spi, {0x60, 0x7F, 0x29}), ElementsAre(0xFF, 0xFF, 0xFF));
    EXPECT_THAT(exchange(h, spi, {0xE0, 0x00, 0x00}), ElementsAre(0xFF, 0xBF, 0x94));
    at(1);
    EXPECT_THAT(exchange(h, spi, {0x8F, 0x00}), ElementsAre(0xFF, 0xE9));
    at(2);
    EXPECT_THAT(exchange(h, spi, {0x8F, 0x00}), ElementsAre(0xFF, 0xD3));
    EXPECT_THAT(exchange(h, spi, {0xE0, 0x00, 0x00}), ElementsAre(0xFF, 0x7F, 0x29));
}

TEST_F(DriverEngine, GyroOnAnotherLineOrPolarityIsNotSelected) {
    build(gyroChannel(0, {{"activeLow", false}}));
    UbHandle h = engineAt(0);
    EXPECT_THAT(exchange(h, SpiFrames{0, 2}, {0x8F, 0x00}), ElementsAre(0xFF, 0xFF));
    build(gyroChannel(0));
    h = engineAt(0);
    EXPECT_THAT(exchange(h, SpiFrames{0, 1}, {0x8F, 0x00}), ElementsAre(0xFF, 0xFF));
}

int16_t axis(const Bytes &answer, int i) {
    return static_cast<int16_t>(answer[1 + 2 * i] | (answer[2 + 2 * i] << 8));
}

// The console's configuration frame and sample request against constant rates.
TEST_F(DriverEngine, GyroSampleFollowsTheConfiguredRates) {
    build(gyroChannel(0, {{"rate", {100.0, -50.0, 0.0}}}));
    UbHandle h = engineAt(0);
    const SpiFrames spi{0, 2};
    exchange(h, spi, {0x60, 0x7F, 0x29, 0x08, 0x00, 0x00});
    const Bytes answer = exchange(h, spi, {0xE8, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(answer.size(), 7u);
    EXPECT_GT(axis(answer, 0), 0);
    EXPECT_NEAR(axis(answer, 1), -axis(answer, 0) / 2, 1);
    EXPECT_EQ(axis(answer, 2), 0);
}

TEST_F(DriverEngine, DefaultConfigurationHasAGyroOnTheFirstEngineChannel) {
    SimConfig config = defaultConfig();
    config.timing = Timing::Instant;
    sim = std::make_unique<Simulator>(std::move(config));
    UbHandle h = engineAt(1);
    EXPECT_THAT(exchange(h, SpiFrames{0, 0}, {0x8F, 0x00}), ElementsAre(0xFF, 0xD3));
}

// With real timing the gyro takes its start-up time after power-on, with no data meanwhile; with
// instant timing, where the host never waits, it is over at once.
TEST_F(DriverEngine, GyroStartsUpOnlyWithRealTiming) {
    for (const char *timing : {"real", "instant"}) {
        SCOPED_TRACE(timing);
        nlohmann::json config =
            gyroChannel(0, {{"rate", {100.0, 0.0, 0.0}}, {"startupUs", 1000000}});
        config["timing"] = timing;
        build(config);
        UbHandle h = engineAt(0);
        const SpiFrames spi{0, 2};
        exchange(h, spi, {0x20, 0x0F});  // 100 Hz, powered, all axes
        const bool real = std::string(timing) == "real";
        EXPECT_THAT(exchange(h, spi, {0xA7, 0x00}), ElementsAre(0xFF, real ? 0x00 : 0x0F));
        const Bytes sample = exchange(h, spi, {0xE8, 0, 0, 0, 0, 0, 0});
        ASSERT_EQ(sample.size(), 7u);
        EXPECT_EQ(axis(sample, 0), real ? 0 : 11429);
    }
}

// With real timing the bus's time runs on while the host is idle, so the gyro has new samples
// between transfers as on the bench; with instant timing only the bus's own time counts.
TEST_F(DriverEngine, GyroSamplesFollowIdleTimeOnlyWithRealTiming) {
    for (const char *timing : {"real", "instant"}) {
        SCOPED_TRACE(timing);
        nlohmann::json config = gyroChannel(0);
        config["timing"] = timing;
        build(config);
        UbHandle h = engineAt(0);
        const SpiFrames spi{0, 2};
        const auto started = std::chrono::steady_clock::now();
        exchange(h, spi, {0x20, 0x0F});  // 100 Hz, powered, all axes
        exchange(h, spi, {0xE8, 0, 0, 0, 0, 0, 0});
        const Bytes fresh = exchange(h, spi, {0xA7, 0x00});
        // A host held up for a sample period (a busy machine) rightly finds a new sample.
        if (std::string(timing) == "instant" ||
            std::chrono::steady_clock::now() - started < std::chrono::milliseconds(10)) {
            EXPECT_THAT(fresh, ElementsAre(0xFF, 0x00));
        }
        // Two sample periods of the host's time: new data on every axis (overrun too, since
        // one sample went unread).
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const Bytes status = exchange(h, spi, {0xA7, 0x00});
        ASSERT_EQ(status.size(), 2u);
        EXPECT_EQ(status[1] & 0x0F, std::string(timing) == "real" ? 0x0F : 0x00);
    }
}

}  // namespace
