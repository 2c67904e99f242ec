// Trace text of command streams, as a failing test or the simulator's trace shows them.
#include <gtest/gtest.h>

#include <string>

#include "engine_test_support.h"
#include "output/command_text.h"

namespace {

using Lines = std::vector<std::string>;

// Compares the text made from command bytes with expected lines, by two paths. The first two tests
// give raw bytes to a CommandDecoder, which keeps its state between writes, so a command may be
// split over several. The last one runs bytes through an engine and turns what its observer
// reports into text. The chip type matters in both, since a command of one type is a bad command
// on another.
Lines decodeAll(CommandDecoder &d, const std::vector<Bytes> &writes) {
    Lines all;
    for (const Bytes &w : writes) {
        for (std::string &line : d.decode(w.data(), w.size())) {
            all.push_back(std::move(line));
        }
    }
    return all;
}

struct DecodeCase {
    uint32_t deviceType;
    std::vector<Bytes> writes;
    Lines lines;
};

TEST(DecoderTrace, NamesCommandsAndOperands) {
    // Lengths come low byte first and one less than the count: 0x00 0x01 is 256, so 257 bytes. The
    // clock is 30 MHz / (divisor + 1) with divide by 5 off, and 6 MHz / (divisor + 1) with it on
    // or on type 4: divisor 6 gives 30000000 / 7 = 4285714 Hz, rounded down. Data split over two
    // writes gives a line for each part. A bad command takes one byte, so what would be its
    // operands are read as commands.
    const DecodeCase cases[] = {
        {6,
         {{0x84}, {0xAA}, {0xAB}, {0x8B}, {0x86, 0x05, 0x00}, {0x85}},
         {"loopback on", "bad command 0xAA", "bad command 0xAB", "divide by 5 on",
          "clock divisor 5 (1000000 Hz)", "loopback off"}},
        {7,
         {{0x8A, 0x86, 0x02, 0x00, 0x86, 0x06, 0x00}},
         {"divide by 5 off", "clock divisor 2 (10000000 Hz)", "clock divisor 6 (4285714 Hz)"}},
        {6, {{0x86, 0x00, 0x00}}, {"clock divisor 0 (6000000 Hz)"}},  // divide-by-5 on after reset
        {4, {{0x8A, 0x86, 0x1D, 0x00}}, {"bad command 0x8A", "clock divisor 29 (200000 Hz)"}},
        {6,
         {{0x80, 0x08, 0x0B, 0x82, 0x0F, 0xFF, 0x81, 0x83, 0x87}},
         {"set low pins value 0x08 direction 0x0B", "set high pins value 0x0F direction 0xFF",
          "get low pins", "get high pins", "flush to host"}},
        {6,
         {{0x11, 0x05, 0x00}, {0xE8, 0, 0, 0, 0, 0x01}},
         {"bytes out falling edge MSB first 6 bytes", "data E8 00 00 00 00 01"}},
        {6,
         {{0x31, 0x06, 0x00, 0xE8}, {0, 0, 0, 0, 0, 0, 0x87}},
         {"bytes out falling edge in rising edge MSB first 7 bytes", "data E8",
          "data 00 00 00 00 00 00", "flush to host"}},
        {6,
         {{0x20, 0x00, 0x00, 0x26, 0x02, 0x3D, 0x00, 0x00, 0x00, 0x12, 0x07, 0x80}},
         {"bytes in rising edge MSB first 1 byte", "bits in falling edge MSB first 3 bits",
          "bytes out falling edge in falling edge LSB first 1 byte", "data 00",
          "bits out rising edge MSB first 8 bits", "data 80"}},
        {6,
         {{0x80}, {0x08}, {0x0B, 0x00, 0x40}},
         {"set low pins value 0x08 direction 0x0B", "bad command 0x00", "bad command 0x40"}},
        {6,
         {{0x8C, 0x8E, 0x07, 0x8F, 0x0B, 0x00, 0x8D}},
         {"three-phase clocking on", "clock 8 bits without data", "clock 12 bytes without data",
          "three-phase clocking off"}},
        {8,
         {{0x8E}, {0x00, 0x8F, 0x00}, {0x01}},
         {"clock 1 bit without data", "clock 257 bytes without data"}},
        {4, {{0x8C, 0x8E, 0x07}}, {"bad command 0x8C", "bad command 0x8E", "bad command 0x07"}},
        {7,
         {{0x88, 0x89, 0x94, 0x95, 0x96, 0x97, 0x9C, 0x00}, {0x00, 0x9D, 0xFF, 0xFF}},
         {"wait for I/O line high", "wait for I/O line low", "clock until I/O line high",
          "clock until I/O line low", "adaptive clocking on", "adaptive clocking off",
          "clock up to 1 byte until I/O line high", "clock up to 65536 bytes until I/O line low"}},
        {4,
         {{0x88, 0x89, 0x96, 0x9C, 0x00}},
         {"wait for I/O line high", "wait for I/O line low", "bad command 0x96", "bad command 0x9C",
          "bad command 0x00"}},
    };
    for (const DecodeCase &c : cases) {
        // A new decoder for each case, because state would carry over: the divisor 0 case needs
        // divide by 5 on, and the case before it turns that off.
        CommandDecoder decoder(chipTypeOf(c.deviceType));
        EXPECT_EQ(decodeAll(decoder, c.writes), c.lines);
    }
}

TEST(DecoderTrace, LongDataIsShortened) {
    CommandDecoder decoder(chipTypeOf(6));
    // 0x0013 is 19, so 20 data bytes follow; any surplus would be decoded as further commands.
    Bytes w{0x10, 0x13, 0x00};
    w.resize(w.size() + 20, 0xAB);
    const Lines lines = decoder.decode(w.data(), w.size());
    ASSERT_EQ(lines.size(), 2u);
    std::string shown = "data";
    for (int i = 0; i < 16; ++i) {
        shown += " AB";
    }
    EXPECT_EQ(lines[1], shown + " (20 bytes)");
}

TEST(DecoderTrace, EngineTracesTheCommandsItExecutes) {
    FixedLevelWorld world;
    EngineOptions options;
    options.chip = chipTypeOf(4);
    // Declared before the chip, so it outlives the observer that holds a reference to it.
    Lines lines;
    TestChip chip(world, options);
    chip.engine.setObserver([&](const EngineActivity &a) { lines.push_back(describeActivity(a)); });
    chip.write({0x8B, 0x86, 0x1D});
    // The first 0x00 completes the clock divisor command begun in the write before; the two parts
    // give one line.
    chip.write({0x00, 0x13, 0x00, 0x80});
    // After this the bytes are plain serial data, so 0x01 and 0x02 are reported as a byte count
    // and not as bad commands.
    chip.engine.setBitMode(0, UB_BITMODE_RESET);
    chip.write({0x01, 0x02});
    EXPECT_EQ(lines, (Lines{"bad command 0x8B", "clock divisor 29 (200000 Hz)",
                            "bits out falling edge MSB first 1 bit", "serial data 2 bytes"}));
}

}  // namespace
