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

Bytes countingData(size_t n) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    return data;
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

// An echo device in mode 0 on chip-select line 4, selected, with the clock at 30 MHz.
class LongEcho : public DriverEngine {
  protected:
    const SpiFrames spi{0, 4};

    UbHandle selectedEchoAt30MHz(const char *timing) {
        nlohmann::json config = echoChannel(0);
        config["timing"] = timing;
        build(config);
        const UbHandle h = engineAt(0, 5000);
        write(h, Bytes{0x8A, 0x86, 0x00, 0x00} + spi.release() + spi.assert_());
        return h;
    }
};

// In real timing the answers leave the chip in packets while the bus still clocks, and the read
// waits for the last of them.
TEST_F(LongEcho, TwoHundredThousandBytesArriveWhole) {
    constexpr size_t kTotal = 200000;
    const Bytes data = countingData(kTotal);
    for (const char *timing : {"instant", "real"}) {
        SCOPED_TRACE(timing);
        const UbHandle h = selectedEchoAt30MHz(timing);
        // Each piece's answers fit the driver's buffer, so each write completes before its read.
        Bytes got;
        for (size_t at = 0; at < kTotal; at += 65536) {
            const size_t n = std::min<size_t>(65536, kTotal - at);
            write(h, spi.duplex(Bytes(data.begin() + at, data.begin() + at + n)) + Bytes{0x87});
            const Bytes piece = read(h, n);
            ASSERT_EQ(piece.size(), n);
            got.insert(got.end(), piece.begin(), piece.end());
        }
        write(h, spi.release());
        EXPECT_EQ(queued(h), 0u);
        // The echo answers each byte with the one before it, across command boundaries.
        EXPECT_EQ(got[0], 0x5C);
        EXPECT_TRUE(std::equal(got.begin() + 1, got.end(), data.begin()))
            << "corrupted or reordered";
    }
}

// A host that writes without reading fills the driver's buffer and then the chip's: the engine
// stalls, the command buffer fills and the write takes no more (instant timing at once, real
// timing at its timeout), with nothing lost. Once the host reads, the rest goes on.
TEST_F(LongEcho, AHostThatDoesNotReadStallsTheChipWithoutLosingBytes) {
    constexpr size_t kTotal = 200000;
    const Bytes data = countingData(kTotal);
    for (const char *timing : {"instant", "real"}) {
        SCOPED_TRACE(timing);
        const UbHandle h = selectedEchoAt30MHz(timing);
        ASSERT_EQ(sim->setTimeouts(h, 5000, 100), UB_OK);
        Bytes stream;
        for (size_t at = 0; at < kTotal; at += 65536) {
            const size_t n = std::min<size_t>(65536, kTotal - at);
            stream = stream + spi.duplex(Bytes(data.begin() + at, data.begin() + at + n));
        }
        stream = stream + spi.release() + Bytes{0x87};
        // Answers fill the driver's 64 KiB and the chip's 4 KiB; then the 4 KiB command buffer.
        uint32_t sent = 0;
        ASSERT_EQ(sim->write(h, stream.data(), static_cast<uint32_t>(stream.size()), &sent), UB_OK);
        EXPECT_GE(sent, 65536u + 4096u + 4096u);
        EXPECT_LE(sent, 65536u + 4096u + 4096u + 16u);
        EXPECT_EQ(queued(h), 65536u);
        Bytes got;
        size_t offered = sent;
        while (got.size() < kTotal) {
            const Bytes piece = read(h, std::min<size_t>(kTotal - got.size(), 65536));
            ASSERT_FALSE(piece.empty()) << "stuck at " << got.size();
            got.insert(got.end(), piece.begin(), piece.end());
            if (offered < stream.size()) {
                uint32_t more = 0;
                ASSERT_EQ(sim->write(h, stream.data() + offered,
                                     static_cast<uint32_t>(stream.size() - offered), &more),
                          UB_OK);
                offered += more;
            }
        }
        EXPECT_EQ(offered, stream.size());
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
