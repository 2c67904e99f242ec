// What a transaction saves, in real timing on the gyro: one sample as the gyro console takes it
// (one framed SPI_ReadWrite: assert, header, data, a read that waits for the latency timer, the
// 2 ms release) against the same sample as one SPI_Transfer (one write, one read), at the
// console's latency timer of 75 ms and at 2 ms; one USB round trip for scale (a one-bit read:
// one write, one read that waits for the bus); and 64 KiB full duplex both ways at 30 MHz.
// Run it through `make bench`, which points the library at the simulator with a gyro on
// chip-select line 0 in real timing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "spibridge.h"

namespace {

DeviceHandle g_handle = nullptr;
uint32_t g_clockHz = 0;
uint8_t g_latencyMs = 0;

// Initialises the channel afresh when the benchmark asks for other settings.
bool Setup(uint32_t clockHz, uint8_t latencyMs) {
    if (clockHz == g_clockHz && latencyMs == g_latencyMs) {
        return true;
    }
    SpiChannelConfig config{};
    config.clockHz = clockHz;
    config.latencyMs = latencyMs;
    config.options = CFG_CS_ACTIVE_LOW;  // mode 0, chip-select line 0
    config.pinWord = 0x080B080B;
    if (SPI_InitChannel(g_handle, &config) != 0) {
        return false;
    }
    g_clockHz = clockHz;
    g_latencyMs = latencyMs;
    return true;
}

constexpr uint32_t kGyroClockHz = 1000000;
constexpr uint8_t kSampleRequest = 0xE8;  // the three rates, from the gyro's first rate register

void ClassicSample(benchmark::State &state) {
    if (!Setup(kGyroClockHz, static_cast<uint8_t>(state.range(0)))) {
        state.SkipWithError("cannot initialise the channel");
        return;
    }
    for (auto _ : state) {
        uint8_t tx[7] = {kSampleRequest};
        uint8_t rx[7] = {};
        uint32_t moved = 0;
        if (SPI_ReadWrite(g_handle, rx, tx, sizeof tx, &moved, XFER_CS_ASSERT | XFER_CS_RELEASE) !=
                0 ||
            moved != sizeof tx) {
            state.SkipWithError("sample failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(ClassicSample)
    ->ArgName("latency")
    ->Arg(2)
    ->Arg(75)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void TransactionSample(benchmark::State &state) {
    if (!Setup(kGyroClockHz, static_cast<uint8_t>(state.range(0)))) {
        state.SkipWithError("cannot initialise the channel");
        return;
    }
    for (auto _ : state) {
        uint8_t tx[7] = {kSampleRequest};
        uint8_t rx[7] = {};
        const SpiSegment sample{tx, rx, sizeof tx, XFER_CS_ASSERT | XFER_CS_RELEASE, 0};
        if (SPI_Transfer(g_handle, &sample, 1, nullptr, nullptr) != 0) {
            state.SkipWithError("sample failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(TransactionSample)
    ->ArgName("latency")
    ->Arg(2)
    ->Arg(75)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One bit clocked in and flushed: the least a question to the chip and its answer cost.
void UsbRoundTrip(benchmark::State &state) {
    if (!Setup(kGyroClockHz, 2)) {
        state.SkipWithError("cannot initialise the channel");
        return;
    }
    for (auto _ : state) {
        uint8_t bit = 0;
        uint32_t moved = 0;
        if (SPI_Read(g_handle, &bit, 1, &moved, XFER_BITS) != 0 || moved != 1) {
            state.SkipWithError("read failed");
            break;
        }
    }
}
BENCHMARK(UsbRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr uint32_t kBulkBytes = 65536;
constexpr uint32_t kBulkClockHz = 30000000;

void ClassicDuplex64K(benchmark::State &state) {
    if (!Setup(kBulkClockHz, 2)) {
        state.SkipWithError("cannot initialise the channel");
        return;
    }
    std::vector<uint8_t> tx(kBulkBytes, 0x8F), rx(kBulkBytes);
    for (auto _ : state) {
        uint32_t moved = 0;
        if (SPI_ReadWrite(g_handle, rx.data(), tx.data(), kBulkBytes, &moved, 0) != 0 ||
            moved != kBulkBytes) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBulkBytes);
}
BENCHMARK(ClassicDuplex64K)->UseRealTime()->Unit(benchmark::kMillisecond);

void TransactionDuplex64K(benchmark::State &state) {
    if (!Setup(kBulkClockHz, 2)) {
        state.SkipWithError("cannot initialise the channel");
        return;
    }
    std::vector<uint8_t> tx(kBulkBytes, 0x8F), rx(kBulkBytes);
    for (auto _ : state) {
        const SpiSegment all{tx.data(), rx.data(), kBulkBytes, 0, 0};
        if (SPI_Transfer(g_handle, &all, 1, nullptr, nullptr) != 0) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBulkBytes);
}
BENCHMARK(TransactionDuplex64K)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    char message[256];
    if (Infra_LoadDriver(message, sizeof message) != 0 || SPI_OpenChannel(0, &g_handle) != 0) {
        std::fprintf(stderr, "could not load the driver or open channel 0: %s\n", message);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    SPI_CloseChannel(g_handle);
    Cleanup_libSpiBridge();
    return 0;
}
