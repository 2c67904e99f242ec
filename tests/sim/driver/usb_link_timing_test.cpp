// The USB link's cost in real timing: a write lasts at least one bus frame and its bytes' bulk
// time, and a read that has to wait for its answers lasts at least a frame after they come.
// Only lower bounds are checked: a loaded machine makes every call slower, never faster.
#include <chrono>

#include <gmock/gmock.h>

#include "driver/usb_link.h"
#include "driver_engine_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

struct LinkCase {
    const char *name;
    uint32_t type;
    uint32_t locationId;
    nanoseconds frame;
};

class UsbLink : public DriverEngine, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(UsbLink, WritesAndWaitingReadsTakeTheirFrames) {
    const LinkCase &c = GetParam();
    build({{"timing", "real"},
           {"devices",
            {{{"type", c.type}, {"locationId", c.locationId}, {"serialNumber", "TS-LINK"}}}}});
    const UsbLinkCost cost = usbLinkCost(chipModel(chipTypeOf(c.type)));
    ASSERT_EQ(cost.frame, c.frame);
    UbHandle h = engineAt(0);

    Bytes command{0x11, 0x9F, 0x0F};  // 4000 bytes out, no answer
    command.resize(3 + 4000, 0x55);
    auto start = Clock::now();
    write(h, command);
    EXPECT_GE(Clock::now() - start, cost.of(command.size()));

    // At the slowest clock four bytes out keep the bus busy for tens of milliseconds, so the
    // probe's flushed answer is not yet there when the read asks, however late it asks.
    write(h, Bytes{0x86, 0xFF, 0xFF, 0x11, 0x03, 0x00, 1, 2, 3, 4, 0xAA, 0x87});
    start = Clock::now();
    EXPECT_THAT(read(h, 2), ::testing::ElementsAre(0xFA, 0xAA));
    EXPECT_GE(Clock::now() - start, cost.frame);
}

INSTANTIATE_TEST_SUITE_P(Chips, UsbLink,
                         ::testing::Values(LinkCase{"HighSpeed", 6, 0x21, nanoseconds(125'000)},
                                           LinkCase{"FullSpeed", 4, 0x11, nanoseconds(1'000'000)}),
                         [](const ::testing::TestParamInfo<LinkCase> &p) { return p.param.name; });

}  // namespace
