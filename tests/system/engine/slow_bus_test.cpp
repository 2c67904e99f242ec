// Transfers whose bus time is longer than the driver's 5 s timeouts, at the slowest clocks, in
// real timing: the library waits as long as the bus needs, so they complete whole, and the call
// after them gets its own answer, not a late byte of theirs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "engine_system_fixture.h"

namespace {

using ::testing::Each;

// 64 bytes at 92 Hz take 5.6 s.
TEST_F(EngineThroughDriver, AReadLongerThanTheTimeoutCompletes) {
    DeviceHandle h = openInitialised("slow-pattern.json", 92);
    std::vector<uint8_t> rx(64, 0);
    uint32_t moved = 0;
    EXPECT_EQ(SPI_Read(h, rx.data(), 64, &moved, XFER_CS_ASSERT), 0u);
    EXPECT_EQ(moved, 64u);
    EXPECT_THAT(rx, Each(0x11));
    uint8_t value = 0xEE;
    EXPECT_EQ(GPIO_Read(h, &value), 0u);
    EXPECT_EQ(value, 0x5A);
}

TEST_F(EngineThroughDriver, ATransactionLongerThanTheTimeoutCompletes) {
    DeviceHandle h = openInitialised("slow-pattern.json", 92);
    std::vector<uint8_t> rx(64, 0);
    const SpiSegment segment{nullptr, rx.data(), 64, XFER_CS_ASSERT | XFER_CS_RELEASE, 0};
    uint32_t done = 0;
    EXPECT_EQ(SPI_Transfer(h, &segment, 1, &done, nullptr), 0u);
    EXPECT_EQ(done, 1u);
    EXPECT_THAT(rx, Each(0x11));
}

// The chip's 4 KiB command buffer takes the rest of a write only as the bus clocks it out: 7,000
// bytes beyond it at 10 kHz take 5.6 s.
TEST_F(EngineThroughDriver, AWriteLongerThanTheTimeoutCompletes) {
    DeviceHandle h = openInitialised("slow-pattern.json", 10000);
    const std::vector<uint8_t> tx(4096 + 7000, 0xA5);
    uint32_t moved = 0;
    EXPECT_EQ(SPI_Write(h, tx.data(), static_cast<uint32_t>(tx.size()), &moved, XFER_CS_ASSERT),
              0u);
    EXPECT_EQ(moved, tx.size());
}

}  // namespace
