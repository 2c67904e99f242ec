// The programmer's flash layer in this process on the simulated flash: the area its status
// register's block-protect bits guard, as the programmer refuses writes and erases there. The
// simulator keeps those bits only while loaded, so they are set and read in one process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "flash.h"
#include "scratch_folder.h"
#include "spibridge.h"

namespace {

constexpr uint64_t kChip = 256 * 1024;

class FlashProtect : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string config = scratchPath("protect.json");
        std::ofstream(config) << R"({ "timing": "instant", "devices": [
            { "type": 6, "locationId": "0x21", "serialNumber": "FL01", "flags": 2,
              "spi": [ { "device": "flash", "cs": 0, "size": 262144 } ] } ] })";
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
    void TearDown() override {
        SPI_CloseChannel(handle_);
        Cleanup_libSpiBridge();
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

TEST_F(FlashProtect, TellsTheAreaTheBlockProtectBitsGuard) {
    Flash flash(handle_, 30000000, FlashTimes{});
    FlashInfo info;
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

}  // namespace
