// The pattern device starts its sequence again at every selection and answers past its end as
// configured.
#include <gtest/gtest.h>

#include <vector>

#include "bus/spi_bus.h"
#include "bus_driver.h"
#include "devices/pattern.h"

namespace {

// Returns the answer to the last frame only, so a call with two frames shows whether the first one
// left the sequence advanced. With no frames the result is empty.
std::vector<uint8_t> frameOf(const PatternOptions &options, size_t length, int frames) {
    SpiBus bus;
    bus.emplace<PatternDevice>(options);
    BusDriver driver(bus, options.spi.mode);
    std::vector<uint8_t> answer;
    for (int i = 0; i < frames; ++i) {
        answer = driver.frame(options.spi.csLine, std::vector<uint8_t>(length, 0x00));
    }
    return answer;
}

TEST(PatternSequenceTest, RestartsAtEachSelection) {
    SpiBus bus;
    bus.emplace<PatternDevice>(PatternOptions{{1, 0, true}, {0x01, 0x02, 0x03}});
    BusDriver driver(bus, 1);
    EXPECT_EQ(driver.frame(0, {0xAA, 0xAA}), (std::vector<uint8_t>{0x01, 0x02}));
    EXPECT_EQ(driver.frame(0, {0xAA}), std::vector<uint8_t>{0x01});
}

TEST(PatternSequenceTest, PastTheEnd) {
    std::vector<uint8_t> seq{0x01, 0x02, 0x03};
    EXPECT_EQ(frameOf({{0, 0, true}, seq}, 5, 2),
              (std::vector<uint8_t>{0x01, 0x02, 0x03, 0xFF, 0xFF}));
    // With repeat set the positions wrap: bytes 3 and 4 of the frame are bytes 0 and 1 of the
    // sequence again.
    EXPECT_EQ(frameOf({{2, 0, true}, seq, true}, 5, 2),
              (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x01, 0x02}));
    // An empty sequence has nothing to repeat, so the fill byte answers from the start although
    // repeat is set.
    EXPECT_EQ(frameOf({{3, 4, true}, {}, true, 0x5A}, 2, 1), (std::vector<uint8_t>{0x5A, 0x5A}));
}

}  // namespace
