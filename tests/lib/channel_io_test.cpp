// The bus time a channel's commands are owed: clock periods at the divider's setting. A period
// off in the divisor doubles or halves it at the two fastest settings.
#include <gtest/gtest.h>

#include <cstdint>

#include "channel_io.h"
#include "state.h"

namespace {

TEST(ChannelBusTime, IsThePeriodsAtTheClockRoundedUp) {
    struct Case {
        uint32_t baseHz;
        uint32_t divisor;
        uint64_t periods;
        uint64_t us;
    };
    const Case cases[] = {
        {30000000, 0, 30, 1},              // 30 MHz
        {30000000, 1, 30, 2},              // 15 MHz
        {6000000, 0, 6, 1},                // 6 MHz
        {6000000, 1, 6, 2},                // 3 MHz
        {30000000, 0, 8ull << 16, 17477},  // a full byte piece, 17476.3 us
        {30000000, 0, 1, 1},               // a part of a microsecond counts whole
        {6000000, 0xFFFF, 1, 10923},       // the slowest clock, 91.6 Hz
        {0, 0, 1000, 0},                   // no clock programmed yet
    };
    for (const Case &c : cases) {
        ChannelEntry entry(nullptr);
        entry.clockBaseHz = c.baseHz;
        entry.clockDivisor = c.divisor;
        EXPECT_EQ(Channel_BusTimeUs(&entry, c.periods), c.us)
            << c.baseHz << " / " << c.divisor + 1 << ", " << c.periods << " periods";
    }
}

}  // namespace
