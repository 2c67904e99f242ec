// A channel (0 unless told) of the driver the library finds, for a benchmark's measured run: the
// driver loaded and the channel opened, then the channel closed and the driver released when the
// run ends.
#ifndef SPIBRIDGE_BENCH_BENCH_CHANNEL_H
#define SPIBRIDGE_BENCH_BENCH_CHANNEL_H

#include <cstdint>
#include <cstdio>

#include "spibridge.h"

class BenchChannel {
  public:
    explicit BenchChannel(const char *program) : program_(program) {}
    ~BenchChannel() {
        if (handle_) {
            SPI_CloseChannel(handle_);
        }
        Cleanup_libSpiBridge();
    }
    BenchChannel(const BenchChannel &) = delete;
    BenchChannel &operator=(const BenchChannel &) = delete;

    bool open(uint32_t index = 0) {
        char message[256] = "";
        if (Infra_LoadDriver(message, sizeof message) != 0 ||
            SPI_OpenChannel(index, &handle_) != 0) {
            std::fprintf(stderr, "%s: could not load the driver or open channel %u: %s\n", program_,
                         index, message);
            return false;
        }
        return true;
    }

    // Mode 0 on chip-select line 0, active low and left released, at the rate the divider makes
    // for clockHz (clockHz() tells it).
    bool init(uint32_t clockHz, uint8_t latencyMs) {
        SpiChannelConfig config{};
        config.clockHz = clockHz;
        config.latencyMs = latencyMs;
        config.options = CFG_CS_ACTIVE_LOW;
        config.pinWord = 0x0800;
        uint32_t divisor = 0;
        if (SPI_InitChannel(handle_, &config) != 0 ||
            SPI_GetClock(handle_, &clockHz_, &divisor) != 0) {
            std::fprintf(stderr, "%s: could not initialise the channel at %u Hz\n", program_,
                         clockHz);
            return false;
        }
        return true;
    }

    DeviceHandle handle() const { return handle_; }
    uint32_t clockHz() const { return clockHz_; }

  private:
    const char *program_;
    DeviceHandle handle_ = nullptr;
    uint32_t clockHz_ = 0;
};

#endif  // SPIBRIDGE_BENCH_BENCH_CHANNEL_H
