// Internal loopback: whatever the edges, the bit order or the clock's idle level, full duplex
// returns what was sent, while the world still sees the clock and data out.
#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace {

class EngineLoopback : public ::testing::TestWithParam<uint8_t> {};

// Each full-duplex opcode: bit 0 out edge, bit 2 in edge, bit 3 bit order.
const uint8_t kDuplexBytes[] = {0x30, 0x31, 0x34, 0x35, 0x38, 0x39, 0x3C, 0x3D};

TEST_P(EngineLoopback, BytesComeBackAsSent) {
    const Bytes data{0xA5, 0x01, 0x80, 0x7E, 0xFF, 0x00, 0xC3};
    for (uint8_t idle : {0x00, 0x01}) {
        RecordingPinWorld world;
        TestChip chip(world);
        chip.write({0x84, 0x80, idle, 0x03, GetParam(), 0x06, 0x00});
        chip.write(data);
        EXPECT_EQ(chip.readAll(), data) << "opcode " << int(GetParam()) << " idle " << int(idle);
        // Eight cycles of two edges per byte reached the world.
        int edges = 0;
        for (size_t i = 1; i < world.drives().size(); ++i) {
            edges += ((world.drives()[i].value ^ world.drives()[i - 1].value) & 1) != 0;
        }
        EXPECT_EQ(edges, 16 * static_cast<int>(data.size()));
    }
}

TEST_P(EngineLoopback, BitsComeBackAtTheEndTheBitOrderFills) {
    const auto opcode = static_cast<uint8_t>(GetParam() | 0x02);
    const bool lsbFirst = (opcode & 0x08) != 0;
    const uint8_t sent = 0xB6;
    for (int bits = 1; bits <= 8; ++bits) {
        FixedLevelWorld world;
        TestChip chip(world);
        chip.write({0x84, opcode, static_cast<uint8_t>(bits - 1), sent});
        // MSB first sends bits 7 down and shifts them in at bit 0; LSB first sends bits 0 up
        // and shifts them in at bit 7.
        const auto expected =
            static_cast<uint8_t>(lsbFirst ? (sent << (8 - bits)) : (sent >> (8 - bits)));
        EXPECT_EQ(chip.readAll(), (Bytes{expected})) << "opcode " << int(opcode) << ", " << bits;
    }
}

INSTANTIATE_TEST_SUITE_P(AllEdgesAndOrders, EngineLoopback, ::testing::ValuesIn(kDuplexBytes),
                         [](const ::testing::TestParamInfo<uint8_t> &param) {
                             const char hex[] = "0123456789ABCDEF";
                             return std::string("Opcode") + hex[param.param >> 4] +
                                    hex[param.param & 0x0F];
                         });

TEST(EngineLoopbackSwitch, OffTakesDataInFromLineTwoAgain) {
    FixedLevelWorld world(0xFB);  // line 2 low
    TestChip chip(world);
    chip.write({0x84, 0x31, 0x00, 0x00, 0x5A, 0x85, 0x31, 0x00, 0x00, 0x5A});
    EXPECT_EQ(chip.readAll(), (Bytes{0x5A, 0x00}));
}

}  // namespace
