// The bus's lines: which device a chip select reaches, what floating lines read, and that
// devices ignore the clock while they are not selected.
#include <gtest/gtest.h>

#include <vector>

#include "bus/spi_bus.h"
#include "bus_driver.h"
#include "devices/echo.h"
#include "devices/pattern.h"

namespace {

struct Selection {
    const char *name;
    uint8_t value;      // chip-select bits 3 to 7 of the low byte during the frame
    uint8_t direction;  // likewise, which of them the chip drives
    std::vector<uint8_t> answer;
};

class BusSelectTest : public ::testing::TestWithParam<Selection> {};

// Echo on line 0 (active low), pattern on line 2 (active high), echo on line 4 (active low).
// Released levels: lines 0 and 4 high, line 2 low.
TEST_P(BusSelectTest, OnlyTheSelectedDeviceAnswers) {
    const Selection &c = GetParam();
    SpiBus bus;
    bus.emplace<EchoDevice>(EchoOptions{{0, 0, true}, 0x11});
    bus.emplace<PatternDevice>(PatternOptions{{0, 2, false}, {0xA1, 0xA2}});
    bus.emplace<EchoDevice>(EchoOptions{{0, 4, true}, 0x44});
    BusDriver driver(bus, 0);
    driver.pins(0x88, 0xFB);
    driver.pins(static_cast<uint8_t>(c.value & 0xF8), static_cast<uint8_t>(c.direction | 0x03));
    EXPECT_EQ(driver.bytes({0x5A, 0x00}), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BusSelectTest,
    ::testing::Values(Selection{"Line0Low", 0x80, 0xF8, {0x11, 0x5A}},
                      Selection{"Line2High", 0xA8, 0xF8, {0xA1, 0xA2}},
                      Selection{"Line4Low", 0x08, 0xF8, {0x44, 0x5A}},
                      Selection{"NoneSelected", 0x88, 0xF8, {0xFF, 0xFF}},
                      // An undriven line floats high yet selects nothing, even active-high.
                      Selection{"Line2Floating", 0x88, 0xD8, {0xFF, 0xFF}},
                      Selection{"Line0Floating", 0x80, 0xF0, {0xFF, 0xFF}}),
    [](const ::testing::TestParamInfo<Selection> &p) { return p.param.name; });

TEST(BusLinesTest, UndrivenLinesReadTheirFloatingLevels) {
    SpiBus bus(SpiBusOptions{0x50, 0x0F});
    // Clock and data out driven low, everything else floating; nothing drives MISO.
    bus.drive(PinBank::Low, 0x00, 0x03, 0);
    EXPECT_EQ(bus.sense(PinBank::Low, 0), 0x54);
    // The chip's own level on a driven MISO wins.
    bus.drive(PinBank::Low, 0x00, 0x07, 10);
    EXPECT_EQ(bus.sense(PinBank::Low, 10), 0x50);
    bus.drive(PinBank::High, 0xF0, 0xC0, 20);
    EXPECT_EQ(bus.sense(PinBank::High, 20), 0xCF);
}

TEST(BusLinesTest, DevicesSharingALineDriveDataInTogether) {
    SpiBus bus;
    bus.emplace<PatternDevice>(PatternOptions{{0, 1, true}, {0xF0}});
    bus.emplace<PatternDevice>(PatternOptions{{0, 1, true}, {0x3C}});
    BusDriver driver(bus, 0);
    EXPECT_EQ(driver.frame(1, {0x00}), std::vector<uint8_t>{0x30});
}

TEST(BusLinesTest, ClockWithoutSelectionIsIgnoredAndACutByteIsDropped) {
    SpiBus bus;
    auto &echo = bus.emplace<EchoDevice>(EchoOptions{{0, 0, true}, 0x00});
    BusDriver driver(bus, 0);
    driver.bits(0xFF, 3);  // no chip select
    driver.select(0);
    driver.bits(0xFF, 4);  // cut short by the release
    driver.release(0);
    EXPECT_EQ(driver.frame(0, {0xC3, 0x5A}), (std::vector<uint8_t>{0x00, 0xC3}));
    EXPECT_EQ(echo.received(), (std::vector<uint8_t>{0xC3, 0x5A}));
    EXPECT_EQ(bus.sense(PinBank::Low, driver.now()) & SpiBus::kMiso, SpiBus::kMiso);
}

// A sampling edge takes data out as it stood before the edge's instant, whether the change comes
// with the edge in one call or in a call of its own just before it.
TEST(BusLinesTest, DataChangingAtTheSamplingEdgeIsTooLate) {
    for (bool oneCall : {true, false}) {
        SCOPED_TRACE(oneCall ? "one call" : "two calls");
        SpiBus bus;
        auto &echo = bus.emplace<EchoDevice>(EchoOptions{{0, 0, true}, 0x00});
        SimTime t = 0;
        bus.drive(PinBank::Low, 0x00, 0xFB, t);  // selected, clock and data low
        for (int bit = 0; bit < 8; ++bit) {
            t += 500;
            if (!oneCall) {
                bus.drive(PinBank::Low, 0x02, 0xFB, t);
            }
            bus.drive(PinBank::Low, 0x03, 0xFB, t);  // rising edge, data high
            t += 500;
            bus.drive(PinBank::Low, 0x00, 0xFB, t);  // falling edge, data low again
        }
        EXPECT_EQ(echo.received(), std::vector<uint8_t>{0x00});
    }
}

}  // namespace
