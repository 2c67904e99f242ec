// Waits for a line level: the waits for the I/O line, clocking until it, and adaptive clocking,
// which waits at every clock edge for the return clock. Where the level never comes the engine
// stalls for good, as the chip does, and only dropping the command frees it.
#include <gmock/gmock.h>

#include "driver_engine_fixture.h"
#include "engine_test_support.h"

namespace {

using ::testing::ElementsAre;

// Adaptive clocking with the return clock (line 7) at a fixed level: the engine makes edges
// while the line has the clock's new level and stops at the first one it does not. The bits
// taken so far never come back, and nothing after the command runs (here a pin command and a
// pin sample).
TEST(EngineLineStalls, AdaptiveStopsAtTheFirstEdgeTheReturnClockDoesNotFollow) {
    struct Case {
        const char *what;
        uint8_t outside;  // the low byte's levels from outside
        uint8_t pins;     // value and direction set before the shift
        uint8_t direction;
        std::vector<SimTime> at;  // times of the drives, the pin command's first
        std::vector<uint8_t> values;
    };
    // Pins are set once 7 bytes are read at 12 MHz (583 ns); the shift, mode 0 at 1 MHz with
    // 0xA5 going out, starts once 11 are (916 ns).
    const Case cases[] = {
        {"idle low, line 7 high: the trailing edge",
         0xFF,
         0x00,
         0x0B,
         {583, 916, 1416, 1916},
         {0x00, 0x02, 0x03, 0x02}},
        {"idle low, line 7 low: the leading edge, the clock left high",
         0x7F,
         0x00,
         0x0B,
         {583, 916, 1416},
         {0x00, 0x02, 0x03}},
        {"idle high, line 7 high: the leading edge, before data out changes",
         0xFF,
         0x01,
         0x0B,
         {583, 1416},
         {0x01, 0x00}},
        {"idle high, line 7 low: the trailing edge",
         0x7F,
         0x01,
         0x0B,
         {583, 1416, 1416, 1916},
         {0x01, 0x00, 0x02, 0x03}},
        {"line 7 the chip's output, high: its level counts, not the outside's",
         0x7F,
         0x80,
         0x8B,
         {583, 916, 1416, 1916},
         {0x80, 0x82, 0x83, 0x82}},
    };
    for (const Case &c : cases) {
        FixedLevelWorld outside(c.outside);
        RecordingPinWorld world(outside);
        TestChip chip(world);
        chip.write({0x8B, 0x86, 0x05, 0x00, 0x80, c.pins, c.direction, 0x96, 0x31, 0x00, 0x00, 0xA5,
                    0x80, 0xF8, 0x0B, 0x81, 0x87});
        std::vector<PinDrive> expected;
        for (size_t i = 0; i < c.at.size(); ++i) {
            expected.push_back(PinDrive{PinBank::Low, c.values[i], c.direction, c.at[i]});
        }
        EXPECT_EQ(world.drives(), expected) << c.what;
        EXPECT_EQ(chip.engine.stall(), EngineStall::ReturnClock) << c.what;
        EXPECT_EQ(chip.engine.simTime(), c.at.back()) << c.what;
        EXPECT_TRUE(chip.readAll().empty()) << c.what;
    }
}

// A stalled engine takes no more bytes than its command buffer holds besides those it began:
// the rest of a data run stalled on its first byte stays in the buffer.
TEST(EngineLineStalls, AStalledEngineKeepsItsCommandBufferFull) {
    FixedLevelWorld world;  // line 7 high: the first trailing edge stalls
    TestChip chip(world);
    Bytes stream{0x96, 0x10, 0xFF, 0xFF};
    stream.resize(stream.size() + 65536, 0x55);
    const size_t taken = chip.engine.write(stream.data(), stream.size(), atMs(0));
    // The 4096 bytes of the buffer, and the command's four and the data byte begun.
    EXPECT_EQ(taken, 4096u + 5u);
    EXPECT_EQ(chip.engine.stall(), EngineStall::ReturnClock);
}

// A world whose line 7 follows the clock the chip drives, as a target that returns the clock
// does; data in reads high.
class ReturnedClock : public PinWorld {
  public:
    void drive(PinBank bank, uint8_t value, uint8_t, SimTime) override {
        if (bank == PinBank::Low) {
            clock_ = (value & 1u) != 0;
        }
    }
    uint8_t sense(PinBank bank, SimTime) override {
        return bank == PinBank::Low && !clock_ ? 0x7F : 0xFF;
    }

  private:
    bool clock_ = false;
};

// With a return clock that follows, adaptive clocking changes neither edges, times nor answers:
// the same stream with adaptive clocking switched off (an opcode of the same reading time)
// gives the same.
TEST(EngineLineStalls, AReturnClockThatFollowsChangesNothing) {
    for (uint8_t idle : {0x00, 0x01}) {
        // Loopback, two bytes full duplex, 3 clocks, a byte of clocks, up to a byte of clocks
        // until the I/O line is low (it reads high), 4 bits in, three-phase bytes.
        const Bytes commands{0x84, 0x80, idle, 0x0B, 0x31, 0x01, 0x00, 0xA5, 0x5B,
                             0x8E, 0x02, 0x8F, 0x00, 0x00, 0x9D, 0x00, 0x00, 0x22,
                             0x03, 0x8C, 0x34, 0x00, 0x00, 0x3C, 0x87};
        std::vector<PinDrive> drives[2];
        Bytes answers[2];
        for (int adaptive = 0; adaptive < 2; ++adaptive) {
            ReturnedClock returned;
            RecordingPinWorld world(returned);
            TestChip chip(world);
            chip.write(Bytes{static_cast<uint8_t>(adaptive ? 0x96 : 0x97)});
            chip.write(commands);
            EXPECT_FALSE(chip.engine.stalled()) << int(idle);
            drives[adaptive] = world.drives();
            answers[adaptive] = chip.readAll();
        }
        EXPECT_EQ(drives[1], drives[0]) << int(idle);
        EXPECT_EQ(answers[1], answers[0]) << int(idle);
        EXPECT_EQ(answers[1], (Bytes{0xA5, 0x5B, 0x0F, 0x3C})) << int(idle);
    }
}

// A stall on a line level does not end with reads or a purge of the answers: the line cannot
// change meanwhile. Dropping the command (a purge of what the chip has not taken, a reset, a
// bit-mode change) ends it, and with it the bytes written after the stall.
TEST(EngineLineStalls, OnlyDroppingTheCommandEndsAStallOnALine) {
    struct Stall {
        const char *what;
        Bytes command;
        EngineStall reason;
    };
    const Stall stalls[] = {
        {"wait for a low I/O line", {0x89}, EngineStall::IoLine},
        {"clock until a low I/O line", {0x95}, EngineStall::IoLine},
        {"adaptive clocks, line 7 high", {0x96, 0x8E, 0x00}, EngineStall::ReturnClock},
    };
    struct Clear {
        const char *what;
        void (*clear)(TestChip &);
    };
    const Clear clears[] = {
        {"purge tx", [](TestChip &c) { c.engine.dropPartialCommand(); }},
        {"bit mode", [](TestChip &c) { c.engine.setBitMode(0, UB_BITMODE_ENGINE); }},
        {"reset",
         [](TestChip &c) {
             c.engine.reset(atMs(0));
             c.engine.setBitMode(0, UB_BITMODE_ENGINE);
         }},
    };
    for (const Stall &s : stalls) {
        for (const Clear &c : clears) {
            FixedLevelWorld world;  // every line high
            TestChip chip(world);
            chip.write(s.command);
            chip.write({0x80, 0xFF, 0x0B, 0x81});
            EXPECT_TRUE(chip.readAll(atMs(1)).empty()) << s.what;
            chip.link.purge();
            chip.engine.resume(atMs(2));
            EXPECT_EQ(chip.engine.stall(), s.reason) << s.what << ", " << c.what;
            EXPECT_EQ(chip.engine.pins(PinBank::Low), PinBankState{}) << s.what;
            c.clear(chip);
            EXPECT_EQ(chip.engine.stall(), EngineStall::None) << s.what << ", " << c.what;
            chip.write({0x97, 0x81});
            EXPECT_EQ(chip.readAll(atMs(3)), (Bytes{0xFF})) << s.what << ", " << c.what;
        }
    }
}

// Through the driver: the return clock is chip select 4's line, floating at the configured
// input level with nothing driving it, so adaptive clocking stalls the first transfer at
// either level. UB_Purge of the transmit side frees the engine.
TEST_F(DriverEngine, AdaptiveClockingStallsWithTheReturnClockFloatingUntilAPurge) {
    for (const char *low : {"0xFF", "0x7F"}) {
        build(oneChannel({{"inputs", {{"low", low}}},
                          {"spi", nlohmann::json::array({{{"device", "echo"}, {"cs", 0}}})}}));
        UbHandle h = engineAt(0);
        const SpiFrames spi;
        write(h, spi.release() + Bytes{0x96} + spi.frame({0x12, 0x34}) + Bytes{0x81, 0x87});
        EXPECT_EQ(queued(h), 0u) << low;
        ASSERT_EQ(sim->purge(h, UB_PURGE_RX), UB_OK);
        write(h, Bytes{0x81, 0x87});
        EXPECT_EQ(queued(h), 0u) << low;
        ASSERT_EQ(sim->purge(h, UB_PURGE_TX), UB_OK);
        // The echo device answers the first byte of a selection with 0x00, then the byte before.
        write(h, Bytes{0x97} + spi.release() + spi.frame({0x56, 0x78}));
        EXPECT_THAT(read(h, 2), ElementsAre(0x00, 0x56)) << low;
    }
}

}  // namespace
