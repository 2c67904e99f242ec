// Full duplex through the echo device: each byte comes back one byte later, most significant bit
// first, in every mode; a master in the wrong mode reads data shifted by one bit.
#include <gtest/gtest.h>

#include <vector>

#include "bus/spi_bus.h"
#include "bus_driver.h"
#include "devices/echo.h"

namespace {

class EchoModeTest : public ::testing::TestWithParam<int> {};

TEST_P(EchoModeTest, AnswersEachByteWithThePreviousOne) {
    int mode = GetParam();
    SpiBus bus;
    auto &echo = bus.emplace<EchoDevice>(EchoOptions{{mode, 3, true}, 0x6E});
    BusDriver driver(bus, mode);
    std::vector<uint8_t> sent{0x81, 0x3C, 0xF0, 0x01};
    EXPECT_EQ(driver.frame(3, sent), (std::vector<uint8_t>{0x6E, 0x81, 0x3C, 0xF0}));
    EXPECT_EQ(echo.received(), sent);
}

INSTANTIATE_TEST_SUITE_P(Modes, EchoModeTest, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int> &param) {
                             return "Mode" + std::to_string(param.param);
                         });

struct Mismatch {
    int device;
    int master;
    std::vector<uint8_t> answer;
};

class EchoMismatchTest : public ::testing::TestWithParam<Mismatch> {};

TEST_P(EchoMismatchTest, WrongModeShiftsTheAnswerByOneBit) {
    const Mismatch &c = GetParam();
    SpiBus bus;
    auto &echo = bus.emplace<EchoDevice>(EchoOptions{{c.device, 0, true}, 0x00});
    BusDriver driver(bus, c.master);
    std::vector<uint8_t> sent{0x81, 0x3C};
    EXPECT_EQ(driver.frame(0, sent), c.answer);
    EXPECT_EQ(echo.received(), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EchoMismatchTest,
    ::testing::Values(
        // The first falling edge shifts before the first sample: one bit early, the register's
        // own input coming out last.
        Mismatch{0, 3, {0x01, 0x02}},
        // The device shifts on the edge after the master sampled: one bit late.
        Mismatch{3, 0, {0x00, 0x40}}),
    [](const ::testing::TestParamInfo<Mismatch> &param) {
        return "Device" + std::to_string(param.param.device) + "Master" +
               std::to_string(param.param.master);
    });

}  // namespace
