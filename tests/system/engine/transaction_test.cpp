// Transactions through the simulated bridge: what the devices on the bus answer shows that every
// segment went out in the channel's mode, on its chip-select line, in order; the trace shows
// the driver calls a transaction costs; the driver's faults show the failure paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_system_fixture.h"
#include "scratch_folder.h"
#include "spibridge.h"
#include "state.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<uint32_t> g_msSleeps;
std::vector<uint32_t> g_usSleeps;
void RecordMs(uint32_t ms) {
    g_msSleeps.push_back(ms);
}
void RecordUs(uint32_t us) {
    g_usSleeps.push_back(us);
}

// Echo devices in `mode` on all five chip-select lines; each answers the first byte of its
// selection with 0x10 + its line, so the answer names the line that was selected.
nlohmann::json EchoChannel(const char *serial, uint32_t locationId, int mode) {
    nlohmann::json spi = nlohmann::json::array();
    for (int line = 0; line < 5; ++line) {
        spi.push_back(
            {{"device", "echo"}, {"cs", line}, {"mode", mode}, {"firstAnswer", 0x10 + line}});
    }
    return {{"type", 6},
            {"locationId", locationId},
            {"serialNumber", serial},
            {"flags", 2},
            {"spi", spi}};
}

// Each test writes its configuration and trace into a folder of its own in the test process's
// scratch folder, loads the driver with them, and removes the folder at the end.
class TransactionThroughDriver : public ::testing::Test {
  protected:
    TransactionThroughDriver() {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = scratchPath(std::string("transaction_") + info->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    ~TransactionThroughDriver() override {
        Cleanup_libSpiBridge();
        Library_SetSleepHook(nullptr);
        Library_SetSleepMicrosecondsHook(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    void load(const nlohmann::json &config) {
        Cleanup_libSpiBridge();
        const std::filesystem::path file = folder_ / "config.json";
        std::ofstream(file) << config.dump();
        setEnvironment("USBBRIDGE_SIM_CONFIG", file.string());
        setEnvironment("USBBRIDGE_SIM_TRACE", trace().string());
        char message[256];
        ASSERT_EQ(Infra_LoadDriver(message, sizeof message), 0u) << message;
    }

    // Opens and initialises channel `index`, every chip-select line an output released high
    // (unless pinWord says otherwise).
    DeviceHandle open(uint32_t index, uint32_t options, uint32_t clockHz = 1000000,
                      uint32_t pinWord = 0xF8FBF8FB) {
        DeviceHandle h = nullptr;
        EXPECT_EQ(SPI_OpenChannel(index, &h), 0u);
        SpiChannelConfig config{};
        config.clockHz = clockHz;
        config.latencyMs = 16;
        config.options = options;
        config.pinWord = pinWord;
        EXPECT_EQ(SPI_InitChannel(h, &config), 0u);
        // Initialisation's own waits are real; from here on every wait is recorded instead.
        g_msSleeps.clear();
        g_usSleeps.clear();
        Library_SetSleepHook(RecordMs);
        Library_SetSleepMicrosecondsHook(RecordUs);
        return h;
    }

    std::filesystem::path trace() const { return folder_ / "trace.txt"; }

    // The trace's data calls from line `from` on, as "W <hex>" and "R <hex>".
    std::vector<std::string> dataCalls(size_t from = 0) const {
        std::ifstream in(trace());
        std::vector<std::string> calls;
        size_t n = 0;
        for (std::string line; std::getline(in, line); ++n) {
            const bool write = line.rfind("UB_Write ", 0) == 0;
            if (n < from || (!write && line.rfind("UB_Read ", 0) != 0)) {
                continue;
            }
            const size_t at = line.find("data=");
            std::string data = at == std::string::npos ? "" : line.substr(at + 5);
            data = data.substr(0, data.find(' '));
            calls.push_back((write ? "W " : "R ") + data);
        }
        return calls;
    }
    size_t traceLength() const {
        std::ifstream in(trace());
        size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            ++n;
        }
        return n;
    }

  private:
    std::filesystem::path folder_;
};

TEST_F(TransactionThroughDriver, EveryModeOnEveryLineInOneWriteAndOneRead) {
    load({{"timing", "instant"},
          {"devices",
           {EchoChannel("TX6M0", 0x21, 0),
            EchoChannel("TX6M1", 0x22, 1),
            {{"type", 7},
             {"locationId", 0x1241},
             {"serialNumber", "TX7M2"},
             {"flags", 2},
             {"spi", EchoChannel("x", 0, 2)["spi"]}},
            {{"type", 7},
             {"locationId", 0x1242},
             {"serialNumber", "TX7M3"},
             {"flags", 2},
             {"spi", EchoChannel("x", 0, 3)["spi"]}},
            // The full-speed chip, which has no divide-by-5 and a slower link.
            {{"type", 4},
             {"locationId", 0x41},
             {"serialNumber", "TX4M1"},
             {"flags", 0},
             {"spi", EchoChannel("x", 0, 1)["spi"]}}}}});
    for (uint32_t channel = 0; channel < 5; ++channel) {
        const uint32_t mode = channel == 4 ? 1 : channel;
        DeviceHandle h = open(channel, CFG_CS_ACTIVE_LOW | mode);
        for (uint32_t line = 0; line < 5; ++line) {
            SCOPED_TRACE("channel " + std::to_string(channel) + ", mode " + std::to_string(mode) +
                         ", line " + std::to_string(line));
            ASSERT_EQ(SPI_ChangeCS(h, CFG_CS_ACTIVE_LOW | (line << 2) | mode), 0u);
            const size_t from = traceLength();
            const uint8_t tx[3] = {0xC3, static_cast<uint8_t>(mode), static_cast<uint8_t>(line)};
            uint8_t first[3] = {}, high[4] = {}, low[2] = {};
            const SpiSegment segments[] = {
                {tx, first, 3, XFER_CS_ASSERT, 0},
                {nullptr, high, 4, 0, 0},
                {nullptr, low, 2, XFER_CS_RELEASE | XFER_FILL_ZERO, 0},
            };
            uint32_t done = 99;
            uint8_t asserted = 99;
            ASSERT_EQ(SPI_Transfer(h, segments, 3, &done, &asserted), 0u);
            EXPECT_EQ(done, 3u);
            EXPECT_EQ(asserted, 0u);
            EXPECT_THAT(first, ElementsAre(0x10 + line, tx[0], tx[1]));
            EXPECT_THAT(high, ElementsAre(tx[2], 0xFF, 0xFF, 0xFF));
            EXPECT_THAT(low, ElementsAre(0xFF, 0x00));
            const std::vector<std::string> calls = dataCalls(from);
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[0][0], 'W');
            EXPECT_EQ(calls[1], "R 1" + std::to_string(line) + "c3" + "0" + std::to_string(mode) +
                                    "0" + std::to_string(line) + "ffffffff00");
        }
    }
    EXPECT_TRUE(g_msSleeps.empty());
    EXPECT_TRUE(g_usSleeps.empty());
}

TEST_F(TransactionThroughDriver, StreamOfOneFramedSegmentIsPinsClocksPinsFlush) {
    load({{"timing", "instant"}, {"devices", {EchoChannel("TX6A", 0x21, 0)}}});
    DeviceHandle h = open(0, CFG_CS_ACTIVE_LOW);
    const size_t from = traceLength();
    const uint8_t tx[2] = {0x12, 0x34};
    uint8_t rx[2] = {};
    const SpiSegment framed{tx, rx, 2, XFER_CS_ASSERT | XFER_CS_RELEASE, 0};
    ASSERT_EQ(SPI_Transfer(h, &framed, 1, nullptr, nullptr), 0u);
    // Released high: 0xF8 with line 3 low selects; the clock idles low in mode 0.
    EXPECT_THAT(dataCalls(from), ElementsAre("W 80f0fb3101001234"
                                             "80f8fb"
                                             "87",
                                             "R 1012"));
    // A write-only transaction has no answer to wait for: no flush, no read.
    const SpiSegment written{tx, nullptr, 2, XFER_CS_ASSERT | XFER_CS_RELEASE, 0};
    const size_t next = traceLength();
    ASSERT_EQ(SPI_Transfer(h, &written, 1, nullptr, nullptr), 0u);
    EXPECT_THAT(dataCalls(next), ElementsAre("W 80f0fb1101001234"
                                             "80f8fb"));
}

TEST_F(TransactionThroughDriver, BitsComeInPiecesOfEightAtTheLowEndOfTheirByte) {
    nlohmann::json pattern = {
        {"type", 6},
        {"locationId", 0x21},
        {"serialNumber", "TX6P"},
        {"flags", 2},
        {"spi", {{{"device", "pattern"}, {"cs", 1}, {"bytes", {0xA5, 0x3C, 0x5A}}}}}};
    load({{"timing", "instant"}, {"devices", {pattern}}});
    DeviceHandle h = open(0, CFG_CS_ACTIVE_LOW | (1u << 2));
    const size_t from = traceLength();
    uint8_t rx[2] = {};
    const SpiSegment bits{nullptr, rx, 12, XFER_BITS | XFER_CS_ASSERT | XFER_CS_RELEASE, 0};
    ASSERT_EQ(SPI_Transfer(h, &bits, 1, nullptr, nullptr), 0u);
    EXPECT_THAT(rx, ElementsAre(0xA5, 0x03));  // 0x3C's first four bits: 0011
    EXPECT_THAT(dataCalls(from), ElementsAre("W 80e8fb"
                                             "3307ff"
                                             "3303ff"
                                             "80f8fb"
                                             "87",
                                             "R a503"));
}

TEST_F(TransactionThroughDriver, LongSegmentsAreCutIntoCommandsAndReadsWithoutALostByte) {
    load({{"timing", "instant"}, {"devices", {EchoChannel("TX6L", 0x21, 0)}}});
    DeviceHandle h = open(0, CFG_CS_ACTIVE_LOW, 30000000);
    const size_t size = 150000;
    Bytes tx(size), rx(size);
    for (size_t i = 0; i < size; ++i) {
        tx[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    }
    const size_t from = traceLength();
    const SpiSegment long_{tx.data(), rx.data(), static_cast<uint32_t>(size),
                           XFER_CS_ASSERT | XFER_CS_RELEASE, 0};
    uint32_t done = 0;
    ASSERT_EQ(SPI_Transfer(h, &long_, 1, &done, nullptr), 0u);
    EXPECT_EQ(done, 1u);
    Bytes expected(size);
    expected[0] = 0x10;
    std::copy(tx.begin(), tx.end() - 1, expected.begin() + 1);
    EXPECT_TRUE(rx == expected);
    // Parts of 32 KiB of answers (four, then 18,928 bytes), each written before the answers of
    // the one before it are read, so the chip always has the next part to clock.
    std::string order;
    for (const std::string &call : dataCalls(from)) {
        order += call[0];
    }
    EXPECT_EQ(order, "WWRWRWRWRR");
    size_t writes = 0, reads = 0;

    // Sent only, the same bytes go in three writes and nothing is read until the last segment's
    // byte, which the echo answers with the last byte it took: every byte arrived, in order.
    uint8_t last = 0;
    const SpiSegment sent[] = {{tx.data(), nullptr, static_cast<uint32_t>(size), XFER_CS_ASSERT, 0},
                               {nullptr, &last, 1, XFER_CS_RELEASE, 0}};
    const size_t next = traceLength();
    ASSERT_EQ(SPI_Transfer(h, sent, 2, &done, nullptr), 0u);
    EXPECT_EQ(last, tx[size - 1]);
    writes = reads = 0;
    for (const std::string &call : dataCalls(next)) {
        (call[0] == 'W' ? writes : reads) += 1;
    }
    EXPECT_EQ(writes, 3u);
    EXPECT_EQ(reads, 1u);
}

TEST_F(TransactionThroughDriver, GyroSampleMatchesTheClassicFrameInOneRoundTrip) {
    nlohmann::json gyro = {
        {"type", 6},
        {"locationId", 0x21},
        {"serialNumber", "TX6G"},
        {"flags", 2},
        // Valid samples from power-on: the two readings compared are real.
        {"spi", {{{"device", "gyro"}, {"cs", 0}, {"rate", {10.0, -5.0, 0.5}}, {"startupUs", 0}}}}};
    load({{"timing", "real"}, {"devices", {gyro}}});
    DeviceHandle h = open(0, CFG_CS_ACTIVE_LOW);
    const uint8_t configure[] = {0x60, 0x7F, 0x29, 0x08, 0x00, 0x00};
    const SpiSegment write{configure, nullptr, sizeof configure, XFER_CS_ASSERT | XFER_CS_RELEASE,
                           0};
    ASSERT_EQ(SPI_Transfer(h, &write, 1, nullptr, nullptr), 0u);

    const uint8_t identity = 0x8F;
    uint8_t id = 0;
    const SpiSegment ask[] = {{&identity, nullptr, 1, XFER_CS_ASSERT, 0},
                              {nullptr, &id, 1, XFER_CS_RELEASE | XFER_FILL_ZERO, 0}};
    ASSERT_EQ(SPI_Transfer(h, ask, 2, nullptr, nullptr), 0u);
    EXPECT_EQ(id, 0xD3);

    uint8_t classic[7] = {0xE8}, tx[7] = {0xE8}, rx[7] = {};
    uint32_t moved = 0;
    ASSERT_EQ(SPI_ReadWrite(h, classic, tx, 7, &moved, XFER_CS_ASSERT | XFER_CS_RELEASE), 0u);
    EXPECT_THAT(g_msSleeps, ElementsAre(2u));  // the classic release
    const size_t from = traceLength();
    const SpiSegment sample{tx, rx, 7, XFER_CS_ASSERT | XFER_CS_RELEASE, 0};
    ASSERT_EQ(SPI_Transfer(h, &sample, 1, nullptr, nullptr), 0u);
    EXPECT_THAT(Bytes(rx + 1, rx + 7), ElementsAreArray(classic + 1, 6));
    EXPECT_EQ(dataCalls(from).size(), 2u);
    EXPECT_THAT(g_msSleeps, ElementsAre(2u));
}

TEST_F(TransactionThroughDriver, DelayWaitsForTheBusThenSleepsOnlyThere) {
    load({{"timing", "instant"}, {"devices", {EchoChannel("TX6D", 0x21, 0)}}});
    DeviceHandle h = open(0, CFG_CS_ACTIVE_LOW);
    const uint8_t tx[2] = {0x01, 0x02};
    const SpiSegment segments[] = {{tx, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE, 250},
                                   {tx + 1, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE, 0}};
    const size_t from = traceLength();
    ASSERT_EQ(SPI_Transfer(h, segments, 2, nullptr, nullptr), 0u);
    EXPECT_THAT(g_usSleeps, ElementsAre(250u));
    EXPECT_TRUE(g_msSleeps.empty());
    // The first part ends with a pin sample whose answer proves the bus done before the pause.
    EXPECT_THAT(dataCalls(from), ElementsAre("W 80f0fb11000001"
                                             "80f8fb"
                                             "81"
                                             "87",
                                             ::testing::StartsWith("R "),
                                             "W 80f0fb11000002"
                                             "80f8fb"));
}

// Faults of the driver: the failing call's status comes back, the segments done are counted,
// and chip select ends released unless even the release failed, which the call then says.
TEST_F(TransactionThroughDriver, FailuresReleaseChipSelectOrSaySo) {
    // Init writes three bytes twice (clock divisor, pins); the stream here is 3 + 2 * (3 + 5) +
    // 3 + 1 = 23 bytes long, 20 without the release, and the read 10.
    struct Case {
        const char *name;
        nlohmann::json faults;
        bool releaseAtEnd;
        StatusCode status;
        uint32_t done;
        uint8_t asserted;
    };
    const Case cases[] = {
        {"stream write fails",
         {{{"call", "UB_Write"}, {"nth", 1}, {"size", 23}, {"status", 4}}},
         true,
         4,
         0,
         0},
        {"stream write and release fail",
         {{{"call", "UB_Write"}, {"nth", 1}, {"size", 23}, {"status", 4}},
          {{"call", "UB_Write"}, {"nth", 3}, {"size", 3}, {"status", 10}}},
         true,
         4,
         0,
         1},
        {"read fails after a release",
         {{{"call", "UB_Read"}, {"nth", 1}, {"size", 10}, {"status", 4}}},
         true,
         4,
         0,
         0},
        {"read fails, chip select held",
         {{{"call", "UB_Read"}, {"nth", 1}, {"size", 10}, {"status", 18}}},
         false,
         18,
         0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load({{"timing", "instant"},
              {"devices", {EchoChannel("TX6F", 0x21, 0)}},
              {"faults", c.faults}});
        DeviceHandle h = open(0, CFG_CS_ACTIVE_LOW);
        const uint8_t tx[5] = {1, 2, 3, 4, 5};
        uint8_t a[5], b[5];
        const SpiSegment segments[] = {{tx, a, 5, XFER_CS_ASSERT, 0},
                                       {tx, b, 5, c.releaseAtEnd ? XFER_CS_RELEASE : 0u, 0}};
        uint32_t done = 99;
        uint8_t asserted = 99;
        EXPECT_EQ(SPI_Transfer(h, segments, 2, &done, &asserted), c.status);
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(asserted, c.asserted);
        if (c.asserted == 0) {
            std::string written;
            for (const std::string &call : dataCalls()) {
                written += call[0] == 'W' ? call.substr(2) + " " : "";
            }
            // The last pin command the chip took released the line (a failed write took none).
            const size_t asserting = written.rfind("80f0fb");
            EXPECT_NE(written.rfind("80f8fb"), std::string::npos) << written;
            if (asserting != std::string::npos) {
                EXPECT_GT(written.rfind("80f8fb"), asserting) << written;
            }
        }
        Cleanup_libSpiBridge();
    }
}

// The synchronisation's echoes are the first four answers, so with every fortieth lost the 36th
// of the transaction goes, in its second segment. Every answer after it moved up: no segment of
// the read counts, no buffer gets a byte, and the channel refuses the next transaction.
TEST_F(TransactionThroughDriver, LostAnswerCountsNoSegmentOfTheRead) {
    nlohmann::json lossy = EchoChannel("TX6S", 0x21, 0);
    lossy["engineFaults"] = {{"dropEvery", 40}};
    load({{"timing", "instant"}, {"devices", {lossy}}});
    DeviceHandle h = open(0, CFG_CS_ACTIVE_LOW);
    const Bytes tx(30, 0x5A);
    Bytes a(30, 0xEE), b(30, 0xEE), c(30, 0xEE);
    const SpiSegment segments[] = {{tx.data(), a.data(), 30, XFER_CS_ASSERT, 0},
                                   {tx.data(), b.data(), 30, 0, 0},
                                   {tx.data(), c.data(), 30, XFER_CS_RELEASE, 0}};
    uint32_t done = 99;
    uint8_t asserted = 99;
    EXPECT_EQ(SPI_Transfer(h, segments, 3, &done, &asserted), CHANNEL_OUT_OF_STEP);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(asserted, 0u);
    for (const Bytes *rx : {&a, &b, &c}) {
        EXPECT_THAT(*rx, ::testing::Each(0xEE));
    }

    const size_t from = traceLength();
    EXPECT_EQ(SPI_Transfer(h, segments, 3, &done, &asserted), CHANNEL_OUT_OF_STEP);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(traceLength(), from);
}

TEST_F(TransactionThroughDriver, ArgumentsAndHandlesAreCheckedFirst) {
    load({{"timing", "instant"}, {"devices", {EchoChannel("TX6C", 0x21, 0)}}});
    DeviceHandle h = open(0, CFG_CS_ACTIVE_LOW);
    const SpiSegment one{nullptr, nullptr, 1, 0, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(SPI_Transfer(nullptr, &one, 1, nullptr, nullptr), 6u);
    EXPECT_EQ(SPI_Transfer(h, nullptr, 1, nullptr, nullptr), 6u);
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_THAT(report, ::testing::HasSubstr("SPI_Transfer(): NULL expression encountered"));
    const size_t from = traceLength();
    uint32_t done = 99;
    EXPECT_EQ(SPI_Transfer(h, nullptr, 0, &done, nullptr), 0u);
    EXPECT_EQ(done, 0u);
    DeviceHandle unknown = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x5551));
    EXPECT_EQ(SPI_Transfer(unknown, &one, 1, nullptr, nullptr), 18u);
    EXPECT_TRUE(dataCalls(from).empty());
}

}  // namespace

// Ports on one channel (initialised at 1 MHz in mode 0 on line 0): the stream switches only what
// differs, before the segment and back at the end. Another line in the same mode costs nothing
// (the line is an output already); mode 3 one pin command (the clock idles high; its edges are
// mode 0's) there and back; 10 MHz the divide-by-5 stage off and the divisor (2), there and
// back. Each echo answers with its line first.
TEST_F(TransactionThroughDriver, PortsSwitchOnlyWhatDiffersAndBackAtTheEnd) {
    nlohmann::json echoes = EchoChannel("TXP0", 0x21, 0);
    echoes["spi"][1]["mode"] = 3;
    load({{"timing", "instant"}, {"devices", {echoes}}});
    DeviceHandle h = open(0, CFG_CS_ACTIVE_LOW);
    struct Case {
        SpiPort port;
        std::string stream;
    };
    const Case cases[] = {
        {{CFG_CS_ACTIVE_LOW | (2u << 2), 0},
         "80d8fb"
         "3101001234"
         "80f8fb"
         "87"},
        {{CFG_CS_ACTIVE_LOW | (1u << 2) | 3u, 0},
         "80f9fb"
         "80e9fb"
         "3101001234"
         "80f9fb"
         "80f8fb"
         "87"},
        {{CFG_CS_ACTIVE_LOW, 10000000},
         "8a860200"
         "80f0fb"
         "3101001234"
         "80f8fb"
         "8b860500"
         "87"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stream);
        const uint8_t tx[2] = {0x12, 0x34};
        uint8_t rx[2] = {};
        const SpiPortSegment segment{{tx, rx, 2, XFER_CS_ASSERT | XFER_CS_RELEASE, 0}, 0};
        const size_t from = traceLength();
        uint32_t done = 0;
        uint8_t asserted = 9;
        ASSERT_EQ(SPI_TransferPorts(h, &c.port, 1, &segment, 1, &done, &asserted), 0u);
        EXPECT_EQ(done, 1u);
        EXPECT_EQ(asserted, 0u);
        const std::vector<std::string> calls = dataCalls(from);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0], "W " + c.stream);
        EXPECT_EQ(rx[0], 0x10 + ((c.port.options & CFG_CS_LINE_MASK) >> 2));
    }
    // The channel's own setting stays: a plain transaction's stream is as before.
    const uint8_t tx[2] = {0x12, 0x34};
    const SpiSegment plain{tx, nullptr, 2, XFER_CS_ASSERT | XFER_CS_RELEASE, 0};
    const size_t from = traceLength();
    ASSERT_EQ(SPI_Transfer(h, &plain, 1, nullptr, nullptr), 0u);
    EXPECT_THAT(dataCalls(from), ElementsAre("W 80f0fb1101001234"
                                             "80f8fb"));
}

// A board's devices each in their own setting in one transaction: a gyro in mode 3 that reads
// wrong above 10 MHz, an echo in mode 1 active high, a flash at 30 MHz; each answers right.
TEST_F(TransactionThroughDriver, SegmentsOfSeveralDevicesInOneRoundTrip) {
    nlohmann::json board = {{"type", 6},
                            {"locationId", 0x21},
                            {"serialNumber", "TXPB"},
                            {"flags", 2},
                            {"spi",
                             {{{"device", "flash"}, {"cs", 0}, {"size", 65536}},
                              {{"device", "gyro"}, {"cs", 1}, {"mode", 3}},
                              {{"device", "echo"},
                               {"cs", 2},
                               {"mode", 1},
                               {"activeLow", false},
                               {"firstAnswer", 0x5C}}}}};
    load({{"timing", "instant"}, {"devices", {board}}});
    // Line 2's device is selected high: the line starts low.
    DeviceHandle h = open(0, CFG_CS_ACTIVE_LOW, 1000000, 0xD8FBD8FB);
    const SpiPort ports[] = {
        {CFG_CS_ACTIVE_LOW, 30000000},
        {CFG_CS_ACTIVE_LOW | (1u << 2) | 3u, 10000000},
        {(2u << 2) | 1u, 0},
    };
    const uint8_t readId = 0x9F, gyroId = 0x8F, echo[2] = {0xC1, 0xC2};
    uint8_t flashId[3] = {}, gyro = 0, echoed[2] = {};
    const SpiPortSegment segments[] = {
        {{&readId, nullptr, 1, XFER_CS_ASSERT, 0}, 0},
        {{nullptr, flashId, 3, XFER_CS_RELEASE, 0}, 0},
        {{&gyroId, nullptr, 1, XFER_CS_ASSERT, 0}, 1},
        {{nullptr, &gyro, 1, XFER_CS_RELEASE | XFER_FILL_ZERO, 0}, 1},
        {{echo, echoed, 2, XFER_CS_ASSERT | XFER_CS_RELEASE, 0}, 2},
    };
    const size_t from = traceLength();
    uint32_t done = 0;
    ASSERT_EQ(SPI_TransferPorts(h, ports, 3, segments, 5, &done, nullptr), 0u);
    EXPECT_EQ(done, 5u);
    EXPECT_THAT(flashId, ElementsAre(0xA5, 0x5A, 0x10));
    EXPECT_EQ(gyro, 0xD3);
    EXPECT_THAT(echoed, ElementsAre(0x5C, 0xC1));
    EXPECT_EQ(dataCalls(from).size(), 2u);
}

// What a transaction over ports may not do is refused before anything is sent.
TEST_F(TransactionThroughDriver, PortsRefuseSwitchesUnderAnAssertedChipSelect) {
    load({{"timing", "instant"}, {"devices", {EchoChannel("TXPR", 0x21, 0)}}});
    DeviceHandle h = open(0, CFG_CS_ACTIVE_LOW);
    const SpiPort good[] = {{CFG_CS_ACTIVE_LOW, 0}, {CFG_CS_ACTIVE_LOW | (1u << 2) | 3u, 0}};
    struct Case {
        const char *what;
        SpiPort port;  // replaces port 1
        std::vector<SpiPortSegment> segments;
    };
    const uint8_t tx[1] = {0x55};
    const SpiSegment open{tx, nullptr, 1, XFER_CS_ASSERT, 0};
    const SpiSegment framed{tx, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE, 0};
    const Case cases[] = {
        {"a line above 4", {CFG_CS_ACTIVE_LOW | (5u << 2), 0}, {{framed, 1}}},
        {"an unknown option bit", {CFG_CS_ACTIVE_LOW | CFG_CLOCK_AT_MOST, 0}, {{framed, 1}}},
        {"a clock below the slowest", {CFG_CS_ACTIVE_LOW, 50}, {{framed, 1}}},
        {"no such port", good[1], {{framed, 2}}},
        {"a switch while asserted", good[1], {{open, 0}, {framed, 1}}},
        {"ending asserted on another port", good[1], {{open, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const SpiPort ports[] = {good[0], c.port};
        const size_t from = traceLength();
        EXPECT_EQ(SPI_TransferPorts(h, ports, 2, c.segments.data(),
                                    static_cast<uint32_t>(c.segments.size()), nullptr, nullptr),
                  6u);
        EXPECT_TRUE(dataCalls(from).empty());
    }
    // Ending asserted on a port in the channel's own setting is a frame left open, as
    // SPI_Transfer allows; the next transaction closes it.
    uint8_t asserted = 0;
    const SpiPortSegment left{open, 0};
    ASSERT_EQ(SPI_TransferPorts(h, good, 2, &left, 1, nullptr, &asserted), 0u);
    EXPECT_EQ(asserted, 1u);
    const SpiPortSegment close{{nullptr, nullptr, 0, XFER_CS_RELEASE, 0}, 0};
    ASSERT_EQ(SPI_TransferPorts(h, good, 2, &close, 1, nullptr, &asserted), 0u);
    EXPECT_EQ(asserted, 0u);
}
