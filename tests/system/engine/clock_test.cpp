// The clock a channel really runs at: SPI_GetClock reports what the chip was programmed with (the
// rate the simulated chip's trace names), by the usual rounding or, with CFG_CLOCK_AT_MOST, the
// highest rate at or below the one asked.
#include <gtest/gtest.h>

#include "engine_system_fixture.h"
#include "spibridge.h"
#include "state.h"

namespace {

TEST_F(EngineThroughDriver, GetClockReportsTheRateTheChipRuns) {
    struct Case {
        uint32_t channel;  // 1: high-speed, 2: full-speed (type 4)
        uint32_t requested;
        bool atMost;
        StatusCode status;
        uint32_t rateHz;
        uint32_t divisor;
    };
    const Case cases[] = {
        {1, 20000000, false, 0, 30000000, 0},
        {1, 20000000, true, 0, 15000000, 1},
        {1, 7000000, false, 0, 7500000, 3},
        {1, 7000000, true, 0, 6000000, 4},
        {1, 5000000, false, 0, 6000000, 0},
        {1, 5000000, true, 0, 5000000, 5},
        {1, 1000000, true, 0, 1000000, 5},
        {1, 91, true, 6, 0, 0},
        {2, 20000000, true, 0, 6000000, 0},
        {2, 1000, false, 0, 1000, 5999},
        {2, 1000000, false, 0, 1000000, 5},
        {2, 91, true, 6, 0, 0},
        // A ceiling above every chip's fastest gives the chip's fastest; without it, refused.
        {1, 50000000, true, 0, 30000000, 0},
        {2, 31000000, true, 0, 6000000, 0},
        {1, UINT32_MAX, true, 0, 30000000, 0},
        {1, 30000001, false, 6, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.requested) + (c.atMost ? " at most" : "") + " on channel " +
                     std::to_string(c.channel));
        DeviceHandle h = load("engine-instant.json", c.channel);
        ASSERT_EQ(Registry_Add(h), 0u);
        uint32_t rate = 0, divisor = 0;
        EXPECT_EQ(SPI_GetClock(h, &rate, &divisor), CHANNEL_NOT_INITIALISED);
        SpiChannelConfig config{};
        config.clockHz = c.requested;
        config.latencyMs = 16;
        config.options = CFG_CS_ACTIVE_LOW | (c.atMost ? CFG_CLOCK_AT_MOST : 0u);
        config.pinWord = 0x0800;
        ASSERT_EQ(SPI_InitChannel(h, &config), c.status);
        if (c.status != 0) {
            EXPECT_EQ(lastClockHz(), 0u);  // refused before the chip heard of it
            continue;
        }
        ASSERT_EQ(SPI_GetClock(h, &rate, &divisor), 0u);
        EXPECT_EQ(rate, c.rateHz);
        EXPECT_EQ(divisor, c.divisor);
        EXPECT_EQ(lastClockHz(), c.rateHz);
        EXPECT_EQ(SPI_GetClock(h, &rate, nullptr), 0u);
    }
}

}  // namespace
