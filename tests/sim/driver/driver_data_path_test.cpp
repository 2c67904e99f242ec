// The data path of an open device: where written bytes go in each bit mode, what reaches the
// host, what reset, purge and a bit-mode change drop, and how a read waits in each timing mode.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/simulator.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Bytes = std::vector<uint8_t>;

SimConfig config(Timing timing) {
    SimConfig c = defaultConfig();
    c.timing = timing;
    return c;
}

class DataPath : public ::testing::Test {
  protected:
    explicit DataPath(Timing timing = Timing::Instant) : sim(config(timing)) {}

    UbHandle openAt(int32_t index) {
        UbHandle h = nullptr;
        EXPECT_EQ(sim.open(index, &h), UB_OK);
        return h;
    }

    void write(UbHandle h, const Bytes &bytes) {
        uint32_t sent = 0;
        ASSERT_EQ(sim.write(h, bytes.data(), static_cast<uint32_t>(bytes.size()), &sent), UB_OK);
        EXPECT_EQ(sent, bytes.size());
    }

    Bytes read(UbHandle h, uint32_t n) {
        Bytes out(n);
        uint32_t got = 12345;
        EXPECT_EQ(sim.read(h, out.data(), n, &got), UB_OK);
        out.resize(got);
        return out;
    }

    uint32_t queued(UbHandle h) {
        uint32_t n = 12345;
        EXPECT_EQ(sim.getQueueStatus(h, &n), UB_OK);
        return n;
    }

    void deliver(size_t index, const Bytes &bytes) {
        sim.channel(index)->deliverToHost(bytes.data(), bytes.size());
    }

    Simulator sim;
};

TEST_F(DataPath, InResetModeBytesLeaveAsSerialDataAndNothingAnswers) {
    UbHandle h = openAt(1);
    write(h, {0xAA, 0x80, 0x08});
    EXPECT_THAT(sim.channel(1)->serialOutput(), ElementsAre(0xAA, 0x80, 0x08));
    EXPECT_THAT(sim.channel(1)->engineInput(), IsEmpty());
    EXPECT_EQ(queued(h), 0u);
    EXPECT_THAT(read(h, 2), IsEmpty());
}

TEST_F(DataPath, EngineModeFeedsTheEngineOnlyWhereTheInterfaceHasOne) {
    UbHandle engine = openAt(1);
    UbHandle uart = openAt(0);
    ASSERT_EQ(sim.setBitMode(engine, 0, UB_BITMODE_ENGINE), UB_OK);
    ASSERT_EQ(sim.setBitMode(uart, 0, UB_BITMODE_ENGINE), UB_OK);
    write(engine, {0x84, 0xAA});
    write(uart, {0x84, 0xAA});
    EXPECT_TRUE(sim.channel(1)->engineEnabled());
    // The engine took both: loopback on, and 0xAA answered as an unknown command.
    EXPECT_THAT(read(engine, 2), ElementsAre(0xFA, 0xAA));
    EXPECT_THAT(sim.channel(1)->serialOutput(), IsEmpty());
    // A single UART chip has no engine: its bytes stay serial data whatever the mode.
    EXPECT_FALSE(sim.channel(0)->engineEnabled());
    EXPECT_THAT(sim.channel(0)->serialOutput(), ElementsAre(0x84, 0xAA));
}

TEST_F(DataPath, QueueCountsArrivedBytesAndReadTakesThemInOrder) {
    UbHandle h = openAt(2);
    deliver(2, {1, 2, 3, 4, 5});
    EXPECT_EQ(queued(h), 5u);
    EXPECT_THAT(read(h, 2), ElementsAre(1, 2));
    EXPECT_EQ(queued(h), 3u);
    // Fewer than asked: what there is, with status OK.
    EXPECT_THAT(read(h, 10), ElementsAre(3, 4, 5));
    EXPECT_EQ(queued(h), 0u);
}

TEST_F(DataPath, ResetPurgeAndBitModeDropWhatIsInFlight) {
    UbHandle h = openAt(1);
    ASSERT_EQ(sim.setBitMode(h, 0, UB_BITMODE_ENGINE), UB_OK);
    auto fill = [&] {
        write(h, {0x86});
        deliver(1, {0xFA, 0xAA});
    };
    struct Case {
        const char *name;
        std::function<UbStatus()> act;
        bool dropsToHost, dropsToChip;
    };
    const Case cases[] = {
        {"purge rx", [&] { return sim.purge(h, UB_PURGE_RX); }, true, false},
        {"purge tx", [&] { return sim.purge(h, UB_PURGE_TX); }, false, true},
        {"purge both", [&] { return sim.purge(h, UB_PURGE_RX | UB_PURGE_TX); }, true, true},
        {"purge none", [&] { return sim.purge(h, 0); }, false, false},
        {"reset", [&] { return sim.resetDevice(h); }, true, true},
        {"bit mode", [&] { return sim.setBitMode(h, 0, UB_BITMODE_ENGINE); }, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sim.purge(h, UB_PURGE_RX | UB_PURGE_TX), UB_OK);
        fill();
        ASSERT_EQ(c.act(), UB_OK);
        EXPECT_EQ(queued(h), c.dropsToHost ? 0u : 2u);
        EXPECT_EQ(sim.channel(1)->engineInput().empty(), c.dropsToChip);
    }
    EXPECT_EQ(sim.channel(1)->settings().resets, 1u);
}

TEST_F(DataPath, InstantTimingNeverWaits) {
    UbHandle h = openAt(1);
    ASSERT_EQ(sim.setTimeouts(h, 60000, 60000), UB_OK);
    // Would take a minute if it waited.
    EXPECT_THAT(read(h, 4), IsEmpty());
}

TEST_F(DataPath, ReopeningDropsWhatTheOldHandleLeftUnread) {
    UbHandle h = openAt(1);
    deliver(1, {1, 2});
    ASSERT_EQ(sim.close(h), UB_OK);
    EXPECT_EQ(queued(openAt(1)), 0u);
}

class RealTimeDataPath : public DataPath {
  protected:
    RealTimeDataPath() : DataPath(Timing::Real) {}

    void waitUntilReading(size_t index) {
        while (sim.channel(index)->waitingReads() == 0) {
            std::this_thread::yield();
        }
    }
};

TEST_F(RealTimeDataPath, ShortTimeoutOnAnEmptyQueueReturnsNothing) {
    UbHandle h = openAt(1);
    ASSERT_EQ(sim.setTimeouts(h, 20, 20), UB_OK);
    EXPECT_THAT(read(h, 3), IsEmpty());
}

TEST_F(RealTimeDataPath, WaitingReadGetsBytesThatArriveAndDoesNotBlockOtherHandles) {
    UbHandle waiting = openAt(1);
    UbHandle other = openAt(2);
    ASSERT_EQ(sim.setTimeouts(waiting, 10000, 10000), UB_OK);
    std::atomic<bool> done{false};
    Bytes got;
    std::thread reader([&] {
        got = read(waiting, 3);
        done = true;
    });
    waitUntilReading(1);
    // Calls on the other handle go through while the read waits.
    EXPECT_EQ(queued(other), 0u);
    write(other, {1});
    EXPECT_FALSE(done);
    deliver(1, {7});
    deliver(1, {8, 9});
    reader.join();
    EXPECT_THAT(got, ElementsAre(7, 8, 9));
}

TEST_F(RealTimeDataPath, ClosingTheHandleEndsAWaitingRead) {
    UbHandle h = openAt(1);
    ASSERT_EQ(sim.setTimeouts(h, 60000, 60000), UB_OK);
    Bytes got{0xEE};
    std::thread reader([&] { got = read(h, 3); });
    waitUntilReading(1);
    ASSERT_EQ(sim.close(h), UB_OK);
    reader.join();
    EXPECT_THAT(got, IsEmpty());
}

// Before timeouts are set a read waits for what it asked, however long it takes.
TEST_F(RealTimeDataPath, BeforeTimeoutsAreSetAReadWaitsForItsBytes) {
    UbHandle h = openAt(1);
    Bytes got;
    std::thread reader([&] { got = read(h, 3); });
    waitUntilReading(1);
    deliver(1, {7, 8});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    deliver(1, {9});
    reader.join();
    EXPECT_THAT(got, ElementsAre(7, 8, 9));
}

// The command buffer takes bytes only as the engine executes them: a write of more than the
// buffer holds lasts until the engine has room for its last byte, and one that cannot finish in
// the write timeout returns with what was taken. At 30 MHz 64 KiB clocked out take 17.5 ms.
TEST_F(RealTimeDataPath, AWriteTakesBytesAtTheBusPaceUpToItsTimeout) {
    UbHandle h = openAt(1);
    ASSERT_EQ(sim.setBitMode(h, 0, UB_BITMODE_ENGINE), UB_OK);
    write(h, {0x8A, 0x86, 0x00, 0x00});  // 30 MHz
    Bytes stream = {0x11, 0xFF, 0xFF};   // 65536 bytes out
    stream.resize(stream.size() + 65536, 0x5A);
    struct Case {
        uint32_t timeoutMs;
        uint32_t least;  // what the bus takes in the timeout, with the buffer's 4 KiB ahead
        uint32_t most;
    };
    // 5 ms clock 18,750 bytes; 100 ms is more than the whole stream needs.
    for (const Case c : {Case{5, 18000 + 4096, 19500 + 4096}, Case{100, 65539, 65539}}) {
        SCOPED_TRACE(c.timeoutMs);
        ASSERT_EQ(sim.setTimeouts(h, 1000, c.timeoutMs), UB_OK);
        ASSERT_EQ(sim.purge(h, UB_PURGE_TX), UB_OK);
        const auto start = std::chrono::steady_clock::now();
        uint32_t sent = 0;
        ASSERT_EQ(sim.write(h, stream.data(), static_cast<uint32_t>(stream.size()), &sent), UB_OK);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(sent, c.least);
        EXPECT_LE(sent, c.most);
        // It lasted while the engine worked: the timeout, or the bus time less the buffer's.
        EXPECT_GE(took, std::chrono::milliseconds(std::min<uint32_t>(c.timeoutMs, 16)));
    }
}

// A write stalled on a full answer path goes on when another thread reads.
TEST_F(RealTimeDataPath, AStalledWriteGoesOnWhenAnotherThreadReads) {
    UbHandle h = openAt(1);
    ASSERT_EQ(sim.setTimeouts(h, 10000, 10000), UB_OK);
    ASSERT_EQ(sim.setBitMode(h, 0, UB_BITMODE_ENGINE), UB_OK);
    write(h, {0x8A, 0x86, 0x00, 0x00, 0x84});  // 30 MHz, loopback: every byte comes back
    constexpr uint32_t kBytes = 200000;
    Bytes data(kBytes);
    for (uint32_t i = 0; i < kBytes; ++i) {
        data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    }
    Bytes stream;
    for (uint32_t at = 0; at < kBytes; at += 65536) {
        const uint32_t n = std::min<uint32_t>(65536, kBytes - at);
        stream.insert(stream.end(), {0x31, static_cast<uint8_t>((n - 1) & 0xFF),
                                     static_cast<uint8_t>((n - 1) >> 8)});
        stream.insert(stream.end(), data.begin() + at, data.begin() + at + n);
    }
    stream.push_back(0x87);
    Bytes got;
    std::thread reader([&] {
        while (got.size() < kBytes) {
            const Bytes piece = read(h, std::min<uint32_t>(65536, kBytes - got.size()));
            if (piece.empty()) {
                return;
            }
            got.insert(got.end(), piece.begin(), piece.end());
        }
    });
    uint32_t sent = 0;
    ASSERT_EQ(sim.write(h, stream.data(), static_cast<uint32_t>(stream.size()), &sent), UB_OK);
    reader.join();
    EXPECT_EQ(sent, stream.size());
    EXPECT_TRUE(got == data) << got.size() << " bytes back";
}

}  // namespace
