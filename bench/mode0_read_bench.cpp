// A data-in-only read in SPI mode 0 against the same read in mode 1, in instant timing, so the
// time is the simulator's own work: SPI_Read of 64 KiB from a selected echo device that works
// in the channel's mode, in rounds of 150 ms that alternate between the modes. A mode-0 read clocks
// nothing out, so it can take the bus's whole-byte path as mode 1 does; this prints the median time
// per call of each mode's rounds and their ratio, and asserts nothing about them.
//
// Run it through `make bench`, which points the library at the simulator with an echo device in
// mode 0 on chip-select line 0 and one in mode 1 on line 1 (bench/data/modes-instant.json). The
// argument `quick` (`make bench-smoke`) makes it three rounds of 20 ms, a run that shows the
// program works, not a figure.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "spibridge.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kReadBytes = 65536;

// Selects the device on chip-select line `line` in SPI mode `mode` and holds it selected.
bool select(DeviceHandle handle, uint32_t mode, uint32_t line) {
    return SPI_ChangeCS(handle, mode | (line << 2) | CFG_CS_ACTIVE_LOW) == 0 &&
           SPI_ToggleCS(handle, 1) == 0;
}

// Microseconds per 64 KiB SPI_Read, over calls for `duration`; negative if a call fails.
double readCost(DeviceHandle handle, std::chrono::milliseconds duration) {
    std::vector<uint8_t> in(kReadBytes);
    size_t calls = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    while (calls == 0 || now - start < duration) {
        uint32_t moved = 0;
        if (SPI_Read(handle, in.data(), kReadBytes, &moved, 0) != 0 || moved != kReadBytes) {
            return -1;
        }
        ++calls;
        now = Clock::now();
    }
    return std::chrono::duration<double, std::micro>(now - start).count() /
           static_cast<double>(calls);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
    if (argc > 2 || (argc == 2 && !quick)) {
        std::fprintf(stderr, "usage: mode0_read_bench [quick]\n");
        return 2;
    }
    const int kRounds = quick ? 3 : 9;
    const auto round = std::chrono::milliseconds(quick ? 20 : 150);
    char message[256];
    DeviceHandle handle = nullptr;
    if (Infra_LoadDriver(message, sizeof message) != 0 || SPI_OpenChannel(0, &handle) != 0) {
        std::fprintf(stderr, "mode0_read_bench: could not load the driver or open channel 0: %s\n",
                     message);
        return 1;
    }
    SpiChannelConfig config{};
    config.clockHz = 30000000;
    config.latencyMs = 1;
    config.options = CFG_CS_ACTIVE_LOW;
    config.pinWord = 0x1818;  // both chip-select lines outputs, released high
    int status = 1;
    if (SPI_InitChannel(handle, &config) == 0) {
        // The modes take turns, so a slower spell of the host falls on both alike.
        std::vector<double> rounds[2];
        bool ok = true;
        for (int r = 0; ok && r < 2 * kRounds; ++r) {
            const uint32_t mode = static_cast<uint32_t>(r % 2);
            ok = select(handle, mode, mode) && readCost(handle, std::chrono::milliseconds(10)) > 0;
            const double us = ok ? readCost(handle, round) : -1;
            ok = us > 0 && SPI_ToggleCS(handle, 0) == 0;
            rounds[mode].push_back(us);
        }
        if (ok) {
            const double mode0 = median(rounds[0]);
            const double mode1 = median(rounds[1]);
            std::printf(
                "SPI_Read of 64 KiB, instant timing, median of %d rounds: mode 0 %.1f us, "
                "mode 1 %.1f us per call; mode 0 / mode 1 = %.2f\n",
                kRounds, mode0, mode1, mode0 / mode1);
            status = 0;
        } else {
            std::fprintf(stderr, "mode0_read_bench: a read failed\n");
        }
    }
    SPI_CloseChannel(handle);
    Cleanup_libSpiBridge();
    return status;
}
