// The chip's answers through the driver's entry points: the bad-command echo the host
// synchronises on, pin samples against the configured input levels, and full duplex.
#include <gmock/gmock.h>

#include "driver_engine_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST_F(DriverEngine, UnknownCommandsAreEchoedAfterFA) {
    build(oneChannel());
    UbHandle h = engineAt(0);
    write(h, {0x84, 0xAA});
    write(h, {0xAB});
    EXPECT_THAT(read(h, 8), ElementsAre(0xFA, 0xAA, 0xFA, 0xAB));
}

TEST_F(DriverEngine, ResetModeBytesReachNoEngine) {
    build(oneChannel());
    UbHandle h = nullptr;
    ASSERT_EQ(sim->open(0, &h), UB_OK);
    write(h, {0xAA, 0x81});
    EXPECT_EQ(queued(h), 0u);
    // A device reset switches the engine off again, whatever bit mode was last set.
    ASSERT_EQ(sim->setBitMode(h, 0, UB_BITMODE_ENGINE), UB_OK);
    ASSERT_EQ(sim->resetDevice(h), UB_OK);
    write(h, {0xAA});
    EXPECT_EQ(queued(h), 0u);
}

// Driven lines read back as driven; the others as the configured outside levels, except data in,
// which is pulled up while no device drives it.
TEST_F(DriverEngine, PinSamplesShowDrivenLinesAndConfiguredInputs) {
    build(oneChannel({{"inputs", {{"low", "0x50"}, {"high", "0x5A"}}}}));
    UbHandle h = engineAt(0);
    write(h, {0x81, 0x83});
    // Power-up: every line an input.
    EXPECT_THAT(read(h, 2), ElementsAre(0x54, 0x5A));
    write(h, {0x80, 0x08, 0x0B, 0x82, 0xA0, 0xF0, 0x81, 0x83, 0x87});
    EXPECT_THAT(read(h, 2), ElementsAre(0x08 | 0x04 | 0x50, 0xA0 | 0x0A));
}

TEST_F(DriverEngine, UndrivenLinesReadHighWithoutConfiguredInputs) {
    build(oneChannel());
    UbHandle h = engineAt(0);
    write(h, {0x81, 0x83, 0x87});
    EXPECT_THAT(read(h, 2), ElementsAre(0xFF, 0xFF));
}

TEST_F(DriverEngine, LoopbackFullDuplexReturnsWhatWasSent) {
    build(oneChannel());
    UbHandle h = engineAt(0);
    const Bytes data = {0x00, 0xFF, 0x5A, 0xA5, 0x01, 0x80};
    const SpiFrames spi;
    write(h, Bytes{0x84} + spi.release() + spi.duplex(data) + Bytes{0x85, 0x87});
    EXPECT_THAT(read(h, 100), ElementsAreArray(data));
    // Loopback off and nothing on the bus: data in reads high.
    write(h, spi.duplex({0x12, 0x34}));
    EXPECT_THAT(read(h, 2), ElementsAre(0xFF, 0xFF));
}

TEST_F(DriverEngine, ChannelsOfOneChipAreIndependent) {
    nlohmann::json config = oneChannel();
    config["devices"].push_back({{"type", 6}, {"locationId", 0x22}, {"serialNumber", "TS6B001"}});
    build(config);
    UbHandle a = engineAt(0);
    UbHandle b = engineAt(1);
    write(a, {0xAA});
    EXPECT_EQ(queued(b), 0u);
    EXPECT_THAT(read(b, 2), IsEmpty());
    EXPECT_THAT(read(a, 2), ElementsAre(0xFA, 0xAA));
}

}  // namespace
