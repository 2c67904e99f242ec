// Throughput of the library's transfers through the simulated driver: the whole path a program
// takes, from SPI_ReadWrite through the driver boundary, the chip's engine and the SPI bus to a
// device and back. Run it through `make bench`, which points the library at the simulator and at
// an instant-timing configuration with an echo device on chip-select line 0.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "spibridge.h"

namespace {

DeviceHandle g_handle = nullptr;

bool OpenChannel() {
    Init_libSpiBridge();
    SpiChannelConfig config{};
    config.clockHz = 30000000;
    config.latencyMs = 1;
    config.options = CFG_CS_ACTIVE_LOW;
    config.pinWord = 0x0800;
    return SPI_OpenChannel(0, &g_handle) == 0 && SPI_InitChannel(g_handle, &config) == 0;
}

// Full duplex without chip-select framing: the data path alone.
void ReadWrite(benchmark::State &state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> tx(size, 0xA5);
    std::vector<uint8_t> rx(size);
    for (auto _ : state) {
        uint32_t moved = 0;
        if (SPI_ReadWrite(g_handle, rx.data(), tx.data(), size, &moved, 0) != 0 || moved != size) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(ReadWrite)->Arg(7)->Arg(4096)->Arg(65536)->Arg(200000)->Unit(benchmark::kMicrosecond);

// The library's own cost per call, with no driver call at all: a bit transfer of nothing
// still checks its arguments, finds the channel and finishes, as every transfer does.
void CallOverhead(benchmark::State &state) {
    uint8_t buffer[1] = {};
    for (auto _ : state) {
        uint32_t moved = 0;
        if (SPI_ReadWrite(g_handle, buffer, buffer, 0, &moved, XFER_BITS) != 0) {
            state.SkipWithError("transfer failed");
            break;
        }
        benchmark::DoNotOptimize(moved);
    }
}
BENCHMARK(CallOverhead)->Unit(benchmark::kNanosecond);

// The smallest transfer that reaches the chip: one byte out and in, to set the overhead
// against.
void OneByte(benchmark::State &state) {
    uint8_t tx[1] = {0x5A};
    uint8_t rx[1] = {};
    for (auto _ : state) {
        uint32_t moved = 0;
        if (SPI_ReadWrite(g_handle, rx, tx, 1, &moved, 0) != 0 || moved != 1) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
}
BENCHMARK(OneByte)->Unit(benchmark::kNanosecond);

// One gyro-sized sample framed by chip select: bounded by the 2 ms wait before each release.
void FramedSample(benchmark::State &state) {
    uint8_t tx[7] = {0xE8};
    uint8_t rx[7] = {};
    for (auto _ : state) {
        uint32_t moved = 0;
        if (SPI_ReadWrite(g_handle, rx, tx, sizeof tx, &moved, XFER_CS_ASSERT | XFER_CS_RELEASE) !=
            0) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(FramedSample)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (!OpenChannel()) {
        std::fprintf(stderr, "could not open and initialise channel 0 of the driver\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    SPI_CloseChannel(g_handle);
    Cleanup_libSpiBridge();
    return 0;
}
