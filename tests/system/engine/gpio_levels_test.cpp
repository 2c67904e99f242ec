// GPIO_Write and GPIO_Read move the high byte's levels through the simulated pins of an
// initialised channel: outputs read back as driven, inputs as the outside world's levels (0x5A
// in the configuration); on the quad high-speed chip, which has no high byte, they are refused.
#include <gtest/gtest.h>

#include "engine_system_fixture.h"

namespace {

TEST_F(EngineThroughDriver, HighByteReadsOutputsAsDrivenAndInputsAsConfigured) {
    struct Case {
        uint8_t direction, value, expected;
    };
    const Case cases[] = {
        {0x00, 0xFF, 0x5A},  // all inputs: the value bits mean nothing
        {0xFF, 0x3C, 0x3C},  // all outputs
        {0xF0, 0xA0, 0xAA},  // upper half driven, lower half from outside
        {0x0F, 0x00, 0x50},
    };
    DeviceHandle h = openInitialised("engine-instant.json");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.direction) + "/" + std::to_string(c.value));
        ASSERT_EQ(GPIO_Write(h, c.direction, c.value), 0u);
        uint8_t value = 0;
        ASSERT_EQ(GPIO_Read(h, &value), 0u);
        EXPECT_EQ(value, c.expected);
    }
}

TEST_F(EngineThroughDriver, GpioWorksWithRealTiming) {
    DeviceHandle h = openInitialised("engine-real.json");
    ASSERT_EQ(GPIO_Write(h, 0x81, 0x01), 0u);
    uint8_t value = 0;
    ASSERT_EQ(GPIO_Read(h, &value), 0u);
    EXPECT_EQ(value, 0x01 | (0x5A & 0x7E));
}

// The quad high-speed chip's engine channels have no high byte: refused, nothing reaches the
// driver. The dual full-speed chip's channel has one, of four lines.
TEST_F(EngineThroughDriver, QuadChipRefusesTheHighByte) {
    DeviceHandle h = openInitialised("gpio-chips.json");
    const size_t lines = traceLines().size();
    uint8_t value = 0xEE;
    EXPECT_EQ(GPIO_Write(h, 0xFF, 0x00), static_cast<StatusCode>(UB_NOT_SUPPORTED));
    EXPECT_EQ(GPIO_Read(h, &value), static_cast<StatusCode>(UB_NOT_SUPPORTED));
    EXPECT_EQ(value, 0xEE);
    EXPECT_EQ(traceLines().size(), lines);

    h = openInitialised("gpio-chips.json", 1000000, 1);
    ASSERT_EQ(GPIO_Write(h, 0x0F, 0x05), 0u);
    ASSERT_EQ(GPIO_Read(h, &value), 0u);
    EXPECT_EQ(value & 0x0F, 0x05);
}

}  // namespace
