// The engine's C interface in this process on the simulated flash: a write's phases, what it
// keeps and reads back, where a stop is honoured, the protect bits, and a part that is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "flash_channel.h"
#include "recovery.h"
#include "spibridge.h"
#include "spiflash.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (uint8_t &b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

// What the callback saw, and when it asks to stop.
struct Seen {
    std::vector<std::string> phases;  // each phase once, in order
    bool ordered = true;              // done rising within each phase, up to its total
    uint64_t lastDone = 0;
    uint64_t lastTotal = 0;
    std::string stopIn;  // asks to stop at this phase's first report past 0
};

int Record(const char *phase, uint64_t done, uint64_t total, void *context) {
    Seen &seen = *static_cast<Seen *>(context);
    if (seen.phases.empty() || seen.phases.back() != phase) {
        seen.ordered = seen.ordered && (seen.phases.empty() || seen.lastDone == seen.lastTotal);
        seen.phases.push_back(phase);
        seen.ordered = seen.ordered && done == 0;
    } else {
        seen.ordered = seen.ordered && done >= seen.lastDone && done <= total;
    }
    seen.lastDone = done;
    seen.lastTotal = total;
    return !seen.stopIn.empty() && seen.stopIn == phase && done > 0 ? 1 : 0;
}

class Engine : public FlashChannel {
  protected:
    // The flash on chip select 0 of channel 0, nothing on 1; opened on `cs`.
    // `keys`: more of the flash's configuration keys, each after a comma.
    void Open(uint32_t cs = 0, const std::string &keys = "") {
        OpenChannel("instant", kChip, keys, cs);
        if (HasFatalFailure()) {
            return;
        }
        opened_ = Flash_Open(handle_, 0, &flash_);
        ASSERT_NE(flash_, nullptr);
    }
    void TearDown() override {
        Flash_Close(flash_);
        flash_ = nullptr;
        CloseChannel();
    }
    Bytes ReadBack(uint64_t address, uint64_t length) {
        Bytes back(length);
        EXPECT_EQ(Flash_Read(flash_, address, back.data(), length, nullptr), 0u);
        return back;
    }

    SpiFlash *flash_ = nullptr;
    StatusCode opened_ = 0;
};

// Over a chip full of other bytes, a write that sets bits erases the sectors it touches, puts
// back every byte of them outside the data, reads them all back, and says so phase by phase.
TEST_F(Engine, WriteKeepsTheSectorsAroundTheDataAndReadsThemBack) {
    Open();
    ASSERT_EQ(opened_, 0u) << Flash_LastError(flash_);
    const Bytes before = Random(kChip, 1);
    ASSERT_EQ(Flash_Write(flash_, 0, before.data(), kChip, nullptr, 1, nullptr, nullptr), 0u);
    const Bytes data = Random(5000, 2);
    Seen seen;
    const FlashProgress progress{&Record, &seen};
    FlashWriteReport report{};
    ASSERT_EQ(Flash_Write(flash_, 0x1234, data.data(), data.size(), nullptr, 1, &progress, &report),
              0u)
        << Flash_LastError(flash_);
    EXPECT_EQ(seen.phases, (std::vector<std::string>{"reading", "writing", "verifying"}));
    EXPECT_TRUE(seen.ordered);
    EXPECT_EQ(seen.lastTotal, 0x2000u) << "the read-back covers both erased sectors";
    EXPECT_EQ(report.erases, 2u);
    EXPECT_EQ(report.pages, 32u);
    EXPECT_EQ(report.sectors, 2u);
    EXPECT_EQ(report.sectorsUnchanged, 0u);
    EXPECT_EQ(report.verified, 1u);
    EXPECT_EQ(report.keptEnd, report.keptBegin);
    Bytes expected = before;
    std::copy(data.begin(), data.end(), expected.begin() + 0x1234);
    EXPECT_TRUE(ReadBack(0, kChip) == expected);
    EXPECT_STREQ(Flash_LastError(flash_), "");
}

// A part whose table maps its erases: 4 KiB sectors in the bottom 64 KiB only, 64 KiB blocks
// above. Each write erases with what works where it is, and keeps the rest of the block.
TEST_F(Engine, WriteErasesWithWhatTheSectorMapAllowsThere) {
    Open(0, R"(, "eraseTypes": [ { "size": 4096, "opcode": "0x20" },
                                 { "size": 65536, "opcode": "0xD8" } ],
           "sectorMap": [ { "size": 65536, "types": [1] }, { "size": 196608, "types": [2] } ])");
    ASSERT_EQ(opened_, 0u) << Flash_LastError(flash_);
    FlashInfo info{};
    ASSERT_EQ(Flash_GetInfo(flash_, &info), 0u);
    ASSERT_EQ(info.regionCount, 2u);
    EXPECT_EQ(info.regions[1].begin, 0x10000u);
    Bytes expected = Random(kChip, 3);
    ASSERT_EQ(Flash_Write(flash_, 0, expected.data(), kChip, nullptr, 1, nullptr, nullptr), 0u);
    struct Case {
        uint64_t at;
        uint32_t erasedBytes;
    };
    for (const Case c : {Case{0x1000, 4096}, Case{0x21000, 65536}}) {
        const Bytes data = Random(4096, static_cast<unsigned>(c.at));
        FlashWriteReport report{};
        ASSERT_EQ(Flash_Write(flash_, c.at, data.data(), data.size(), nullptr, 1, nullptr, &report),
                  0u)
            << Flash_LastError(flash_);
        EXPECT_EQ(report.erases, 1u) << c.at;
        EXPECT_EQ(report.pages, c.erasedBytes / 256) << c.at;
        std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.at));
    }
    EXPECT_TRUE(ReadBack(0, kChip) == expected);
}

// A stop asked for during a block's programs waits until the block holds all it must again,
// and is honoured before the next erase.
TEST_F(Engine, StopWaitsUntilAnErasedBlockIsWholeAgain) {
    Open();
    ASSERT_EQ(opened_, 0u);
    const Bytes before = Random(kChip, 3);
    ASSERT_EQ(Flash_Write(flash_, 0, before.data(), kChip, nullptr, 0, nullptr, nullptr), 0u);
    // A 32 KiB block (four batches of pages) and one 4 KiB sector after it, both to erase.
    const Bytes data = Random(0x8800, 4);
    Seen seen;
    seen.stopIn = "writing";
    const FlashProgress progress{&Record, &seen};
    FlashWriteReport report{};
    EXPECT_EQ(Flash_Write(flash_, 0x8000, data.data(), data.size(), nullptr, 1, &progress, &report),
              static_cast<StatusCode>(FLASH_STATUS_STOPPED));
    EXPECT_EQ(report.erases, 1u);
    EXPECT_EQ(report.pages, 128u);
    EXPECT_EQ(report.stoppedAt, 0x10000u);
    EXPECT_EQ(report.keptEnd, report.keptBegin);
    EXPECT_STREQ(Flash_LastError(flash_),
                 "the write stopped at 0x10000, after the operation in flight");
    Bytes expected = before;
    std::copy(data.begin(), data.begin() + 0x8000, expected.begin() + 0x8000);
    EXPECT_TRUE(ReadBack(0, kChip) == expected);
}

// Protect bits over the top quarter: the part says so, a write into it is refused before
// anything is erased, and once unprotected it goes through.
TEST_F(Engine, RefusesTheProtectedAreaUntilUnprotected) {
    Open();
    WriteStatus(5 << 2);
    Flash_Close(flash_);
    ASSERT_EQ(Flash_Open(handle_, 0, &flash_), 0u);
    FlashInfo info{};
    ASSERT_EQ(Flash_GetInfo(flash_, &info), 0u);
    EXPECT_EQ(info.guards, FLASH_GUARD_PROTECT_BITS);
    EXPECT_EQ(info.protectedBegin, kChip * 3 / 4);
    EXPECT_EQ(info.protectedEnd, kChip);
    const Bytes before = ReadBack(0, kChip);
    const Bytes data(0x2000, 0x11);
    EXPECT_EQ(Flash_Write(flash_, kChip * 3 / 4 - 0x1000, data.data(), data.size(), nullptr, 1,
                          nullptr, nullptr),
              static_cast<StatusCode>(FLASH_STATUS_PROTECTED));
    EXPECT_STREQ(Flash_LastError(flash_),
                 "the area 0x30000 to 0x3ffff is protected (status register 0x14 has "
                 "block-protect bits set): run 'spibridge-flash unprotect' first");
    EXPECT_EQ(Flash_EraseChip(flash_, nullptr), static_cast<StatusCode>(FLASH_STATUS_PROTECTED));
    EXPECT_TRUE(ReadBack(0, kChip) == before);

    ASSERT_EQ(Flash_Unprotect(flash_), 0u) << Flash_LastError(flash_);
    ASSERT_EQ(Flash_GetInfo(flash_, &info), 0u);
    EXPECT_EQ(info.status1, 0u);
    EXPECT_EQ(info.guards, 0u);
    EXPECT_EQ(Flash_Write(flash_, kChip * 3 / 4 - 0x1000, data.data(), data.size(), nullptr, 1,
                          nullptr, nullptr),
              0u)
        << Flash_LastError(flash_);
}

// Nothing on the chip select: the handle tells the bytes read and refuses the rest.
TEST_F(Engine, AnAbsentPartIsNamedAndRefused) {
    Open(1);
    EXPECT_EQ(opened_, static_cast<StatusCode>(FLASH_STATUS_NO_FLASH));
    EXPECT_STREQ(Flash_LastError(flash_), "no flash answers (identification ff ff ff)");
    FlashInfo info{};
    ASSERT_EQ(Flash_GetInfo(flash_, &info), 0u);
    EXPECT_EQ(info.id[0], 0xFF);
    EXPECT_EQ(info.size, 0u);
    uint8_t byte = 0;
    EXPECT_EQ(Flash_Read(flash_, 0, &byte, 1, nullptr),
              static_cast<StatusCode>(FLASH_STATUS_NO_FLASH));
    EXPECT_STREQ(Flash_StatusName(FLASH_STATUS_NO_FLASH), "no flash answers");
    EXPECT_STREQ(Flash_StatusName(0), Infra_StatusName(0));
}

// Refusals up front name offsets and addresses in hex and lengths and sizes in bytes, one byte
// in the singular; the flash stays as it was.
TEST_F(Engine, RefusalsNameLengthsInBytes) {
    Open();
    ASSERT_EQ(opened_, 0u);
    FlashInfo info{};
    ASSERT_EQ(Flash_GetInfo(flash_, &info), 0u);
    // The file of a 2-byte write at 0x100 on this part, left as by a failed write.
    const std::string recovery = scratchPath("engine-lengths.recovery");
    spiflash::Recovery found;
    std::copy(info.id, info.id + 3, found.id);
    found.size = info.size;
    found.address = 0x100;
    found.length = 2;
    std::string why;
    ASSERT_TRUE(spiflash::SaveRecovery(recovery, found, &why)) << why;
    uint8_t data[2] = {0x12, 0x34};
    struct Case {
        std::function<StatusCode()> call;
        StatusCode status;
        std::string says;
    };
    const Case cases[] = {
        {[&] { return Flash_Erase(flash_, 0, 1, nullptr, nullptr); }, FLASH_STATUS_BAD_ALIGNMENT,
         "length 1 byte is not a multiple of the smallest erase, 4096 bytes"},
        {[&] { return Flash_Erase(flash_, 0x1000, 1000, nullptr, nullptr); },
         FLASH_STATUS_BAD_ALIGNMENT,
         "length 1000 bytes is not a multiple of the smallest erase, 4096 bytes"},
        {[&] { return Flash_Erase(flash_, 0x100, 1, nullptr, nullptr); },
         FLASH_STATUS_BAD_ALIGNMENT,
         "offset 0x100 is not a multiple of the smallest erase, 4096 bytes"},
        {[&] { return Flash_Read(flash_, kChip, data, 1, nullptr); }, FLASH_STATUS_OUT_OF_RANGE,
         "the read of 1 byte at 0x40000 ends beyond the chip's 262144 bytes"},
        {[&] { return Flash_Write(flash_, kChip - 1, data, 2, nullptr, 1, nullptr, nullptr); },
         FLASH_STATUS_OUT_OF_RANGE,
         "the write of 2 bytes at 0x3ffff ends beyond the chip's 262144 bytes"},
        {[&] { return Flash_Write(flash_, 0x100, data, 1, recovery.c_str(), 1, nullptr, nullptr); },
         FLASH_STATUS_RECOVERY,
         "'" + recovery +
             "' keeps the bytes around a write of 2 bytes at 0x100 on flash a5 5a 12 of 262144 "
             "bytes, not this write's (1 byte at 0x100 on flash a5 5a 12 of 262144 bytes): run "
             "that write again to put them back"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), c.status) << c.says;
        EXPECT_EQ(Flash_LastError(flash_), c.says);
    }
    EXPECT_TRUE(ReadBack(0, kChip) == Bytes(kChip, 0xFF));
}

// Each protection layout with its bits set, and a part locked at power-up: the part says what
// guards it, a write into the guarded area is refused up front or, where the common layout
// misreads the bits (or a lock, which no read shows), fails naming the cause with nothing
// written; once unprotected the same write lands.
TEST_F(Engine, EveryLayoutsGuardIsToldAndLifted) {
    struct Case {
        const char *keys;
        uint32_t guards;  // at open
        uint64_t at;      // the write, 8 KiB
        StatusCode refusal;
        const char *says;
    };
    const Case cases[] = {
        {R"(, "protection": "bp3-tb", "protect": 20)", FLASH_GUARD_PROTECT_BITS, kChip * 3 / 4,
         FLASH_STATUS_PROTECTED, "the area 0x30000 to 0x3ffff is protected"},
        {R"(, "protection": "bp3-tb-sec-cmp", "protect": 16388)",
         FLASH_GUARD_PROTECT_BITS | FLASH_GUARD_UNPLACED, 0, FLASH_STATUS_PROTECTED,
         "taken as the whole part"},
        // 64 KiB at the top, which the common layout reads as its top 1/64.
        {R"(, "protection": "bp4-tb", "protect": 4)", FLASH_GUARD_PROTECT_BITS, kChip * 3 / 4,
         FLASH_STATUS_REFUSED, "the flash ignored the program at 0x30000"},
        {R"(, "protection": "bp5", "protect": 8)", FLASH_GUARD_PROTECT_BITS, kChip / 2,
         FLASH_STATUS_REFUSED, "the flash ignored the program at 0x20000"},
        // The bottom 1/16 by register 2's top/bottom bit.
        {R"(, "protection": "bp3-tb2", "errors": "sticky", "ecc": true, "protect": 8204)",
         FLASH_GUARD_PROTECT_BITS, 0, FLASH_STATUS_PROTECTED,
         "the area 0x0 to 0x3fff is protected (status registers 0x0c, 0x20"},
        {R"(, "errors": "flagStatus", "lockedAtPowerUp": true)", 0, 0, FLASH_STATUS_REFUSED,
         "its blocks are locked (a power-up lock)"},
    };
    const Bytes data(0x2000, 0x11);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        Open(0, c.keys);
        ASSERT_EQ(opened_, 0u) << Flash_LastError(flash_);
        FlashInfo info{};
        ASSERT_EQ(Flash_GetInfo(flash_, &info), 0u);
        EXPECT_EQ(info.guards, c.guards);
        EXPECT_EQ(Flash_Write(flash_, c.at, data.data(), data.size(), nullptr, 1, nullptr, nullptr),
                  c.refusal);
        EXPECT_NE(std::string(Flash_LastError(flash_)).find(c.says), std::string::npos)
            << Flash_LastError(flash_);
        EXPECT_TRUE(ReadBack(0, kChip) == Bytes(kChip, 0xFF));
        if (c.refusal == FLASH_STATUS_REFUSED) {
            ASSERT_EQ(Flash_GetInfo(flash_, &info), 0u);
            EXPECT_NE(info.guards & FLASH_GUARD_LOCKED, 0u);
        }

        ASSERT_EQ(Flash_Unprotect(flash_), 0u) << Flash_LastError(flash_);
        ASSERT_EQ(Flash_GetInfo(flash_, &info), 0u);
        EXPECT_EQ(info.guards, 0u);
        EXPECT_EQ(info.unlocked, c.guards == 0 ? 1u : 0u);
        EXPECT_EQ(Flash_Write(flash_, c.at, data.data(), data.size(), nullptr, 1, nullptr, nullptr),
                  0u)
            << Flash_LastError(flash_);
        TearDown();
    }
}

}  // namespace
