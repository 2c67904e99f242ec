// Transactions whose answers or writes fall short, or whose memory runs out: which segments
// count as done, what is left in the receive buffers, whether chip select is released, and that
// the channel then refuses the next call. And where a long stream is cut into writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "spi.h"
#include "state.h"

namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

const DeviceHandle kHandle = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x5A00));

// Active-low chip select on line 0, released: value 0x08, direction 0x0B.
const Bytes kRelease = {0x80, 0x08, 0x0B};

class TransactionSteps : public ::testing::Test {
  protected:
    void SetUp() override { Registered(); }
    void TearDown() override { ResetLibrary(); }

    // A channel in mode 0, chip select line 0 active low and released.
    static void Registered() {
        Registry_Clear();
        SpiChannelConfig config{};
        config.options = CFG_CS_ACTIVE_LOW;
        config.pinState = 0x080B;
        ASSERT_EQ(Registry_Add(kHandle), 0u);
        ASSERT_EQ(Registry_Store(kHandle, &config), 0u);
        FakeDriver::MarkInitialised(kHandle);
    }

    // The next call on the channel is refused and reaches nothing, with late answers waiting.
    static void ExpectRefusedAfter(FakeDriver &chip) {
        chip.calls.clear();
        chip.input.assign(64, 0x77);
        uint8_t rx[4] = {};
        const SpiSegment next{nullptr, rx, 4, 0, 0};
        EXPECT_EQ(SPI_Transfer(kHandle, &next, 1, nullptr, nullptr), CHANNEL_OUT_OF_STEP);
        EXPECT_TRUE(chip.calls.empty());
        EXPECT_THAT(rx, Each(0));
    }

    FakeDriver fake;
};

// Four segments, the first sending only, the others reading 4 bytes each, one read for all. A
// single byte lost anywhere in the read moves every later one up, so no reading segment of it
// counts, and no buffer receives a byte of it. The stream's own release has gone out with it.
TEST_F(TransactionSteps, ShortAnswerCountsNoReadingSegmentOfTheRead) {
    for (size_t answers : {0u, 1u, 11u}) {
        FakeDriver chip;
        chip.input.assign(answers, 0x5A);
        const uint8_t command = 0x03;
        Bytes a(4, 0xEE), b(4, 0xEE), c(4, 0xEE);
        const SpiSegment segments[] = {{&command, nullptr, 1, XFER_CS_ASSERT, 0},
                                       {nullptr, a.data(), 4, 0, 0},
                                       {nullptr, b.data(), 4, 0, 0},
                                       {nullptr, c.data(), 4, XFER_CS_RELEASE, 0}};
        uint32_t done = 99;
        uint8_t asserted = 99;
        EXPECT_EQ(SPI_Transfer(kHandle, segments, 4, &done, &asserted), CHANNEL_OUT_OF_STEP)
            << answers;
        EXPECT_EQ(done, 1u) << answers;
        EXPECT_EQ(asserted, 0u) << answers;
        EXPECT_THAT(chip.names(), ElementsAre("UB_Write", "UB_Read")) << answers;
        EXPECT_THAT(a, Each(0xEE)) << answers;
        EXPECT_THAT(b, Each(0xEE)) << answers;
        EXPECT_THAT(c, Each(0xEE)) << answers;
        ExpectRefusedAfter(chip);
        Registered();
    }
}

// A pause splits the transaction into reads: the segments read before it keep their answers and
// count; the short read after it counts none of its own.
TEST_F(TransactionSteps, ReadsBeforeAShortOneStillCount) {
    fake.onWrite = [](FakeDriver &chip, const Bytes &data) {
        if (data.back() == 0x87 && chip.count("UB_Write") == 1) {
            chip.input.insert(chip.input.end(), {0x11, 0x22, 0xFF});  // two answers, the sample
        } else if (data.back() == 0x87) {
            chip.input.insert(chip.input.end(), {0x33});  // one of two
        }
    };
    Bytes a(2, 0xEE), b(2, 0xEE);
    const SpiSegment segments[] = {{nullptr, a.data(), 2, XFER_CS_ASSERT, 10},
                                   {nullptr, nullptr, 1, 0, 0},
                                   {nullptr, b.data(), 2, XFER_CS_RELEASE, 0}};
    uint32_t done = 99;
    EXPECT_EQ(SPI_Transfer(kHandle, segments, 3, &done, nullptr), CHANNEL_OUT_OF_STEP);
    EXPECT_EQ(done, 2u);
    EXPECT_THAT(a, ElementsAre(0x11, 0x22));
    EXPECT_THAT(b, Each(0xEE));
}

// A stream write the driver took in part leaves a command unfinished: the release would be its
// data, so none is sent and the call says chip select may be asserted. A write that took nothing
// left the chip between commands, and the release goes.
TEST_F(TransactionSteps, ShortStreamWriteReleasesOnlyWhenNothingWasTaken) {
    struct Case {
        uint32_t taken;
        std::vector<std::string> calls;
        uint8_t asserted;
    };
    const Case cases[] = {
        {5, {"UB_Write"}, 1},
        {0, {"UB_Write", "UB_Write"}, 0},
    };
    for (const Case &c : cases) {
        FakeDriver chip;
        chip.writeTaken[1] = c.taken;
        const uint8_t tx[4] = {1, 2, 3, 4};
        const SpiSegment segment{tx, nullptr, 4, XFER_CS_ASSERT | XFER_CS_RELEASE, 0};
        uint32_t done = 99;
        uint8_t asserted = 99;
        EXPECT_EQ(SPI_Transfer(kHandle, &segment, 1, &done, &asserted), CHANNEL_OUT_OF_STEP)
            << c.taken;
        EXPECT_EQ(done, 0u) << c.taken;
        EXPECT_EQ(asserted, c.asserted) << c.taken;
        EXPECT_EQ(chip.names(), c.calls) << c.taken;
        if (c.calls.size() == 2) {
            EXPECT_EQ(chip.writes().back(), kRelease);
        }
        ExpectRefusedAfter(chip);
        Registered();
    }
}

// One write carries the stream up to 65536 + 1024 bytes, so the longest clocking command goes
// with the pin and flush commands around it; a byte more and the stream is cut between commands.
TEST_F(TransactionSteps, StreamGoesInOneWriteUpToItsLimit) {
    const Bytes data(65536 + 1019, 0x3C);
    for (uint32_t second : {1018u, 1019u}) {
        FakeDriver chip;
        // 3 + 65536 bytes for the first segment's command, 3 + `second` for the second's.
        const SpiSegment segments[] = {{data.data(), nullptr, 65536, 0, 0},
                                       {data.data(), nullptr, second, 0, 0}};
        uint32_t done = 0;
        EXPECT_EQ(SPI_Transfer(kHandle, segments, 2, &done, nullptr), 0u) << second;
        EXPECT_EQ(done, 2u) << second;
        std::vector<size_t> sizes;
        for (const Bytes &write : chip.writes()) {
            sizes.push_back(write.size());
        }
        if (second == 1018) {
            EXPECT_THAT(sizes, ElementsAre(65536u + 1024u));
        } else {
            EXPECT_THAT(sizes, ElementsAre(65539u, 1022u));
        }
    }
}

// Out of memory once the stream went out: its answers may still come, so the channel is out of
// step, and chip select, asserted by the stream, is released.
TEST_F(TransactionSteps, MemoryRunningOutAfterAWriteLeavesTheChannelOutOfStep) {
    Bytes rx(20000, 0xEE);
    const SpiSegment segment{nullptr, rx.data(), 20000, XFER_CS_ASSERT, 0};
    uint32_t done = 99;
    uint8_t asserted = 99;
    FailNextAllocationOf(20000);  // the buffer the answers are read into
    EXPECT_EQ(SPI_Transfer(kHandle, &segment, 1, &done, &asserted), 5u);
    FailNextAllocationOf(0);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(asserted, 0u);
    ASSERT_FALSE(fake.writes().empty());
    EXPECT_EQ(fake.writes().back(), kRelease);
    ExpectRefusedAfter(fake);
}

// A transaction refused before it starts has done no segment, whatever the count held.
TEST_F(TransactionSteps, RefusedTransactionHasDoneNoSegment) {
    const uint8_t byte = 0x5A;
    const SpiSegment segment{&byte, nullptr, 1, 0, 0};
    const DeviceHandle unknown = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x7700));
    uint32_t done = 99;
    EXPECT_EQ(SPI_Transfer(unknown, &segment, 1, &done, nullptr), 18u);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(fake.calls.empty());
}

}  // namespace
