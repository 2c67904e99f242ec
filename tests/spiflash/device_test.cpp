// The engine's part layer in this process on the simulated flash: the area its status register's
// block-protect bits guard, as the engine refuses writes and erases there (the simulator keeps
// those bits only while loaded, so they are set and read in one process); the addressing of
// parts on either side of 16 MiB; pages that outlast the wait after them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <algorithm>

#include "device.h"
#include "scratch_folder.h"
#include "spibridge.h"

using namespace spiflash;

namespace {

constexpr uint64_t kChip = 256 * 1024;

class DeviceLayer : public ::testing::Test {
  protected:
    // The flash of `size` bytes on chip select 0 of channel 0, in the timing given; `keys`: more
    // of its configuration keys, each after a comma.
    void Open(const char *timing = "instant", uint64_t size = kChip, const std::string &keys = "") {
        const std::string config = scratchPath("flash-layer.json");
        std::ofstream(config) << R"({ "timing": ")" << timing << R"(", "devices": [
            { "type": 6, "locationId": "0x21", "serialNumber": "FL01", "flags": 2,
              "spi": [ { "device": "flash", "cs": 0, "size": )"
                              << size << keys << " } ] } ] }";
#ifdef _WIN32
        _putenv_s("USBBRIDGE_SIM_CONFIG", config.c_str());
#else
        setenv("USBBRIDGE_SIM_CONFIG", config.c_str(), 1);
#endif
        ASSERT_EQ(Infra_LoadDriver(nullptr, 0), 0u);
        ASSERT_EQ(SPI_OpenChannel(0, &handle_), 0u);
        SpiChannelConfig channel{};
        channel.clockHz = 30000000;
        channel.latencyMs = 2;
        channel.options = CFG_CS_ACTIVE_LOW;
        channel.pinWord = 0x0800;
        ASSERT_EQ(SPI_InitChannel(handle_, &channel), 0u);
    }
    // The channel closed and the driver unloaded, the flash with it.
    void Close() {
        if (handle_ != nullptr) {
            SPI_CloseChannel(handle_);
            handle_ = nullptr;
        }
        Cleanup_libSpiBridge();
    }
    void TearDown() override {
        Close();
    }

    void WriteStatus(uint8_t value) {
        const uint8_t enable[] = {0x06};
        const uint8_t write[] = {0x01, value};
        const SpiSegment segments[] = {
            {enable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE, 0},
            {write, nullptr, 2, XFER_CS_ASSERT | XFER_CS_RELEASE, 0},
        };
        ASSERT_EQ(SPI_Transfer(handle_, segments, 2, nullptr, nullptr), 0u);
    }

    DeviceHandle handle_ = nullptr;
};

TEST_F(DeviceLayer, TellsTheAreaTheBlockProtectBitsGuard) {
    Open();
    Device flash(handle_, 30000000, Times{});
    Identity info;
    ASSERT_EQ(flash.Identify(&info), 0u);
    struct Case {
        uint8_t status;
        uint64_t begin;
        uint64_t end;
    };
    const Case cases[] = {
        {0x00, 0, 0},                       // none
        {0x04, kChip - kChip / 64, kChip},  // BP = 1: the top 1/64
        {0x18, kChip - kChip / 2, kChip},   // BP = 6: the top half
        {0x2C, 0, kChip / 16},              // BP = 3 from the bottom: 1/16
        {0x1C, 0, kChip},                   // BP = 7: all of it
    };
    for (const Case &c : cases) {
        WriteStatus(c.status);
        uint8_t status = 0;
        uint64_t begin = 1;
        uint64_t end = 1;
        ASSERT_EQ(flash.ProtectedArea(&status, &begin, &end), 0u);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(begin, c.begin) << int{c.status};
        EXPECT_EQ(end, c.end) << int{c.status};
    }
}

// A part still busy with an erase an earlier program left running answers nothing but the
// status read: it is waited for, then identified.
TEST_F(DeviceLayer, IdentifiesAPartLeftBusy) {
    Open("real");
    const uint8_t enable[] = {0x06};
    const uint8_t erase[] = {0xD8, 0, 0, 0};  // 64 KiB: busy for 150 ms
    const SpiSegment segments[] = {
        {enable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE, 0},
        {erase, nullptr, 4, XFER_CS_ASSERT | XFER_CS_RELEASE, 0},
    };
    ASSERT_EQ(SPI_Transfer(handle_, segments, 2, nullptr, nullptr), 0u);
    Device flash(handle_, 30000000, Times{});
    Identity info;
    ASSERT_EQ(flash.Identify(&info), 0u);
    EXPECT_EQ(std::vector<uint8_t>(info.id, info.id + 3), (std::vector<uint8_t>{0xA5, 0x5A, 0x12}));
    EXPECT_EQ(info.size, kChip);
    EXPECT_TRUE(info.sizeFromTable);
    uint8_t status = 0xFF;
    ASSERT_EQ(flash.ReadStatus(&status), 0u);
    EXPECT_EQ(status & kStatusBusy, 0);
}

// Up to 16 MiB the part takes three address bytes, above it the four-byte opcodes, which have
// no 32 KiB erase; either way a page programmed at the very top reads back.
TEST_F(DeviceLayer, AddressesEitherSideOf16MiB) {
    struct Case {
        uint64_t size;
        bool fourByte;
        std::vector<uint8_t> opcodes;  // of the erases, smallest first
    };
    const Case cases[] = {
        {16u << 20, false, {0x20, 0x52, 0xD8}},
        {32u << 20, true, {0x21, 0x5C, 0xDC}},
    };
    for (const Case &c : cases) {
        Open("instant", c.size);
        Device flash(handle_, 30000000, Times{});
        Identity info;
        ASSERT_EQ(flash.Identify(&info), 0u);
        EXPECT_EQ(info.size, c.size);
        EXPECT_EQ(info.fourByteAddresses, c.fourByte) << c.size;
        std::vector<uint8_t> opcodes;
        for (const EraseType &type : info.erases) {
            opcodes.push_back(type.opcode);
        }
        EXPECT_EQ(opcodes, c.opcodes) << c.size;
        std::vector<uint8_t> page(kPageSize);
        for (size_t i = 0; i < page.size(); ++i) {
            page[i] = static_cast<uint8_t>(i ^ 0x5A);
        }
        Programmed programmed;
        ASSERT_EQ(flash.Program({PageWrite{c.size - kPageSize, page.data()}}, &programmed), 0u);
        EXPECT_EQ(programmed.pages, 1u);
        EXPECT_EQ(programmed.taken, Taken::Yes);
        std::vector<uint8_t> back(kPageSize);
        ASSERT_EQ(flash.Read(c.size - kPageSize, back.data(), kPageSize), 0u);
        EXPECT_EQ(back, page) << c.size;
        Close();
    }
}

// In real timing, against the part's 700 us page: a wait far too short leaves pages busy, each
// ignoring the next one's write enable, so the rest are sent again and the wait grows; a wait
// far too long shrinks. Every page lands either way.
TEST_F(DeviceLayer, PagesOutlastingTheirWaitAreSentAgainAndTheWaitAdapts) {
    struct Case {
        double pageUs;
        bool grows;
    };
    for (const Case c : {Case{50, true}, Case{5000, false}}) {
        Open("real");
        Times times;
        times.pageUs = c.pageUs;
        Device flash(handle_, 30000000, times);
        Identity info;
        ASSERT_EQ(flash.Identify(&info), 0u);
        std::mt19937 random(static_cast<unsigned>(c.pageUs));
        std::vector<uint8_t> data(kPageBatch * kPageSize);
        for (uint8_t &b : data) {
            b = static_cast<uint8_t>(random());
        }
        std::vector<PageWrite> pages;
        for (uint32_t at = 0; at < data.size(); at += kPageSize) {
            pages.push_back(PageWrite{at, data.data() + at});
        }
        Programmed programmed;
        ASSERT_EQ(flash.Program(pages, &programmed), 0u);
        EXPECT_EQ(programmed.pages, pages.size()) << c.pageUs;
        EXPECT_EQ(programmed.taken, Taken::Yes) << c.pageUs;
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(flash.Read(0, back.data(), static_cast<uint32_t>(back.size())), 0u);
        EXPECT_EQ(back, data) << c.pageUs;
        if (c.grows) {
            EXPECT_GT(flash.pageWaitUs(), c.pageUs);
        } else {
            EXPECT_LT(flash.pageWaitUs(), c.pageUs);
        }
        Close();
    }
}

// A refusal as each kind of part shows it: quietly (reported done, nothing changed), as a
// sticky error holding the part busy, or in the flag status. The engine names it and leaves
// the part idle; one left by an earlier run is cleared when the part is identified.
TEST_F(DeviceLayer, RefusalsAreToldAndClearedEachWayThePartShowsThem) {
    struct Case {
        const char *keys;
        Taken taken;
        Refusal::How how;
        uint8_t shown;  // the register that told: status 1 (sticky) or the flags
    };
    const Case cases[] = {
        {R"(, "protect": 28)", Taken::Ignored, Refusal::How::LatchKept, 0},
        {R"(, "protection": "bp3-tb2", "errors": "sticky", "protect": 28)", Taken::No,
         Refusal::How::Sticky, 0x5F},
        {R"(, "errors": "flagStatus", "protect": 28)", Taken::No, Refusal::How::Flags, 0x92},
    };
    std::vector<uint8_t> page(kPageSize, 0x00);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        Open("instant", kChip, c.keys);
        {
            Device flash(handle_, 30000000, Times{});
            Identity info;
            ASSERT_EQ(flash.Identify(&info), 0u);
            EXPECT_FALSE(info.clearedError);
            Programmed programmed;
            programmed.failed = 9;
            ASSERT_EQ(flash.Program({PageWrite{0, page.data()}}, &programmed), 0u);
            EXPECT_EQ(programmed.taken, c.taken);
            EXPECT_EQ(programmed.failed, 0u);
            EXPECT_EQ(programmed.pages, 0u);
            if (c.taken == Taken::No) {
                EXPECT_EQ(flash.refusal().how, c.how);
                EXPECT_EQ(flash.refusal().status, c.shown);
            }
            uint8_t status = 0xFF;
            ASSERT_EQ(flash.ReadStatus(&status), 0u);
            EXPECT_EQ(status, 0x1C) << "idle, the latch clear, the protect bits as they were";
            Device next(handle_, 30000000, Times{});
            ASSERT_EQ(next.Identify(&info), 0u);
            EXPECT_FALSE(info.clearedError) << "the error was left for the next run";
        }
        if (c.taken == Taken::No) {
            // The same refusal sent raw, as a run that stopped after it leaves the part.
            const uint8_t enable[] = {0x06};
            const uint8_t program[] = {0x02, 0, 0, 0, 0x00};
            const SpiSegment segments[] = {
                {enable, nullptr, 1, XFER_CS_ASSERT | XFER_CS_RELEASE, 0},
                {program, nullptr, 5, XFER_CS_ASSERT | XFER_CS_RELEASE, 0},
            };
            ASSERT_EQ(SPI_Transfer(handle_, segments, 2, nullptr, nullptr), 0u);
            Device again(handle_, 30000000, Times{});
            Identity info;
            ASSERT_EQ(again.Identify(&info), 0u);
            EXPECT_TRUE(info.clearedError);
            EXPECT_FALSE(info.stillBusy);
            EXPECT_EQ(info.size, kChip);
            EXPECT_EQ(info.status, 0x1C);
        }
        Close();
    }
}

// In real timing, pages that outlast their wait make the part ignore the attempts after them:
// those are sent again, and no page is ever programmed twice (the part's busy log has one
// program per page), on a part with on-die ECC whose wait starts far too short (the wait grows)
// and on one whose times vary widely about the wait (attempts go back to back). Every page
// reads back right.
TEST_F(DeviceLayer, NoPageIsProgrammedTwiceWhateverItsTimes) {
    struct Case {
        const char *keys;
        double pageUs;
        bool backToBack;
    };
    const Case cases[] = {
        {R"(, "ecc": true, "protection": "bp3-tb2", "errors": "sticky", "spreadPercent": 0)", 50,
         false},
        {R"(, "ecc": true, "errors": "flagStatus", "spreadPercent": 40)", 700, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        const std::string log = scratchPath("device-busy.log");
        std::remove(log.c_str());
        Open("real", kChip, std::string(c.keys) + R"(, "busyLog": ")" + log + "\"");
        Times times;
        times.pageUs = c.pageUs;
        Device flash(handle_, 30000000, times);
        Identity info;
        ASSERT_EQ(flash.Identify(&info), 0u);
        std::mt19937 random(5);
        std::vector<uint8_t> data(2 * kPageBatch * kPageSize);
        for (uint8_t &b : data) {
            b = static_cast<uint8_t>(random());
        }
        std::vector<PageWrite> pages;
        for (uint32_t at = 0; at < data.size(); at += kPageSize) {
            pages.push_back(PageWrite{at, data.data() + at});
        }
        Programmed programmed;
        ASSERT_EQ(flash.Program(pages, &programmed), 0u);
        EXPECT_EQ(programmed.taken, Taken::Yes);
        EXPECT_EQ(programmed.pages, pages.size());
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(flash.Read(0, back.data(), static_cast<uint32_t>(back.size())), 0u);
        EXPECT_TRUE(back == data);
        EXPECT_EQ(flash.streaming(), c.backToBack);
        if (!c.backToBack) {
            EXPECT_GT(flash.pageWaitUs(), 500);
        }
        Close();
        std::ifstream lines(log);
        std::map<std::string, int> programs;
        for (std::string what, address, length, us; lines >> what >> address >> length >> us;) {
            programs[address] += what == "program" ? 1 : 0;
        }
        EXPECT_EQ(programs.size(), pages.size());
        for (const auto &[address, count] : programs) {
            EXPECT_EQ(count, 1) << address;
        }
    }
}

}  // namespace
