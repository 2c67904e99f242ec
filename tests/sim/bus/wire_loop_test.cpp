// A wire from data out to data in on the bus: what the library's commands read through it in
// every SPI mode, with no chip select asserted, and what each of its faults makes of that. Every
// case runs on a chip taking bytes whole and on one making every edge.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bus/spi_wire.h"
#include "chip/chip.h"
#include "commands.h"
#include "devices/echo.h"
#include "engine_test_support.h"

namespace {

using Fault = SpiWireOptions::Fault;

constexpr uint8_t kReleased = 0x08;  // chip select 0 released high
constexpr uint8_t kDirection = SpiBus::kSclk | SpiBus::kMosi | SpiBus::csMask(0);

struct Loop {
    std::unique_ptr<Chip> chip;

    // A wire, and an echo device on chip select 0 when `echo` is set. Lines the chip does not
    // drive float at `lowFloat`.
    Loop(const SpiWireOptions &wire, bool wholeBytes, uint8_t lowFloat = 0xFF, bool echo = false) {
        std::vector<std::unique_ptr<SpiDevice>> devices;
        devices.push_back(std::make_unique<SpiWire>(wire));
        if (echo) {
            devices.push_back(std::make_unique<EchoDevice>(EchoOptions{{0, 0, true}, 0x00}));
        }
        ChipOptions options;
        options.timing = HostLinkTiming::Instant;
        options.bus.wholeBytes = wholeBytes;
        options.bus.lowFloat = lowFloat;
        chip = std::make_unique<Chip>(options, std::move(devices), atMs(0));
        chip->setBitMode(0, kBitModeEngine);
    }

    Bytes run(const Bytes &stream) {
        chip->write(stream.data(), stream.size(), atMs(0));
        Bytes out(chip->queued(atMs(0)));
        out.resize(chip->link().read(out.data(), out.size(), atMs(0)));
        return out;
    }
};

// The clock at 30 MHz, the low pins at `value` with the clock at the mode's idle level.
Bytes setUp(uint32_t mode, uint8_t value = kReleased) {
    const uint8_t idle = mode >= 2 ? SpiBus::kSclk : 0;
    return {CMD_CLOCK_DIV5_OFF,
            CMD_SET_CLOCK_DIVISOR,
            0,
            0,
            CMD_SET_LOW_PINS,
            static_cast<uint8_t>(value | idle),
            kDirection};
}

void append(Bytes &s, ShiftFamily family, uint32_t mode, const Bytes &data) {
    const auto length = Cmd_EncodeByteLength(static_cast<uint32_t>(data.size()));
    s.insert(s.end(), {Cmd_ShiftOpcode(family, mode), length[0], length[1]});
    if (family & SHIFT_DATA_OUT) {
        s.insert(s.end(), data.begin(), data.end());
    }
}

const Bytes kData{0xA5, 0x01, 0x80, 0x7E, 0xFF, 0x00, 0xC3, 0x5A, 0x3C, 0x96, 0x69, 0x0F};

Bytes each(const Bytes &data, uint8_t (*f)(uint8_t)) {
    Bytes out;
    for (uint8_t b : data) {
        out.push_back(f(b));
    }
    return out;
}

// Full duplex in each mode, nothing selected: the bytes sent, or what the fault makes of them.
TEST(WireLoop, FullDuplexReadsDataOutInEveryMode) {
    struct Case {
        const char *what;
        SpiWireOptions wire;
        Bytes expected;
    };
    // The top bit of every third byte, counted from power-up.
    Bytes flipped = kData;
    for (size_t i = 2; i < flipped.size(); i += 3) {
        flipped[i] ^= 0x80;
    }
    const Case cases[] = {
        {"sound", {}, kData},
        {"stuck low", {Fault::StuckLow, 0}, Bytes(kData.size(), 0x00)},
        {"stuck high", {Fault::StuckHigh, 0}, Bytes(kData.size(), 0xFF)},
        {"inverted", {Fault::Inverted, 0}, each(kData, [](uint8_t b) -> uint8_t { return ~b; })},
        {"flip every third byte", {Fault::FlipEvery, 3}, flipped},
        {"flip every byte",
         {Fault::FlipEvery, 1},
         each(kData, [](uint8_t b) -> uint8_t { return b ^ 0x80; })},
    };
    for (const Case &c : cases) {
        for (uint32_t mode = 0; mode < 4; ++mode) {
            for (bool wholeBytes : {true, false}) {
                const std::string where = std::string(c.what) + ", mode " + std::to_string(mode) +
                                          (wholeBytes ? ", whole bytes" : ", edges");
                // The clock floats at its idle level, so no edge comes before the bytes.
                Loop loop(c.wire, wholeBytes, mode >= 2 ? 0xFF : 0xFE);
                Bytes s = setUp(mode);
                // Two commands: the count runs on from one to the next.
                append(s, SHIFT_BYTES_OUT_IN, mode, Bytes(kData.begin(), kData.begin() + 7));
                append(s, SHIFT_BYTES_OUT_IN, mode, Bytes(kData.begin() + 7, kData.end()));
                EXPECT_EQ(loop.run(s), c.expected) << where;
                EXPECT_EQ(loop.chip->bus().wholeBytes(), wholeBytes ? kData.size() : 0u) << where;
            }
        }
    }
}

// A clock edge outside a byte moves the flipped bit, one bit per two edges, and loses none.
TEST(WireLoop, StrayEdgesMoveTheFlippedBit) {
    for (bool wholeBytes : {true, false}) {
        Loop loop({Fault::FlipEvery, 3}, wholeBytes, 0xFE);
        Bytes s = setUp(0);
        // The clock up and down again before the bytes.
        s.insert(s.end(), {CMD_SET_LOW_PINS, kReleased | SpiBus::kSclk, kDirection});
        s.insert(s.end(), {CMD_SET_LOW_PINS, kReleased, kDirection});
        append(s, SHIFT_BYTES_OUT_IN, 0, kData);
        Bytes expected = kData;
        for (size_t i = 1; i < expected.size(); i += 3) {
            expected[i] ^= 0x01;  // the last bit of the byte before
        }
        EXPECT_EQ(loop.run(s), expected) << wholeBytes;
    }
}

// Without data out a read clocks in the level data out rests at; a pin sample sees data in at
// that level too, with no clock at all; a selected device meets the wire as a wired AND.
TEST(WireLoop, DataInFollowsDataOutAtAllTimes) {
    for (bool wholeBytes : {true, false}) {
        Loop loop({}, wholeBytes);
        Bytes s = setUp(0, kReleased | SpiBus::kMosi);
        s.insert(s.end(), {CMD_GET_LOW_PINS});
        append(s, SHIFT_BYTES_IN, 0, Bytes(3));
        append(s, SHIFT_BYTES_OUT, 0, {0x5A});  // ends on a low bit
        append(s, SHIFT_BYTES_IN, 0, Bytes(3));
        s.insert(s.end(), {CMD_GET_LOW_PINS});
        EXPECT_EQ(loop.run(s), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xF8}))
            << wholeBytes;

        Loop shared({}, wholeBytes, 0xFF, true);
        Bytes t = setUp(0, 0x00);  // the echo selected
        append(t, SHIFT_BYTES_OUT_IN, 0, {0xF0, 0x3C, 0xFF});
        // The echo answers 0x00 first, then each byte before; the wire the byte itself.
        EXPECT_EQ(shared.run(t), (Bytes{0x00, 0xF0 & 0x3C, 0x3C & 0xFF})) << wholeBytes;
    }
}

}  // namespace
