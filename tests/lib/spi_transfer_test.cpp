// Reads, writes and full-duplex transfers: the commands framed for each SPI mode in bytes and in
// bits, chip-select framing, the transferred counts, transfers longer than one command, and
// what a failure sends or leaves out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "spi.h"
#include "state.h"

namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<uint8_t>;

// Runs reads, writes and duplex transfers against a fake driver that logs the calls reaching it
// and answers reads from a queue of bytes, then compares the logged writes byte for byte with the
// expected commands. A test registers the handle with a chosen mode, queues any answers, makes the
// call, and checks status, count, data and call order. Table tests build a fresh fake and refill
// the registry per case, because a channel that has gone out of step stays refused. A global list
// notes how many driver calls preceded each wait, which places the wait within the sequence.
const DeviceHandle kHandle = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x5A00));

// Active-low chip select on line 0, released: value 0x08, direction 0x0B.
const Bytes kAssert = {0x80, 0x00, 0x0B};
// Differs from the assert only in bit 3 of the value byte, the line's level; the direction byte
// stays the same.
const Bytes kRelease = {0x80, 0x08, 0x0B};
// With both options in one call, the expected writes start with kAssert and, if nothing fails, end
// with kRelease.
constexpr uint32_t kFramed = XFER_CS_ASSERT | XFER_CS_RELEASE;

// No two 65536-byte pieces alike, so a piece taken from the wrong place shows.
Bytes Pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // Multiplying by 7 alone repeats every 256 bytes, as 7 * 256 is 0 modulo 256. Adding i >>
        // 8 shifts each 256-byte block by one, but that term wraps after 65536 bytes, so i >> 16
        // is needed too. With seed 1, bytes 0, 256 and 65536 are 1, 2 and 2; without the last term
        // byte 65536 would be 1 again, like byte 0.
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8) + (i >> 16));
    }
    return bytes;
}

class SpiTransfer : public ::testing::Test {
  protected:
    void SetUp() override { Registry_Clear(); }
    void TearDown() override {
        EXPECT_THAT(sleeps.ms(), Each(2u));  // only the wait before a release
        ResetLibrary();
    }

    // Registers kHandle by hand instead of through SPI_InitChannel, so the driver log stays empty
    // until the transfer under test. Registry_Add must come first to give Registry_Store an entry
    // to fill. A failed ASSERT here leaves only this helper, not the calling test.
    void Registered(uint32_t mode) {
        SpiChannelConfig config{};
        config.options = CFG_CS_ACTIVE_LOW | mode;
        // High byte is the levels, low byte the directions, which is where the 0x08 and 0x0B of
        // kRelease come from. The clock level is low here whatever the mode; the tests that use
        // modes 1 to 3 send no chip-select commands, so it does not show.
        config.pinState = 0x080B;
        ASSERT_EQ(Registry_Add(kHandle), 0u);
        ASSERT_EQ(Registry_Store(kHandle, &config), 0u);
        // Storing a record is not enough: a channel not marked initialised is refused with
        // CHANNEL_NOT_INITIALISED.
        FakeDriver::MarkInitialised(kHandle);
    }

    FakeDriver fake;
    SleepRecorder sleeps;
};

TEST_F(SpiTransfer, ByteModeFrames) {
    Registered(0);
    const Bytes configuration = {0x60, 0x7F, 0x29, 0x08, 0x00, 0x00};
    uint32_t count = 99;
    ASSERT_EQ(SPI_Write(kHandle, configuration.data(), 6, &count, kFramed), 0u);
    EXPECT_THAT(fake.writes(),
                ElementsAre(kAssert, Bytes{0x11, 0x05, 0x00}, configuration, kRelease));
    EXPECT_EQ(count, 6u);
    EXPECT_THAT(sleeps.waits, ElementsAre(RecordedSleep{2, 3}));  // just before the release

    fake.calls.clear();
    sleeps.waits.clear();
    const Bytes request = {0xE8, 0, 0, 0, 0, 0, 0};
    const Bytes answer = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    fake.input.assign(answer.begin(), answer.end());
    Bytes received(7, 0);
    ASSERT_EQ(SPI_ReadWrite(kHandle, received.data(), request.data(), 7, &count, kFramed), 0u);
    EXPECT_THAT(fake.names(),
                ElementsAre("UB_Write", "UB_Write", "UB_Write", "UB_Read", "UB_Write"));
    EXPECT_THAT(fake.writes(), ElementsAre(kAssert, Bytes{0x31, 0x06, 0x00}, request, kRelease));
    EXPECT_THAT(fake.calls[3].args, ElementsAre(7u));
    EXPECT_EQ(received, answer);
    EXPECT_EQ(count, 7u);
    EXPECT_THAT(sleeps.waits, ElementsAre(RecordedSleep{2, 4}));
}

TEST_F(SpiTransfer, ByteModeLengthFields) {
    struct Case {
        uint32_t size;
        uint8_t low;
        uint8_t high;
    };
    // Both ends of the field and the edge of its low byte: 1 is sent as 0x0000, 256 as 0x00FF and
    // 65536 as 0xFFFF. 65536 is therefore the most that one command can carry.
    const Case cases[] = {{1, 0x00, 0x00}, {256, 0xFF, 0x00}, {65536, 0xFF, 0xFF}};
    Registered(1);
    for (const Case &c : cases) {
        fake.calls.clear();
        const Bytes incoming = Pattern(c.size, 3);
        fake.input.assign(incoming.begin(), incoming.end());
        Bytes received(c.size, 0);
        uint32_t count = 0;
        ASSERT_EQ(SPI_Read(kHandle, received.data(), c.size, &count, 0), 0u) << c.size;
        // A read has no payload, so the whole command is one write of four bytes, with 0x87 after
        // the length field.
        EXPECT_THAT(fake.writes(), ElementsAre(Bytes{0x24, c.low, c.high, 0x87})) << c.size;
        EXPECT_THAT(fake.calls.back().args, ElementsAre(c.size));
        EXPECT_EQ(count, c.size);
        EXPECT_EQ(received, incoming) << c.size;
    }
}

// The stored mode picks every opcode; modes 0 and 3 agree, and so do 1 and 2.
TEST_F(SpiTransfer, OpcodesFollowTheStoredMode) {
    struct Case {
        uint32_t mode;
        // Columns follow the order of the calls below. In these rows a bit opcode is its byte
        // opcode plus 0x02, and a duplex opcode combines the write and read ones: 0x11 and 0x20
        // give 0x31.
        uint8_t bytesOut, bytesIn, bytesOutIn, bitsOut, bitsIn, bitsOutIn;
    };
    const Case cases[] = {
        {0, 0x11, 0x20, 0x31, 0x13, 0x22, 0x33},
        {1, 0x10, 0x24, 0x34, 0x12, 0x26, 0x36},
        {2, 0x10, 0x24, 0x34, 0x12, 0x26, 0x36},
        {3, 0x11, 0x20, 0x31, 0x13, 0x22, 0x33},
    };
    for (const Case &c : cases) {
        FakeDriver chip;
        Registry_Clear();
        Registered(c.mode);
        // One pass makes two calls that read one byte each, a read and a duplex, and there are two
        // passes, so exactly four answers are used.
        chip.input.assign(4, 0xA5);  // an answer for each read
        uint8_t out = 0x5A;
        uint8_t in = 0;
        uint32_t count = 0;
        for (uint32_t bits : {0u, XFER_BITS}) {
            ASSERT_EQ(SPI_Write(kHandle, &out, 1, &count, bits), 0u);
            ASSERT_EQ(SPI_Read(kHandle, &in, 1, &count, bits), 0u);
            ASSERT_EQ(SPI_ReadWrite(kHandle, &in, &out, 1, &count, bits), 0u);
        }
        std::vector<uint8_t> opcodes;
        // Byte mode sends the payload 0x5A as a write of its own, which has no opcode. Bit mode
        // puts the data byte in the same write as the opcode, so that write is kept and its first
        // byte is taken.
        for (const Bytes &write : chip.writes()) {
            if (write != Bytes{0x5A}) {  // the byte-mode data writes
                opcodes.push_back(write[0]);
            }
        }
        EXPECT_THAT(opcodes, ElementsAre(c.bytesOut, c.bytesIn, c.bytesOutIn, c.bitsOut, c.bitsIn,
                                         c.bitsOutIn))
            << "mode " << c.mode;
    }
}

TEST_F(SpiTransfer, BitModeFrames) {
    uint32_t count = 0;
    {
        Registered(0);
        const uint8_t out[] = {0xA5, 0xF0};
        ASSERT_EQ(SPI_Write(kHandle, out, 12, &count, XFER_BITS), 0u);
        // 12 bits go as 8 and 4, with length bytes 0x07 and 0x03, again one less than the count.
        // The second chunk takes the whole of byte 1, and the count is in bits.
        EXPECT_THAT(fake.writes(), ElementsAre(Bytes{0x13, 0x07, 0xA5}, Bytes{0x13, 0x03, 0xF0}));
        EXPECT_EQ(count, 12u);
    }
    {
        FakeDriver chip;
        Registry_Clear();
        Registered(3);
        chip.input = {0x81, 0x02};
        const uint8_t out[] = {0xC3, 0x40};
        uint8_t in[2] = {};
        ASSERT_EQ(SPI_ReadWrite(kHandle, in, out, 10, &count, XFER_BITS), 0u);
        // Each duplex chunk is answered before the next is sent: 10 bits make a chunk of 8 and one
        // of 2, with a read after each.
        EXPECT_THAT(chip.names(), ElementsAre("UB_Write", "UB_Read", "UB_Write", "UB_Read"));
        EXPECT_THAT(chip.writes(), ElementsAre(Bytes{0x33, 0x07, 0xC3}, Bytes{0x33, 0x01, 0x40}));
        EXPECT_THAT(in, ElementsAre(0x81, 0x02));
        EXPECT_EQ(count, 10u);
    }
    {
        FakeDriver chip;
        Registry_Clear();
        Registered(2);
        chip.input = {0x05};
        uint8_t in = 0;
        ASSERT_EQ(SPI_Read(kHandle, &in, 3, &count, XFER_BITS), 0u);
        EXPECT_THAT(chip.names(), ElementsAre("UB_Write", "UB_Read"));
        EXPECT_THAT(chip.writes(), ElementsAre(Bytes{0x26, 0x02, 0x87}));
        // The answer byte is stored just as it arrived, with no shift for the three bits.
        EXPECT_EQ(in, 0x05);
        EXPECT_EQ(count, 3u);
    }
}

// Chunks of at most 8 bits, chunk k from byte k; no chip-select command without its option.
TEST_F(SpiTransfer, BitModeChunks) {
    struct Case {
        uint32_t size;
        Bytes lengths;  // the length byte of each chunk
    };
    const Case cases[] = {
        {0, {}},           {1, {0x00}},        {8, {0x07}},
        {9, {0x07, 0x00}}, {12, {0x07, 0x03}}, {16, {0x07, 0x07}},
    };
    const uint8_t out[] = {0x11, 0x22};
    for (const Case &c : cases) {
        FakeDriver chip;
        Registry_Clear();
        Registered(0);
        // The read and the duplex transfer share this queue, and at most two chunks each makes
        // four bytes enough.
        chip.input = {0xA1, 0xB2, 0xC3, 0xD4};
        uint8_t fromRead[2] = {};
        uint8_t fromDuplex[2] = {};
        // Starting at 99 shows that a transfer of size 0 really writes a count of 0.
        uint32_t counts[3] = {99, 99, 99};
        ASSERT_EQ(SPI_Write(kHandle, out, c.size, &counts[0], XFER_BITS), 0u);
        ASSERT_EQ(SPI_Read(kHandle, fromRead, c.size, &counts[1], XFER_BITS), 0u);
        ASSERT_EQ(SPI_ReadWrite(kHandle, fromDuplex, out, c.size, &counts[2], XFER_BITS), 0u);

        std::vector<Bytes> expected;
        for (size_t k = 0; k < c.lengths.size(); ++k) {
            expected.push_back({0x13, c.lengths[k], out[k]});
        }
        for (size_t k = 0; k < c.lengths.size(); ++k) {
            expected.push_back({0x22, c.lengths[k], 0x87});
        }
        for (size_t k = 0; k < c.lengths.size(); ++k) {
            expected.push_back({0x33, c.lengths[k], out[k]});
        }
        EXPECT_EQ(chip.writes(), expected) << c.size;
        const size_t chunks = c.lengths.size();
        const uint8_t incoming[] = {0xA1, 0xB2, 0xC3, 0xD4};
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(fromRead[k], k < chunks ? incoming[k] : 0) << c.size;
            // The duplex answers start where the read stopped. For 12 bits the read gets 0xA1,
            // 0xB2 and the duplex 0xC3, 0xD4; for 8 bits they get 0xA1 and 0xB2. Bytes past the
            // last chunk must keep their initial 0.
            EXPECT_EQ(fromDuplex[k], k < chunks ? incoming[chunks + k] : 0) << c.size;
        }
        EXPECT_THAT(counts, ElementsAre(c.size, c.size, c.size));
    }
}

// A zero-length transfer clocks nothing but still frames: the length field cannot say 0.
TEST_F(SpiTransfer, ZeroSizeStillFramesChipSelect) {
    Registered(0);
    // A real buffer is needed even for size 0, because a null pointer would be refused before any
    // framing. Its value is checked at the end to show that nothing was stored.
    uint8_t buffer[1] = {0x77};
    using Call = std::function<StatusCode(uint32_t *, uint32_t)>;
    const Call calls[] = {
        [&](uint32_t *count, uint32_t opts) { return SPI_Write(kHandle, buffer, 0, count, opts); },
        [&](uint32_t *count, uint32_t opts) { return SPI_Read(kHandle, buffer, 0, count, opts); },
        [&](uint32_t *count, uint32_t opts) {
            return SPI_ReadWrite(kHandle, buffer, buffer, 0, count, opts);
        },
    };
    for (uint32_t bits : {0u, XFER_BITS}) {
        for (const Call &call : calls) {
            fake.calls.clear();
            uint32_t count = 99;
            EXPECT_EQ(call(&count, kFramed | bits), 0u);
            EXPECT_THAT(fake.writes(), ElementsAre(kAssert, kRelease)) << bits;
            EXPECT_EQ(count, 0u) << bits;
        }
    }
    EXPECT_EQ(buffer[0], 0x77);
}

// Beyond what one command carries the transfer goes as several, chip select held around all.
TEST_F(SpiTransfer, LongTransfersAreCutIntoCommands) {
    Registered(0);
    // 70000 bytes: one full command, then 4464 more. 4464 - 1 is 0x116F, hence the second length
    // field 0x6F, 0x11.
    const uint32_t size = 65536 + 4464;
    const Bytes out = Pattern(size, 1);
    const Bytes incoming = Pattern(size, 9);
    uint32_t count = 0;

    ASSERT_EQ(SPI_Write(kHandle, out.data(), size, &count, kFramed), 0u);
    EXPECT_THAT(
        fake.writes(),
        ElementsAre(kAssert, Bytes{0x11, 0xFF, 0xFF}, Bytes(out.begin(), out.begin() + 65536),
                    Bytes{0x11, 0x6F, 0x11}, Bytes(out.begin() + 65536, out.end()), kRelease));
    EXPECT_EQ(count, size);

    fake.calls.clear();
    fake.input.assign(incoming.begin(), incoming.end());
    Bytes in(size, 0);
    ASSERT_EQ(SPI_Read(kHandle, in.data(), size, &count, kFramed), 0u);
    EXPECT_THAT(fake.writes(), ElementsAre(kAssert, Bytes{0x20, 0xFF, 0xFF, 0x87},
                                           Bytes{0x20, 0x6F, 0x11, 0x87}, kRelease));
    EXPECT_EQ(in, incoming);
    EXPECT_EQ(count, size);

    fake.calls.clear();
    fake.input.assign(incoming.begin(), incoming.end());
    // Clears the bytes left by the read above; otherwise a duplex transfer that stored nothing
    // would still compare equal.
    in.assign(size, 0);
    ASSERT_EQ(SPI_ReadWrite(kHandle, in.data(), out.data(), size, &count, kFramed), 0u);
    // The answers to the first piece are read before the second piece is sent, so the two never
    // wait together.
    EXPECT_THAT(fake.names(), ElementsAre("UB_Write", "UB_Write", "UB_Write", "UB_Read", "UB_Write",
                                          "UB_Write", "UB_Read", "UB_Write"));
    const auto writes = fake.writes();
    EXPECT_EQ(writes[1], (Bytes{0x31, 0xFF, 0xFF}));
    EXPECT_EQ(writes[2], Bytes(out.begin(), out.begin() + 65536));
    EXPECT_EQ(writes[3], (Bytes{0x31, 0x6F, 0x11}));
    EXPECT_EQ(writes[4], Bytes(out.begin() + 65536, out.end()));
    EXPECT_EQ(in, incoming);
    EXPECT_EQ(count, size);

    // Exactly two full commands: the second length field is 0xFFFF again, not 0.
    fake.calls.clear();
    const Bytes twice = Pattern(2 * 65536, 5);
    ASSERT_EQ(SPI_Write(kHandle, twice.data(), 2 * 65536, &count, 0), 0u);
    // No chip select was asked for, so the writes are header, data, header, data, and index 2 is
    // the second header.
    EXPECT_EQ(fake.writes()[2], (Bytes{0x11, 0xFF, 0xFF}));
    EXPECT_EQ(count, 2u * 65536);
}

enum Op { kWrite, kRead, kReadWrite };

// Passes on only the pointers the chosen call takes, so a table row can name its operation and
// share one call site. kReadWrite leaves the switch to reach the final return, which gives every
// path a result.
StatusCode RunTransfer(Op op, uint8_t *in, const uint8_t *out, uint32_t size, uint32_t *count,
                       uint32_t options) {
    switch (op) {
        case kWrite:
            return SPI_Write(kHandle, out, size, count, options);
        case kRead:
            return SPI_Read(kHandle, in, size, count, options);
        case kReadWrite:
            break;
    }
    return SPI_ReadWrite(kHandle, in, out, size, count, options);
}

// Answers that fall short cannot be placed: a byte lost anywhere moves every later one up. The
// call fails out of step, its count tells what came, nothing follows (no release either), and
// the channel refuses the next call.
TEST_F(SpiTransfer, ShortAnswerFailsOutOfStepAndCountsWhatCame) {
    const Bytes bitChunkIn = {0x22, 0x07, 0x87};
    const Bytes bitChunkDuplex = {0x33, 0x07, 0x0F};
    struct Case {
        const char *what;
        Op op;
        uint32_t size;
        uint32_t options;
        size_t answers;  // how many answer bytes come
        uint32_t count;
        std::vector<Bytes> writes;
    };
    const Case cases[] = {
        {"duplex frame",
         kReadWrite,
         7,
         kFramed,
         3,
         3,
         {kAssert, {0x31, 0x06, 0x00}, Bytes(7, 0x0F)}},
        {"first piece of a long read", kRead, 70000, 0, 100, 100, {{0x20, 0xFF, 0xFF, 0x87}}},
        {"second piece of a long read",
         kRead,
         70000,
         0,
         65536 + 10,
         65546,
         {{0x20, 0xFF, 0xFF, 0x87}, {0x20, 0x6F, 0x11, 0x87}}},
        {"second bit chunk in",
         kRead,
         20,
         kFramed | XFER_BITS,
         1,
         8,
         {kAssert, bitChunkIn, bitChunkIn}},
        {"second duplex bit chunk",
         kReadWrite,
         20,
         kFramed | XFER_BITS,
         1,
         8,
         {kAssert, bitChunkDuplex, bitChunkDuplex}},
    };
    for (const Case &c : cases) {
        FakeDriver chip;
        Registry_Clear();
        Registered(0);
        chip.input.assign(c.answers, 0x5A);
        Bytes in(c.size, 0xEE);
        const Bytes out(c.size, 0x0F);
        uint32_t count = 99;
        EXPECT_EQ(RunTransfer(c.op, in.data(), out.data(), c.size, &count, c.options),
                  CHANNEL_OUT_OF_STEP)
            << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_EQ(chip.writes(), c.writes) << c.what;
        EXPECT_EQ(chip.calls.back().name, "UB_Read") << c.what;
        if ((c.options & XFER_BITS) != 0) {
            EXPECT_THAT(Bytes(in.begin(), in.begin() + 3), ElementsAre(0x5A, 0xEE, 0xEE)) << c.what;
        }
        // The missing answers come late; the next call must not take them for its own.
        chip.input.assign(16, 0x77);
        chip.calls.clear();
        EXPECT_EQ(SPI_ReadWrite(kHandle, in.data(), out.data(), 1, &count, 0), CHANNEL_OUT_OF_STEP)
            << c.what;
        EXPECT_TRUE(chip.calls.empty()) << c.what;
    }
    EXPECT_THAT(sleeps.waits, IsEmpty());
}

// A write that times out takes fewer bytes than it was given, and the chip takes whatever comes
// next as the rest of the command cut short. The call fails out of step and writes nothing more;
// a write's count is what the driver took.
TEST_F(SpiTransfer, ShortWriteFailsOutOfStepAndSendsNothingMore) {
    struct Case {
        const char *what;
        Op op;
        uint32_t size;
        uint32_t options;
        // Counted from 1 over all driver writes. With kFramed the assert is 1, the command 2 and
        // the data 3; without it the data of a long write's two pieces are writes 2 and 4.
        int nth;         // the UB_Write that falls short
        uint32_t taken;  // of its bytes
        uint32_t count;  // 99: not written
    };
    // A write cut before any data leaves the count alone. Once data is cut, the earlier pieces are
    // added to what was taken: 65536 + 0 for the second long piece. A cut bit chunk adds nothing,
    // so the count stays at 8. A duplex count follows the answers, so it is 0 even with 6 bytes
    // taken.
    const Case cases[] = {
        {"assert", kWrite, 6, kFramed, 1, 2, 99},
        {"command", kRead, 6, kFramed, 2, 3, 99},
        {"data", kWrite, 6, kFramed, 3, 4, 4},
        {"data of the first long piece", kWrite, 70000, 0, 2, 65535, 65535},
        {"data of the second long piece", kWrite, 70000, 0, 4, 0, 65536},
        {"duplex data", kReadWrite, 7, kFramed, 3, 6, 0},
        {"bit chunk", kWrite, 12, XFER_BITS, 2, 2, 8},
    };
    for (const Case &c : cases) {
        FakeDriver chip;
        Registry_Clear();
        Registered(0);
        // More answers than any row needs, so a short read cannot be the cause of the failure.
        chip.input.assign(100000, 0x3C);
        chip.writeTaken[c.nth] = c.taken;
        Bytes in(c.size, 0);
        const Bytes out = Pattern(c.size, 4);
        uint32_t count = 99;
        EXPECT_EQ(RunTransfer(c.op, in.data(), out.data(), c.size, &count, c.options),
                  CHANNEL_OUT_OF_STEP)
            << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_EQ(chip.count("UB_Write"), c.nth) << c.what;
        EXPECT_EQ(chip.calls.back().name, "UB_Write") << c.what;
        chip.calls.clear();
        // Even a release is refused without a driver call, as its bytes could be taken as the rest
        // of the cut command.
        EXPECT_EQ(SPI_ToggleCS(kHandle, 0), CHANNEL_OUT_OF_STEP) << c.what;
        EXPECT_TRUE(chip.calls.empty()) << c.what;
    }
}

// A failure ends the transfer at once: no release follows, and the count shows what went.
TEST_F(SpiTransfer, FailureStopsBeforeTheRelease) {
    struct Case {
        const char *what;
        Op op;
        uint32_t size;
        uint32_t options;
        const char *failingEntryPoint;
        int nth;
        uint32_t count;  // 99: not written
    };
    const Case cases[] = {
        {"assert fails", kWrite, 6, kFramed, "UB_Write", 1, 99},
        {"assert fails, duplex", kReadWrite, 6, kFramed, "UB_Write", 1, 99},
        {"write header fails", kWrite, 6, kFramed, "UB_Write", 2, 99},
        {"write data fails", kWrite, 6, kFramed, "UB_Write", 3, 99},
        {"read command fails", kRead, 4, kFramed, "UB_Write", 2, 99},
        {"read fails", kRead, 4, kFramed, "UB_Read", 1, 99},
        {"duplex header fails", kReadWrite, 7, kFramed, "UB_Write", 2, 0},
        {"duplex read fails", kReadWrite, 7, kFramed, "UB_Read", 1, 0},
        {"second piece of a long write fails", kWrite, 70000, kFramed, "UB_Write", 4, 65536},
        {"third bit chunk out fails", kWrite, 20, kFramed | XFER_BITS, "UB_Write", 4, 16},
        {"second bit chunk in fails", kRead, 20, kFramed | XFER_BITS, "UB_Read", 2, 8},
        {"second duplex bit chunk fails", kReadWrite, 12, kFramed | XFER_BITS, "UB_Read", 2, 8},
    };
    for (const Case &c : cases) {
        FakeDriver chip;
        Registry_Clear();
        Registered(0);
        sleeps.waits.clear();
        chip.failNth(c.failingEntryPoint, c.nth, UB_IO_ERROR);
        chip.input.assign(100000, 0x3C);
        Bytes out(c.size, 0x55);
        Bytes in(c.size, 0);
        uint32_t count = 99;
        StatusCode status = 0;
        switch (c.op) {
            case kWrite:
                status = SPI_Write(kHandle, out.data(), c.size, &count, c.options);
                break;
            case kRead:
                status = SPI_Read(kHandle, in.data(), c.size, &count, c.options);
                break;
            case kReadWrite:
                status = SPI_ReadWrite(kHandle, in.data(), out.data(), c.size, &count, c.options);
                break;
        }
        EXPECT_EQ(status, static_cast<StatusCode>(UB_IO_ERROR)) << c.what;
        EXPECT_EQ(chip.calls.back().name, c.failingEntryPoint) << c.what;  // nothing after it
        EXPECT_THAT(sleeps.waits, IsEmpty()) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
    }
}

TEST_F(SpiTransfer, FailedReleaseComesAfterTheData) {
    Registered(0);
    // The fourth write is the release, after assert, header and data. The data has gone by then,
    // so the count is complete although the call reports an error.
    fake.failNth("UB_Write", 4, UB_IO_ERROR);
    const uint8_t out[2] = {1, 2};
    uint32_t count = 99;
    EXPECT_EQ(SPI_Write(kHandle, out, 2, &count, kFramed), static_cast<StatusCode>(UB_IO_ERROR));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(fake.calls.back().data, kRelease);
}

// Chip select can span calls: assert with one, release with a later one.
TEST_F(SpiTransfer, OneFrameFromTwoCalls) {
    Registered(0);
    const uint8_t command = 0x8F;
    fake.input = {0x42};
    uint8_t answer = 0;
    uint32_t count = 0;
    ASSERT_EQ(SPI_Write(kHandle, &command, 1, &count, XFER_CS_ASSERT), 0u);
    ASSERT_EQ(SPI_Read(kHandle, &answer, 1, &count, XFER_CS_RELEASE), 0u);
    EXPECT_THAT(fake.writes(), ElementsAre(kAssert, Bytes{0x11, 0x00, 0x00}, Bytes{0x8F},
                                           Bytes{0x20, 0x00, 0x00, 0x87}, kRelease));
    EXPECT_EQ(answer, 0x42);
    EXPECT_THAT(sleeps.waits, ElementsAre(RecordedSleep{2, 5}));
}

TEST_F(SpiTransfer, UnregisteredHandleSendsNothing) {
    uint8_t buffer[2] = {};
    uint32_t count = 99;
    for (uint32_t options : {0u, kFramed, XFER_BITS | kFramed}) {
        // Nine bytes would overrun this two-byte buffer in byte mode, so the test depends on the
        // handle being looked up before the buffer is touched.
        EXPECT_EQ(SPI_Write(kHandle, buffer, 9, &count, options), 18u) << options;
        EXPECT_EQ(SPI_Read(kHandle, buffer, 9, &count, options), 18u) << options;
        EXPECT_EQ(SPI_ReadWrite(kHandle, buffer, buffer, 9, &count, options), 18u) << options;
    }
    // Also a bit read of nothing, without chip select, which would send nothing anyway.
    EXPECT_EQ(SPI_Read(kHandle, buffer, 0, &count, XFER_BITS), 18u);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(count, 99u);
}

// Each pointer is checked in turn; the first null one is reported, from its own check.
TEST_F(SpiTransfer, NullArgumentsAreReportedInOrder) {
    Registered(0);
    uint8_t in[1];
    const uint8_t out[1] = {0};
    uint32_t count = 99;
    const DeviceHandle h = kHandle;
    struct Case {
        const char *operation;
        std::vector<std::function<StatusCode()>> calls;  // null handle, then each pointer
        std::function<StatusCode()> allNull;
    };
    const Case cases[] = {
        {"SPI_Read",
         {[&] { return SPI_Read(nullptr, in, 1, &count, 0); },
          [&] { return SPI_Read(h, nullptr, 1, &count, 0); },
          [&] { return SPI_Read(h, in, 1, nullptr, 0); }},
         [&] { return SPI_Read(nullptr, nullptr, 1, nullptr, 0); }},
        {"SPI_Write",
         {[&] { return SPI_Write(nullptr, out, 1, &count, 0); },
          [&] { return SPI_Write(h, nullptr, 1, &count, 0); },
          [&] { return SPI_Write(h, out, 1, nullptr, 0); }},
         [&] { return SPI_Write(nullptr, nullptr, 1, nullptr, 0); }},
        {"SPI_ReadWrite",
         {[&] { return SPI_ReadWrite(nullptr, in, out, 1, &count, 0); },
          [&] { return SPI_ReadWrite(h, nullptr, out, 1, &count, 0); },
          [&] { return SPI_ReadWrite(h, in, nullptr, 1, &count, 0); },
          [&] { return SPI_ReadWrite(h, in, out, 1, nullptr, 0); }},
         [&] { return SPI_ReadWrite(nullptr, nullptr, nullptr, 1, nullptr, 0); }},
    };
    for (const Case &c : cases) {
        const std::regex report(std::string("spi\\.cpp:([0-9]+):") + c.operation +
                                "\\(\\): NULL expression encountered\n");
        // Runs a call that must be refused with 6 and returns the source line printed in its
        // report, or an empty string if the output has another form. The output is kept in a named
        // string because the match refers into it.
        auto lineOf = [&](const std::function<StatusCode()> &call) {
            testing::internal::CaptureStdout();
            EXPECT_EQ(call(), 6u) << c.operation;
            const std::string output = testing::internal::GetCapturedStdout();
            std::smatch match;
            EXPECT_TRUE(std::regex_match(output, match, report)) << output;
            return match.empty() ? std::string() : std::string(match[1]);
        };
        std::set<std::string> lines;
        for (const auto &call : c.calls) {
            lines.insert(lineOf(call));
        }
        // As many different lines as calls means that each pointer has its own check. A shared
        // check would report one line twice and make the set smaller.
        EXPECT_EQ(lines.size(), c.calls.size()) << c.operation;
        // With all arguments null, the line reported is the one for the null handle, so the handle
        // is checked first.
        EXPECT_EQ(lineOf(c.allNull), lineOf(c.calls[0])) << c.operation;
    }
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(count, 99u);
}

}  // namespace
