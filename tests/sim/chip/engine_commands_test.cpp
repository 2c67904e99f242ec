// The command interpreter against whole command streams: what the chip answers, and that the
// answer does not depend on how the stream is cut into writes.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "engine_test_support.h"

namespace {

struct StreamCase {
    const char *name;
    uint32_t deviceType;
    Bytes stream;
    Bytes answer;
    bool stalls = false;  // the engine ends stalled, the bytes after the stall unexecuted
};

// Input levels: low byte 0xFF except line 2 (data in) low, so the I/O line (5) and the return
// clock (7) read high unless driven; high byte 0x5A.
const StreamCase kStreams[] = {
    {"probe", 6, {0xAA}, {0xFA, 0xAA}},
    {"two probes", 6, {0xAA, 0xAB}, {0xFA, 0xAA, 0xFA, 0xAB}},
    {"flush alone answers nothing", 6, {0x87}, {}},
    {"sample low mixes outputs and inputs", 6, {0x80, 0x08, 0x0B, 0x81, 0x87}, {0xF8}},
    {"sample high mixes outputs and inputs", 6, {0x82, 0x30, 0xF0, 0x83, 0x87}, {0x3A}},
    {"outputs read their driven level", 6, {0x80, 0x00, 0xFF, 0x81}, {0x00}},
    {"bytes in from a low data line", 6, {0x20, 0x01, 0x00, 0x87}, {0x00, 0x00}},
    {"bits in through loopback read line 1", 6, {0x84, 0x80, 0x02, 0x03, 0x22, 0x02}, {0x07}},
    {"full duplex through loopback", 6, {0x84, 0x31, 0x01, 0x00, 0xA5, 0x3C}, {0xA5, 0x3C}},
    {"bits full duplex through loopback", 6, {0x84, 0x33, 0x02, 0xA0}, {0x05}},
    // A bit count takes the low three bits of its operand: 0xFA is three bits, as 0x02 is.
    {"bit length from its low three bits", 6, {0x84, 0x33, 0xFA, 0xA0, 0x81}, {0x05, 0xFB}},
    {"bits in length from its low three bits", 6, {0x84, 0x80, 0x02, 0x03, 0x22, 0xFA}, {0x07}},
    {"bytes out data is not taken as opcodes",
     6,
     {0x11, 0x01, 0x00, 0xAA, 0x81, 0xAB},
     {0xFA, 0xAB}},
    {"bits out data is not taken as an opcode", 6, {0x13, 0x07, 0xAA, 0x87}, {}},
    {"operands are not taken as opcodes", 6, {0x86, 0xAA, 0xAB, 0x80, 0xAA, 0x00, 0x87}, {}},
    {"unknown above 0x80",
     6,
     {0x90, 0x9B, 0x9E, 0xFF},
     {0xFA, 0x90, 0xFA, 0x9B, 0xFA, 0x9E, 0xFA, 0xFF}},
    {"no data either way is unknown", 6, {0x00, 0x0F}, {0xFA, 0x00, 0xFA, 0x0F}},
    {"bit 6 set is unknown", 6, {0x40, 0x7F, 0x6B}, {0xFA, 0x40, 0xFA, 0x7F, 0xFA, 0x6B}},
    {"the byte after a bad command is an opcode", 6, {0x98, 0x81}, {0xFA, 0x98, 0xFB}},
    {"divide by 5 known on high speed", 7, {0x8A, 0x8B, 0x87}, {}},
    {"divide by 5 unknown on full speed", 4, {0x8A, 0x8B, 0x81}, {0xFA, 0x8A, 0xFA, 0x8B, 0xFB}},
    // Three-phase clocking and clocks without data answer nothing; their lengths are operands,
    // here bytes that would be bad commands if taken as opcodes. The full-speed chip knows none
    // of them, so every byte is an opcode.
    {"three-phase and clocks without data",
     6,
     {0x8C, 0x8E, 0xAA, 0x8F, 0xAA, 0x00, 0x8D, 0x81},
     {0xFB}},
    {"the same on the quad chip", 7, {0x8C, 0x8E, 0xAA, 0x8F, 0xAA, 0x00, 0x8D, 0x81}, {0xFB}},
    {"high-speed clocking unknown on full speed",
     4,
     {0x8C, 0x8E, 0xAA, 0x8F, 0xAA, 0x00, 0x8D, 0x81},
     {0xFA, 0x8C, 0xFA, 0x8E, 0xFA, 0xAA, 0xFA, 0x8F, 0xFA, 0xAA, 0xFA, 0x00, 0xFA, 0x8D, 0xFB}},
    {"clocking until the line and adaptive unknown on full speed",
     4,
     {0x94, 0x95, 0x96, 0x97, 0x9C, 0x9D, 0x81},
     {0xFA, 0x94, 0xFA, 0x95, 0xFA, 0x96, 0xFA, 0x97, 0xFA, 0x9C, 0xFA, 0x9D, 0xFB}},
    // The waits and clocking until the I/O line: a level already there ends them at once; one
    // that is not never comes, and nothing after them is executed. Answers made before go.
    // Every chip has the waits, the full-speed one included.
    {"wait for a high line passes", 6, {0x88, 0x81}, {0xFB}},
    {"wait for a high line passes on full speed", 4, {0x88, 0x81}, {0xFB}},
    {"wait for a low line never ends on full speed", 4, {0x81, 0x89, 0x81}, {0xFB}, true},
    {"wait for a low line never ends", 6, {0x81, 0x89, 0x81, 0xAA}, {0xFB}, true},
    {"wait sees the chip's own output", 6, {0x80, 0x00, 0x20, 0x89, 0x81}, {0xDB}},
    {"wait for its own low output to go high", 7, {0x80, 0x00, 0x20, 0x88, 0x81}, {}, true},
    {"clock until high passes", 8, {0x94, 0x81}, {0xFB}},
    {"clock until low never ends", 6, {0x95, 0x81}, {}, true},
    // Bytes of clocks until the line: none or all, and their length bytes are operands.
    {"bytes of clocks until the line", 6, {0x9C, 0xFF, 0xFF, 0x9D, 0xAA, 0x00, 0x81}, {0xFB}},
    {"adaptive on and off", 6, {0x96, 0x97, 0x81}, {0xFB}},
    // Adaptive clocking: the return clock reads high, so the first trailing edge stalls the
    // engine and the byte clocked in never comes.
    {"adaptive stalls a shift", 6, {0x84, 0x96, 0x31, 0x00, 0x00, 0xA5, 0x81}, {}, true},
    {"adaptive stalls bits out and in", 6, {0x84, 0x96, 0x33, 0x07, 0xA5, 0x81}, {}, true},
    {"adaptive stalls bits in", 6, {0x84, 0x96, 0x22, 0x07, 0x81}, {}, true},
    {"adaptive stalls clocks without data", 6, {0x96, 0x8E, 0x00, 0x81}, {}, true},
    // The high pin byte: eight lines on the dual and single high-speed chips, four on the dual
    // full-speed chip (the others read low), none on the quad chip, which does not know the
    // commands.
    {"eight high lines", 6, {0x82, 0x35, 0xF3, 0x83}, {0x39}},
    {"eight high lines on the single chip", 8, {0x82, 0x35, 0xF3, 0x83}, {0x39}},
    {"four high lines on full speed", 4, {0x82, 0x35, 0xF3, 0x83}, {0x09}},
    {"no high lines on the quad chip", 7, {0x83, 0x82, 0x87}, {0xFA, 0x83, 0xFA, 0x82}},
};

class EngineStreams : public ::testing::TestWithParam<StreamCase> {};

Bytes run(const StreamCase &c, const std::vector<size_t> &cuts) {
    FixedLevelWorld world(0xFB, 0x5A);
    EngineOptions options;
    options.chip = chipTypeOf(c.deviceType);
    TestChip chip(world, options);
    size_t from = 0;
    for (size_t cut : cuts) {
        chip.write(Bytes(c.stream.begin() + from, c.stream.begin() + cut));
        from = cut;
    }
    chip.write(Bytes(c.stream.begin() + from, c.stream.end()));
    EXPECT_EQ(chip.engine.stalled(), c.stalls);
    EXPECT_EQ(chip.engine.midCommand(), c.stalls);
    return chip.readAll();
}

TEST_P(EngineStreams, AnswerIsTheSameHoweverTheStreamIsSplit) {
    const StreamCase &c = GetParam();
    EXPECT_EQ(run(c, {}), c.answer) << "in one write";
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
        EXPECT_EQ(run(c, {cut}), c.answer) << "split before byte " << cut;
    }
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
        everyByte.push_back(cut);
    }
    EXPECT_EQ(run(c, everyByte), c.answer) << "one byte per write";
}

INSTANTIATE_TEST_SUITE_P(Table, EngineStreams, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase> &param) {
                             std::string name;
                             for (const char *p = param.param.name; *p; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) {
                                     name += *p;
                                 }
                             }
                             return name;
                         });

TEST(EngineStream, WaitsForTheDataOfAByteCountedCommand) {
    FixedLevelWorld world;
    TestChip chip(world);
    chip.write({0x84, 0x31, 0x02, 0x00, 0x11});
    EXPECT_TRUE(chip.engine.midCommand());
    EXPECT_EQ(chip.readAll(), (Bytes{0x11}));
    chip.write({0x22});
    chip.write({0x33, 0xAA});
    EXPECT_FALSE(chip.engine.midCommand());
    EXPECT_EQ(chip.readAll(), (Bytes{0x22, 0x33, 0xFA, 0xAA}));
}

TEST(EngineStream, LongestByteCountMovesAllItsBytes) {
    FixedLevelWorld world;
    TestChip chip(world);
    chip.write({0x24, 0xFF, 0xFF, 0xAA});
    const Bytes answer = chip.readAll();
    ASSERT_EQ(answer.size(), 65536u + 2);
    EXPECT_EQ(answer[65535], 0xFF);
    EXPECT_EQ(answer[65536], 0xFA);
}

TEST(EngineMode, ResetModeSendsBytesAsSerialDataWithoutAnswer) {
    FixedLevelWorld world;
    TestChip chip(world);
    chip.engine.setBitMode(0, UB_BITMODE_RESET);
    chip.write({0xAA, 0x81, 0x87});
    EXPECT_TRUE(chip.readAll().empty());
    EXPECT_EQ(chip.engine.serialBytesSent(), 3u);
    chip.engine.setBitMode(0, UB_BITMODE_ENGINE);
    chip.write({0xAA});
    EXPECT_EQ(chip.readAll(), (Bytes{0xFA, 0xAA}));
    EXPECT_FALSE(chip.engine.setBitMode(0, 0x01));
    EXPECT_TRUE(chip.engine.engineMode());
}

TEST(EngineMode, PartialCommandIsDroppedByBitModePurgeAndReset) {
    struct Step {
        const char *what;
        void (*clear)(TestChip &);
    };
    const Step steps[] = {
        {"bit mode", [](TestChip &c) { c.engine.setBitMode(0, UB_BITMODE_ENGINE); }},
        {"purge tx", [](TestChip &c) { c.engine.dropPartialCommand(); }},
        {"reset",
         [](TestChip &c) {
             c.engine.reset(atMs(0));
             c.engine.setBitMode(0, UB_BITMODE_ENGINE);
         }},
    };
    for (const Step &s : steps) {
        FixedLevelWorld world;
        TestChip chip(world);
        chip.write({0x80, 0x01});  // waits for its direction byte
        s.clear(chip);
        chip.write({0xAB});
        EXPECT_EQ(chip.readAll(), (Bytes{0xFA, 0xAB})) << s.what;
        EXPECT_EQ(chip.engine.pins(PinBank::Low), PinBankState{}) << s.what;
    }
}

TEST(EngineMode, PurgeRxDropsAnswersAndKeepsThePartialCommand) {
    FixedLevelWorld world;
    TestChip chip(world);
    chip.write({0xAA, 0x80, 0x01});
    chip.link.purge();
    EXPECT_TRUE(chip.readAll().empty());
    chip.write({0x03, 0x81});
    EXPECT_EQ(chip.readAll(), (Bytes{0xFD}));
}

TEST(EngineMode, ResetRestoresPowerUpState) {
    FixedLevelWorld world;
    TestChip chip(world);
    chip.write(
        {0x84, 0x8C, 0x96, 0x8A, 0x86, 0x05, 0x00, 0x80, 0x09, 0x0B, 0x82, 0x01, 0x01, 0xAA});
    chip.engine.reset(atMs(0));
    EXPECT_FALSE(chip.engine.engineMode());
    EXPECT_FALSE(chip.engine.loopback());
    EXPECT_FALSE(chip.engine.threePhase());
    EXPECT_FALSE(chip.engine.adaptive());
    EXPECT_TRUE(chip.engine.divideBy5());
    EXPECT_EQ(chip.engine.divisor(), 0);
    EXPECT_EQ(chip.engine.pins(PinBank::Low), PinBankState{});
    EXPECT_EQ(chip.engine.pins(PinBank::High), PinBankState{});
    EXPECT_TRUE(chip.readAll().empty());
}

}  // namespace
