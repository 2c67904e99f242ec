// When answers reach the host: on a flush, when a packet is full, or when the latency
// timer expires; at once in instant timing. Time is injected, nothing sleeps.
#include <gtest/gtest.h>

#include <chrono>

#include "chip/chip.h"
#include "engine_test_support.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

HostLink realLink(uint8_t latencyMs, size_t packetPayload = 510) {
    return HostLink(HostLinkOptions{HostLinkTiming::Real, 4096, latencyMs, packetPayload}, atMs(0));
}

TEST(HostLinkTiming, LatencyTimerSendsAtItsNextExpiry) {
    struct Case {
        int64_t putMs;
        int64_t arrivesMs;
    };
    // The timer runs from the last transfer (here the start) in periods of 16 ms.
    for (const Case c : {Case{1, 16}, Case{16, 16}, Case{17, 32}, Case{40, 48}}) {
        HostLink link = realLink(16);
        link.put(0x42, atMs(c.putMs));
        EXPECT_EQ(link.queued(atMs(c.arrivesMs) - microseconds(1)), 0u) << c.putMs;
        EXPECT_EQ(link.arrivalOf(1, atMs(c.putMs)), atMs(c.arrivesMs)) << c.putMs;
        EXPECT_EQ(link.queued(atMs(c.arrivesMs)), 1u) << c.putMs;
    }
}

TEST(HostLinkTiming, TimerRestartsAtEveryTransfer) {
    HostLink link = realLink(16);
    link.put(1, atMs(3));
    link.flush(atMs(5));
    EXPECT_EQ(link.queued(atMs(5)), 1u);
    link.put(2, atMs(6));
    EXPECT_EQ(link.nextArrival(atMs(6)), atMs(21));
    link.setLatencyTimer(2, atMs(10));
    EXPECT_EQ(link.nextArrival(atMs(10)), atMs(12));
}

TEST(HostLinkTiming, FlushSendsWhatWasProducedBeforeIt) {
    HostLink link = realLink(16);
    link.put(1, atMs(1));
    link.put(2, atMs(2));
    link.flush(atMs(2));
    link.put(3, atMs(3));
    EXPECT_EQ(link.queued(atMs(2)), 2u);
    EXPECT_EQ(link.nextArrival(atMs(2)), atMs(18));
    EXPECT_EQ(link.arrivalOf(3, atMs(2)), atMs(18));
    EXPECT_EQ(link.arrivalOf(4, atMs(2)), std::nullopt);
}

TEST(HostLinkTiming, FullPacketSendsAtOnce) {
    HostLink link = realLink(16, 3);
    for (int i = 0; i < 7; ++i) {
        link.put(static_cast<uint8_t>(i), atMs(1 + i));
    }
    EXPECT_EQ(link.queued(atMs(2)), 0u);
    EXPECT_EQ(link.queued(atMs(3)), 3u);             // the third byte filled a packet
    EXPECT_EQ(link.queued(atMs(6)), 6u);             // so did the sixth
    EXPECT_EQ(link.nextArrival(atMs(6)), atMs(22));  // the last waits for the timer
}

TEST(HostLinkTiming, ZeroLatencyAndInstantTimingSendEveryByteAtOnce) {
    HostLink zero = realLink(0);
    zero.put(7, atMs(5));
    EXPECT_EQ(zero.queued(atMs(5)), 1u);

    HostLink instant(HostLinkOptions{HostLinkTiming::Instant, 4096, 255}, atMs(0));
    instant.put(7, atMs(500));
    EXPECT_EQ(instant.queued(atMs(0)), 1u);
    EXPECT_EQ(instant.nextArrival(atMs(0)), std::nullopt);
}

TEST(HostLinkTiming, ReadTakesWhatHasArrivedInOrder) {
    HostLink link = realLink(16);
    for (uint8_t b : {1, 2, 3}) {
        link.put(b, atMs(1));
    }
    link.flush(atMs(1));
    link.put(4, atMs(2));
    Bytes out(8, 0);
    ASSERT_EQ(link.read(out.data(), 2, atMs(1)), 2u);
    ASSERT_EQ(link.read(out.data() + 2, 6, atMs(1)), 1u);
    ASSERT_EQ(link.read(out.data() + 3, 5, atMs(16)), 0u);  // the flush restarted the timer
    ASSERT_EQ(link.read(out.data() + 3, 5, atMs(17)), 1u);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
    link.put(5, atMs(17));
    link.purge();
    EXPECT_EQ(link.queued(atMs(100)), 0u);
    EXPECT_EQ(link.nextArrival(atMs(100)), std::nullopt);
}

TEST(HostLinkTiming, AWaitingReadWakesWhenItsBytesArriveOrAtItsDeadline) {
    HostLink link = realLink(16);
    link.put(1, atMs(1));
    link.put(2, atMs(20));
    EXPECT_EQ(link.readWakeTime(1, atMs(1), atMs(5001)), atMs(16));
    EXPECT_EQ(link.readWakeTime(2, atMs(1), atMs(5001)), atMs(32));
    EXPECT_EQ(link.readWakeTime(2, atMs(1), atMs(25)), atMs(25));
    EXPECT_EQ(link.readWakeTime(3, atMs(1), atMs(5001)), atMs(5001));

    HostLink instant(HostLinkOptions{HostLinkTiming::Instant, 4096, 16}, atMs(0));
    EXPECT_EQ(instant.readWakeTime(1, atMs(3), atMs(5003)), atMs(3));
}

TEST(HostLinkTiming, WaitingReadSleepsUntilArrivalOrTimeout) {
    struct Case {
        HostLinkTiming timing;
        size_t count;
        size_t got;
        std::vector<HostTime> sleeps;
    };
    const Case cases[] = {
        {HostLinkTiming::Real, 1, 1, {atMs(16)}},
        {HostLinkTiming::Real, 2, 2, {atMs(32)}},
        {HostLinkTiming::Real, 3, 2, {atMs(5000)}},  // read timeout from the start
        {HostLinkTiming::Instant, 3, 2, {}},
    };
    for (const Case &c : cases) {
        HostLink link(HostLinkOptions{c.timing, 4096, 16}, atMs(0));
        link.put(1, atMs(1));
        link.put(2, atMs(20));
        HostTime clock = atMs(0);
        std::vector<HostTime> sleeps;
        const HostWaiter fake{[&] { return clock; },
                              [&](HostTime t) {
                                  sleeps.push_back(t);
                                  clock = t;
                              }};
        Bytes out(3);
        EXPECT_EQ(readWaiting(link, out.data(), c.count, milliseconds(5000), fake), c.got);
        EXPECT_EQ(sleeps, c.sleeps) << c.count;
    }
}

// Each chip type's answer path as the chip assembles it: a packet of its payload goes the moment
// its last byte is made, not with the next one, and the engine makes no answer for which its
// answer buffer and the driver's receive buffer (here 1000 bytes) have no room left: a command
// waits until there is room for all its answers, a run of bytes in and out goes as far as there
// is room and stalls there.
TEST(HostLinkTiming, EachChipTypeSendsAFullPacketAndStallsWithItsBufferFull) {
    struct Case {
        ChipType chip;
        size_t payload;  // a packet's bytes less its two modem-status bytes
        size_t buffer;
    };
    const Case cases[] = {
        {ChipType::DualFullSpeed, 62, 128},
        {ChipType::DualHighSpeed, 510, 4096},
        {ChipType::QuadHighSpeed, 510, 2048},
        {ChipType::SingleHighSpeed, 510, 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(chipModel(c.chip).name);
        const size_t room = c.buffer + 1000;
        ChipOptions options;
        options.chip = c.chip;
        options.hostBufferBytes = 1000;
        Chip chip(options, {}, atMs(0));
        chip.setBitMode(0, kBitModeEngine);
        // Each step a latency period after the last, so that what was made has been sent.
        HostTime now = atMs(1);
        auto write = [&](const Bytes &stream) {
            EXPECT_EQ(chip.write(stream.data(), stream.size(), now), stream.size());
        };
        // Every answer made so far, taken without letting the engine go on.
        auto drain = [&] {
            now += milliseconds(100);
            Bytes all(1 << 16);
            size_t n = 0;
            while (const size_t got = chip.link().read(all.data() + n, all.size() - n, now)) {
                n += got;
            }
            return n;
        };
        const Bytes sample{0x81};
        write(Bytes(c.payload - 1, 0x81));
        EXPECT_EQ(chip.queued(now), 0u);
        write(sample);
        EXPECT_EQ(chip.queued(now), c.payload);
        // Room for one answer: the next sample would fit, a bad command (two answers) waits.
        write(Bytes(room - c.payload - 1, 0x81));
        EXPECT_FALSE(chip.stalled());
        write({0xAA});
        EXPECT_TRUE(chip.stalled());
        EXPECT_EQ(drain(), room - 1);
        chip.resume(now);
        EXPECT_EQ(drain(), 2u);
        // Room for three: five bytes out and in clock three, and the engine stalls.
        write(Bytes(room - 3, 0x81));
        EXPECT_FALSE(chip.stalled());
        write({0x31, 0x04, 0x00, 1, 2, 3, 4, 5});
        EXPECT_TRUE(chip.stalled());
        EXPECT_EQ(drain(), room);
        chip.resume(now);
        EXPECT_FALSE(chip.stalled());
        EXPECT_EQ(drain(), 2u);
    }
}

// Through the engine: real timing stamps each answer with the host time its command finished
// on the bus, after whatever the bus was still busy with.
TEST(HostLinkTiming, EngineAnswersInRealTiming) {
    FixedLevelWorld world;
    TestChip chip(world, {}, HostLinkTiming::Real);
    chip.write({0x8B, 0x86, 0x05, 0x00, 0x24, 0x01, 0x00, 0x87}, atMs(10));  // 16 us of bus
    EXPECT_EQ(chip.engine.busyUntil(), atMs(10) + microseconds(16));
    EXPECT_EQ(chip.link.queued(atMs(10) + microseconds(15)), 0u);
    EXPECT_EQ(chip.link.queued(atMs(10) + microseconds(16)), 2u);

    chip.write({0x81}, atMs(10));  // still busy: sampled when the bus is free, sent by the timer
    EXPECT_EQ(chip.link.nextArrival(atMs(10)), atMs(10) + microseconds(16) + milliseconds(16));

    chip.write({0x11, 0x00, 0x00, 0x00, 0x81}, atMs(20));
    EXPECT_EQ(chip.engine.busyUntil(), atMs(20) + microseconds(8));
}

// A flush sends the answers of the commands before it in the stream, not those after it that
// clock nothing and so come at the same host instant.
TEST(HostLinkTiming, EngineFlushSendsOnlyTheAnswersBeforeIt) {
    FixedLevelWorld world(0xF0, 0x0F);
    TestChip chip(world, {}, HostLinkTiming::Real);
    chip.write({0x81, 0x87, 0x83}, atMs(1));
    EXPECT_EQ(chip.readAll(atMs(1)), (Bytes{0xF0}));
    EXPECT_EQ(chip.link.nextArrival(atMs(1)), atMs(17));  // the flush restarted the timer
    EXPECT_EQ(chip.readAll(atMs(17)), (Bytes{0x0F}));
    chip.write({0x87, 0x81}, atMs(20));
    EXPECT_TRUE(chip.readAll(atMs(20)).empty());
    EXPECT_EQ(chip.readAll(atMs(33)), (Bytes{0xF0}));
}

// The engine's reading of its commands is the chip's own time: the host sees a flushed answer
// at the instant of its write and the bus free again, and the next idle time takes the reading
// back, so bus time keeps pace with the host's clock.
TEST(HostLinkTiming, EngineReadingTimeIsNotTheHostsInRealTiming) {
    FixedLevelWorld world(0xF0, 0x0F);
    TestChip chip(world, {}, HostLinkTiming::Real);
    chip.write({0x80, 0x08, 0x0B, 0x81, 0x87}, atMs(1));
    EXPECT_EQ(chip.readAll(atMs(1)), (Bytes{0xF8}));
    EXPECT_EQ(chip.engine.busyUntil(), atMs(1));
    EXPECT_EQ(chip.engine.simTime(), 1'000'000u + 416u);  // 5 bytes read at 12 MHz
    chip.write({0x80, 0x00, 0x0B}, atMs(2));
    EXPECT_EQ(chip.engine.simTime(), 2'000'000u + 250u);
}

TEST(HostLinkTiming, EngineAnswersInInstantTiming) {
    FixedLevelWorld world;
    TestChip chip(world, {}, HostLinkTiming::Instant);
    chip.write({0x8B, 0x86, 0xFF, 0xFF, 0x20, 0x00, 0x00, 0x81}, atMs(0));
    EXPECT_EQ(chip.readAll(atMs(0)), (Bytes{0xFF, 0xFF}));
    // 8 bits at 6 MHz / 65536, and 8 command bytes read at 12 MHz (666.7 ns).
    EXPECT_EQ(chip.engine.simTime(), 8ull * 65536 * 1'000'000'000 / 6'000'000 + 667);
}

}  // namespace
