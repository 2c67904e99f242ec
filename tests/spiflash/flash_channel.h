// The fixture of the engine's tests in this process: a simulated flash on chip select 0 of
// channel 0 (nothing on 1), that channel opened and initialised at 30 MHz for one chip select,
// and at the end of the test closed with the driver unloaded, the flash with it.
#ifndef SPIBRIDGE_TESTS_SPIFLASH_FLASH_CHANNEL_H
#define SPIBRIDGE_TESTS_SPIFLASH_FLASH_CHANNEL_H

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "scratch_folder.h"
#include "spibridge.h"
#include "test_environment.h"

inline constexpr uint64_t kChip = 256 * 1024;

class FlashChannel : public ::testing::Test {
  protected:
    // The flash of `size` bytes in the timing given, the channel set up for chip select `cs`;
    // `keys`: more of the flash's configuration keys, each after a comma.
    void OpenChannel(const char *timing = "instant", uint64_t size = kChip,
                     const std::string &keys = "", uint32_t cs = 0) {
        // The rig is the test's, the simulator's trace and waveform and the library's log off
        // (test_environment.h), whatever the user's shell exports: else they would be written to
        // the user's files.
        const std::string config = scratchPath("flash-channel.json");
        std::ofstream(config) << R"({ "timing": ")" << timing << R"(", "devices": [
            { "type": 6, "locationId": "0x21", "serialNumber": "FL01", "flags": 2,
              "spi": [ { "device": "flash", "cs": 0, "size": )"
                              << size << keys << " } ] } ] }";
        SetVariable("USBBRIDGE_SIM_CONFIG", config.c_str());
        for (const char *off : kUninheritedVariables) {
            SetVariable(off, nullptr);
        }
        ASSERT_EQ(Infra_LoadDriver(nullptr, 0), 0u);
        ASSERT_EQ(SPI_OpenChannel(0, &handle_), 0u);
        SpiChannelConfig channel{};
        channel.clockHz = 30000000;
        channel.latencyMs = 2;
        channel.options = CFG_CS_ACTIVE_LOW | cs << 2;
        channel.pinWord = 0x0800u << cs;
        ASSERT_EQ(SPI_InitChannel(handle_, &channel), 0u);
    }
    // The channel closed and the driver unloaded; a test may open again after it.
    void CloseChannel() {
        if (handle_ != nullptr) {
            SPI_CloseChannel(handle_);
            handle_ = nullptr;
        }
        Cleanup_libSpiBridge();
    }
    void TearDown() override { CloseChannel(); }

    // Status register 1 written, after a write enable.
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

  private:
    // Set, or removed for nullptr.
    static void SetVariable(const char *name, const char *value) {
#ifdef _WIN32
        _putenv_s(name, value == nullptr ? "" : value);  // the empty value removes it there
#else
        if (value == nullptr) {
            unsetenv(name);
        } else {
            setenv(name, value, 1);
        }
#endif
    }
};

#endif  // SPIBRIDGE_TESTS_SPIFLASH_FLASH_CHANNEL_H
