// What a device on the bus sees of a data-shifting command: clock edges and data changes, in
// order and at their times, and data in sensed just before the chip's sampling edge. Times
// include the engine's reading of the command bytes, one master clock period each.
#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace {

constexpr uint8_t kDir = 0x0B;  // clock, data out and one chip select are outputs

PinDrive low(uint8_t value, SimTime t) {
    return PinDrive{PinBank::Low, value, kDir, t};
}

// With divide-by-5 on the engine reads a byte in 83.3 ns: the pin command acts once the 7 bytes
// up to it are read, the shift starts after the 2 bytes of its own header.
constexpr SimTime kPinsSet = 583;
constexpr SimTime kShift = 750;

struct WaveCase {
    const char *mode;
    uint8_t idle;
    uint8_t opcode;  // bits out, two bits of 0x80 (a one, then a zero) at 1 MHz
    std::vector<PinDrive> drives;
};

TEST(EngineWaveform, TwoBitsInEachSpiMode) {
    const WaveCase cases[] = {
        {"0: idle low, out on falling",
         0x00,
         0x13,
         {low(0x00, kPinsSet), low(0x02, kShift), low(0x03, kShift + 500), low(0x02, kShift + 1000),
          low(0x00, kShift + 1000), low(0x01, kShift + 1500), low(0x00, kShift + 2000)}},
        {"1: idle low, out on rising",
         0x00,
         0x12,
         {low(0x00, kPinsSet), low(0x01, kShift + 500), low(0x03, kShift + 500),
          low(0x02, kShift + 1000), low(0x03, kShift + 1500), low(0x01, kShift + 1500),
          low(0x00, kShift + 2000)}},
        {"2: idle high, out on rising",
         0x01,
         0x12,
         {low(0x01, kPinsSet), low(0x03, kShift), low(0x02, kShift + 500), low(0x03, kShift + 1000),
          low(0x01, kShift + 1000), low(0x00, kShift + 1500), low(0x01, kShift + 2000)}},
        {"3: idle high, out on falling",
         0x01,
         0x13,
         {low(0x01, kPinsSet), low(0x00, kShift + 500), low(0x02, kShift + 500),
          low(0x03, kShift + 1000), low(0x02, kShift + 1500), low(0x00, kShift + 1500),
          low(0x01, kShift + 2000)}},
    };
    for (const WaveCase &c : cases) {
        RecordingPinWorld world;
        TestChip chip(world);
        chip.write({0x8B, 0x86, 0x05, 0x00, 0x80, c.idle, kDir, c.opcode, 0x01, 0x80});
        EXPECT_EQ(world.drives(), c.drives) << "mode " << c.mode;
    }
}

// Three-phase clocking: after each trailing edge the clock rests a third half period at idle and
// data out holds its bit, so the next bit's change comes half a period after the edge.
TEST(EngineWaveform, ThreePhaseHoldsDataAcrossTheThirdHalfPeriod) {
    constexpr SimTime s = kShift + 83;  // 0x8C is read too
    const WaveCase cases[] = {
        {"0: out at the start of each bit",
         0x00,
         0x13,
         {low(0x00, kPinsSet), low(0x02, s), low(0x03, s + 500), low(0x02, s + 1000),
          low(0x00, s + 1500), low(0x01, s + 2000), low(0x00, s + 2500)}},
        {"1: out after the leading edge",
         0x00,
         0x12,
         {low(0x00, kPinsSet), low(0x01, s + 500), low(0x03, s + 500), low(0x02, s + 1000),
          low(0x03, s + 2000), low(0x01, s + 2000), low(0x00, s + 2500)}},
    };
    for (const WaveCase &c : cases) {
        RecordingPinWorld world;
        TestChip chip(world);
        chip.write({0x8B, 0x86, 0x05, 0x00, 0x80, c.idle, kDir, 0x8C, c.opcode, 0x01, 0x80});
        EXPECT_EQ(world.drives(), c.drives) << "mode " << c.mode;
        EXPECT_EQ(chip.engine.simTime(), s + 3000) << "mode " << c.mode;
    }
}

// Clocks without data: the clock toggles every half period and nothing else changes, data out
// keeping the level it had.
TEST(EngineWaveform, ClocksWithoutDataToggleOnlyTheClock) {
    for (uint8_t idle : {0x00, 0x01}) {
        RecordingPinWorld world;
        TestChip chip(world);
        // 3 clocks, then a byte of clocks, at 1 MHz with data out high.
        const auto pins = static_cast<uint8_t>(idle | 0x02);
        chip.write({0x8B, 0x86, 0x05, 0x00, 0x80, pins, kDir, 0x8E, 0x02, 0x8F, 0x00, 0x00});
        const auto &d = world.drives();
        ASSERT_EQ(d.size(), 1u + 2 * (3 + 8)) << int(idle);
        for (size_t i = 1; i < d.size(); ++i) {
            EXPECT_EQ(d[i].value ^ d[i - 1].value, 0x01) << int(idle) << " drive " << i;
            // 0x8E starts once its two bytes are read, 0x8F once its three are.
            const SimTime expected =
                i <= 6 ? kShift + 500 * i : kShift + 3'000 + 250 + 500 * (i - 6);
            EXPECT_EQ(d[i].time, expected) << int(idle) << " drive " << i;
        }
        EXPECT_EQ(d.back().value, pins);
    }
}

// Reads a byte off the recorded waveform the way a device does: data out at each edge of the
// given direction, before anything that changes at that same moment.
uint8_t deviceReads(const std::vector<PinDrive> &drives, bool onRising) {
    uint8_t byte = 0;
    for (size_t i = 1; i < drives.size(); ++i) {
        const bool was = drives[i - 1].value & 1;
        const bool is = drives[i].value & 1;
        if (was != is && is == onRising) {
            byte = static_cast<uint8_t>((byte << 1) | ((drives[i - 1].value >> 1) & 1));
        }
    }
    return byte;
}

TEST(EngineWaveform, ADeviceSamplingOnTheOtherEdgeReadsTheByte) {
    struct Mode {
        uint8_t idle;
        uint8_t opcode;
        bool deviceSamplesRising;
    };
    const Mode modes[] = {
        {0x00, 0x11, true}, {0x00, 0x10, false}, {0x01, 0x10, false}, {0x01, 0x11, true}};
    for (const Mode &m : modes) {
        for (uint8_t sent : {0xA5, 0x5A, 0x01, 0x80}) {
            RecordingPinWorld world;
            TestChip chip(world);
            chip.write({0x8A, 0x86, 0x02, 0x00, 0x80, m.idle, kDir, m.opcode, 0x00, 0x00, sent});
            const auto &d = world.drives();
            EXPECT_EQ(deviceReads(d, m.deviceSamplesRising), sent) << int(m.opcode);
            // Edges every half period of 10 MHz, and the clock back at idle. The shift starts
            // at 233 ns: 0x8A read at 12 MHz, the 9 command bytes after it at 60 MHz.
            const SimTime start = 233;
            SimTime edge = start;
            for (size_t i = 1; i < d.size(); ++i) {
                if (((d[i].value ^ d[i - 1].value) & 1) != 0) {
                    edge += 50;
                    EXPECT_EQ(d[i].time, edge);
                }
            }
            EXPECT_EQ(edge, start + 800u);
            EXPECT_EQ(d.back().value & 1, m.idle);
        }
    }
}

// A device that puts the next bit of its byte on data in at every edge of one direction.
class ShiftingDevice : public PinWorld {
  public:
    ShiftingDevice(uint8_t byte, bool changesOnRising) : byte_(byte), rising_(changesOnRising) {}

    void drive(PinBank bank, uint8_t value, uint8_t, SimTime) override {
        if (bank != PinBank::Low) {
            return;
        }
        const bool clock = value & 1;
        if (clock != clock_ && clock == rising_) {
            ++bit_;
        }
        clock_ = clock;
    }
    uint8_t sense(PinBank bank, SimTime t) override {
        if (bank == PinBank::Low) {
            senseTimes.push_back(t);
        }
        const bool level = bit_ < 8 && ((byte_ >> (7 - bit_)) & 1);
        return static_cast<uint8_t>(level ? 0xFF : 0xFB);
    }
    std::vector<SimTime> senseTimes;

  private:
    uint8_t byte_;
    bool rising_;
    bool clock_ = false;
    int bit_ = 0;
};

TEST(EngineWaveform, DataInIsSensedJustBeforeTheSamplingEdge) {
    for (bool deviceChangesOnRising : {false, true}) {
        // Sampling on the rising edge: a device that changes on that same edge is still seen
        // with the level it had before it.
        ShiftingDevice device(0xC6, deviceChangesOnRising);
        TestChip chip(device);
        chip.write({0x8B, 0x86, 0x05, 0x00, 0x80, 0x00, kDir, 0x20, 0x00, 0x00});
        EXPECT_EQ(chip.readAll(), (Bytes{0xC6})) << deviceChangesOnRising;
        // The shift starts after the 10 command bytes are read at 12 MHz: 833 ns.
        ASSERT_EQ(device.senseTimes.size(), 8u);
        EXPECT_EQ(device.senseTimes.front(), 833u + 500u);
        EXPECT_EQ(device.senseTimes.back(), 833u + 7'500u);
    }
}

}  // namespace
