// Full duplex through the driver against the echo device in every SPI mode, and a long transfer
// that must arrive whole and in order.
#include <gmock/gmock.h>

#include "driver_engine_fixture.h"

namespace {

using ::testing::ElementsAre;

nlohmann::json echoChannel(int mode) {
    return oneChannel(
        {{"spi", nlohmann::json::array(
                     {{{"device", "echo"}, {"cs", 4}, {"mode", mode}, {"firstAnswer", "0x5C"}}})}});
}

TEST_F(DriverEngine, EchoFullDuplexInEveryMode) {
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        build(echoChannel(mode));
        UbHandle h = engineAt(0);
        EXPECT_THAT(exchange(h, SpiFrames{mode, 4}, {0x01, 0x80, 0xA5, 0xFF, 0x00}),
                    ElementsAre(0x5C, 0x01, 0x80, 0xA5, 0xFF));
    }
}

// In real timing the answers leave the chip as its buffer fills, while the bus still clocks, and
// the read waits for the last of them.
TEST_F(DriverEngine, TwoHundredThousandBytesArriveWhole) {
    constexpr size_t kTotal = 200000;
    Bytes data(kTotal);
    for (size_t i = 0; i < kTotal; ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    for (const char *timing : {"instant", "real"}) {
        SCOPED_TRACE(timing);
        nlohmann::json config = echoChannel(0);
        config["timing"] = timing;
        build(config);
        UbHandle h = engineAt(0, 5000);
        const SpiFrames spi{0, 4};
        write(h, Bytes{0x8A, 0x86, 0x00, 0x00} + spi.release() + spi.assert_());  // 30 MHz
        for (size_t at = 0; at < kTotal; at += 65536) {
            const size_t n = std::min<size_t>(65536, kTotal - at);
            write(h, spi.duplex(Bytes(data.begin() + at, data.begin() + at + n)));
        }
        write(h, spi.release() + Bytes{0x87});
        const Bytes got = read(h, kTotal);
        ASSERT_EQ(got.size(), kTotal);
        EXPECT_EQ(queued(h), 0u);
        // The echo answers each byte with the one before it, across command boundaries.
        EXPECT_EQ(got[0], 0x5C);
        EXPECT_TRUE(std::equal(got.begin() + 1, got.end(), data.begin()))
            << "corrupted or reordered";
    }
}

TEST_F(DriverEngine, PatternDeviceAnswersItsBytesFromTheStartOfEachSelection) {
    build(oneChannel({{"spi", nlohmann::json::array({{{"device", "pattern"},
                                                      {"cs", 0},
                                                      {"bytes", {1, "0x02", 3}},
                                                      {"fill", "0xEE"}}})}}));
    UbHandle h = engineAt(0);
    EXPECT_THAT(exchange(h, SpiFrames{0, 0}, {0, 0, 0, 0}), ElementsAre(1, 2, 3, 0xEE));
    EXPECT_THAT(exchange(h, SpiFrames{0, 0}, {0, 0}), ElementsAre(1, 2));
}

}  // namespace
