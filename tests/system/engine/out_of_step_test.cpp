// Answers lost on the way from the simulated chip: the call that meets the loss fails out of
// step instead of handing on bytes that moved up, the channel refuses the calls after it, so no
// late byte passes for another call's answer, and SPI_InitChannel brings it back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "engine_system_fixture.h"

namespace {

// The synchronisation's two echoes are the chip's first four answers, so with every twelfth
// answer lost the eighth byte of the first transfer goes: 07 of 01 to 0a, which the echo answers
// with the byte before.
TEST_F(EngineThroughDriver, LostAnswerByteFailsTheTransferAndTheNextCallUntilInit) {
    DeviceHandle h = openInitialised("lossy-echo.json");
    const uint8_t tx[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t rx[10] = {};
    uint32_t moved = 99;
    EXPECT_EQ(SPI_ReadWrite(h, rx, tx, 10, &moved, XFER_CS_ASSERT | XFER_CS_RELEASE),
              CHANNEL_OUT_OF_STEP);
    EXPECT_EQ(moved, 9u);  // what came, moved up past the lost byte

    const size_t lines = traceLines().size();
    uint8_t value = 0xEE;
    EXPECT_EQ(GPIO_Read(h, &value), CHANNEL_OUT_OF_STEP);
    EXPECT_EQ(SPI_ReadWrite(h, rx, tx, 10, &moved, 0), CHANNEL_OUT_OF_STEP);
    EXPECT_EQ(value, 0xEE);
    EXPECT_EQ(traceLines().size(), lines);

    ASSERT_EQ(SPI_InitChannel(h, &channelConfig()), 0u);
    EXPECT_EQ(GPIO_Read(h, &value), 0u);
    EXPECT_EQ(value, 0x5A);
}

}  // namespace
