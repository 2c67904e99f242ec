// Several devices on one bus, in real timing on the simulator: a board with a flash on
// chip-select line 0 (mode 0, 30 MHz) and the gyro on line 1 (mode 3, 10 MHz). A pair is one
// gyro sample (the request and six rate bytes) and one flash status read (two bytes). Measured:
// pairs per second served in one SPI_TransferPorts (one round trip a pair) against two, one
// per device (two round trips); and what a switch costs, a gyro sample in a port whose mode and
// clock differ from the channel's against the same sample in the channel's own setting (the
// command bytes the switch adds, from the driver-call log, and the wall time per transaction;
// the switch's commands clock nothing, so it adds no bus time). One measured
// run; it prints its figures and asserts nothing.
//
// Run it through `make bench`, or with LD_LIBRARY_PATH at the simulator; it writes the
// simulator's configuration itself. `quick`: a tenth of the pairs.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "bench_channel.h"
#include "spibridge.h"

namespace {

using Clock = std::chrono::steady_clock;

const char *const kBoard = R"({ "timing": "real", "devices": [
    { "type": 6, "locationId": "0x21", "serialNumber": "BOARD01", "flags": 2, "spi": [
        { "device": "flash", "cs": 0, "size": 1048576 },
        { "device": "gyro", "cs": 1, "mode": 3, "startupUs": 0 } ] } ] })";

const SpiPort kFlash = {CFG_CS_ACTIVE_LOW, 30000000};
const SpiPort kGyro = {CFG_CS_ACTIVE_LOW | (1u << 2) | 3u, 10000000};

const uint8_t kReadStatus[2] = {0x05, 0xFF};
const uint8_t kRequest = 0xE8;

// The bytes the library writes to the driver, from its driver-call log.
uint64_t g_written = 0;
void CountWritten(const char *line, void *) {
    if (std::strncmp(line, "UB_Write(", 9) == 0) {
        if (const char *size = std::strstr(line, "size=")) {
            g_written += std::strtoull(size + 5, nullptr, 10);
        }
    }
}

// The bytes one call of `run` writes.
template <typename Run>
uint64_t BytesOf(Run run) {
    g_written = 0;
    Infra_SetDriverLog(CountWritten, nullptr);
    run();
    Infra_SetDriverLog(nullptr, nullptr);
    return g_written;
}

// Seconds per call of `run` over `count` calls; false when one fails.
template <typename Run>
bool Time(int count, Run run, double *seconds) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (run() != 0) {
            return false;
        }
    }
    *seconds = std::chrono::duration<double>(Clock::now() - start).count() / count;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
    const int pairs = quick ? 200 : 2000;
    const std::filesystem::path config = std::filesystem::temp_directory_path() /
                                         ("ports-bench-" + std::to_string(getpid()) + ".json");
    std::ofstream(config) << kBoard;
    setenv("USBBRIDGE_SIM_CONFIG", config.string().c_str(), 1);
    int status = 1;
    {
        BenchChannel channel("ports_bench");
        // The channel's own setting: line 0, mode 0, 1 MHz.
        if (channel.open() && channel.init(1000000, 2)) {
            const DeviceHandle h = channel.handle();
            uint8_t answer[2] = {};
            uint8_t rates[6] = {};
            const SpiPort ports[2] = {kFlash, kGyro};
            const SpiPortSegment pair[3] = {
                {{kReadStatus, answer, 2, XFER_CS_ASSERT | XFER_CS_RELEASE, 0}, 0},
                {{&kRequest, nullptr, 1, XFER_CS_ASSERT, 0}, 1},
                {{nullptr, rates, 6, XFER_CS_RELEASE | XFER_FILL_ZERO, 0}, 1},
            };
            double one = 0;
            double two = 0;
            const bool timed =
                Time(
                    pairs,
                    [&] { return SPI_TransferPorts(h, ports, 2, pair, 3, nullptr, nullptr); },
                    &one) &&
                Time(
                    pairs,
                    [&] {
                        const StatusCode first =
                            SPI_TransferPorts(h, &ports[0], 1, pair, 1, nullptr, nullptr);
                        const SpiPortSegment gyro[2] = {{pair[1].segment, 0}, {pair[2].segment, 0}};
                        return first != 0
                                   ? first
                                   : SPI_TransferPorts(h, &ports[1], 1, gyro, 2, nullptr, nullptr);
                    },
                    &two);
            // The switch: a gyro sample in the gyro's port from a channel in the flash's
            // setting at 1 MHz, against the channel initialised in the gyro's own setting.
            double switched = 0;
            double own = 0;
            const SpiPortSegment sample[2] = {{pair[1].segment, 0}, {pair[2].segment, 0}};
            const SpiSegment plain[2] = {pair[1].segment, pair[2].segment};
            const auto inPort = [&] {
                return SPI_TransferPorts(h, &kGyro, 1, sample, 2, nullptr, nullptr);
            };
            const auto inOwn = [&] { return SPI_Transfer(h, plain, 2, nullptr, nullptr); };
            const uint64_t switchedBytes = BytesOf(inPort);
            bool ok = timed && Time(pairs, inPort, &switched);
            SpiChannelConfig gyroOwn{};
            gyroOwn.clockHz = kGyro.clockHz;
            gyroOwn.latencyMs = 2;
            gyroOwn.options = kGyro.options | CFG_CLOCK_AT_MOST;
            gyroOwn.pinWord = 0x181B181B;
            ok = ok && SPI_InitChannel(h, &gyroOwn) == 0;
            const uint64_t ownBytes = ok ? BytesOf(inOwn) : 0;
            ok = ok && Time(pairs, inOwn, &own);
            if (ok) {
                std::printf("pairs (a gyro sample and a flash status read), %d each way:\n", pairs);
                std::printf("  one transaction a pair: %.1f us a pair, %.0f pairs/s\n", one * 1e6,
                            1 / one);
                std::printf("  one per device: %.1f us a pair, %.0f pairs/s; ratio %.2f\n",
                            two * 1e6, 1 / two, two / one);
                std::printf(
                    "switch to the gyro's mode and clock and back: %lld command bytes more (%llu "
                    "against %llu), none of them clocking the bus; %.1f us a sample against "
                    "%.1f us in the channel's own setting (ratio %.3f)\n",
                    static_cast<long long>(switchedBytes) - static_cast<long long>(ownBytes),
                    static_cast<unsigned long long>(switchedBytes),
                    static_cast<unsigned long long>(ownBytes), switched * 1e6, own * 1e6,
                    switched / own);
                status = 0;
            }
        }
    }
    std::filesystem::remove(config);
    return status;
}
