// The cost of one exported call on an initialised channel, in instant timing through the
// simulated driver. SPI_GetClock reaches no driver: it is the library's own share of every call
// (argument checks, the driver check, finding and holding the channel). GPIO_Read is the
// shortest call that reaches the chip, one driver write and one read, to set that share
// against. With several threads each calls on a channel of its own, so they share nothing but
// the library's registry of channels. GpioReadLogged is GpioRead with the driver-call log on,
// its lines handed to a callback that drops them: the log's own cost (formatting each line and
// the lock that passes it on), without a terminal's. With the log off GpioRead runs the driver's
// entry points directly, as before there was a log.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "spibridge.h"

namespace {

std::vector<DeviceHandle> g_handles;

bool OpenChannels() {
    char message[256];
    uint32_t count = 0;
    if (Infra_LoadDriver(message, sizeof message) != 0 || SPI_GetNumChannels(&count) != 0) {
        return false;
    }
    for (uint32_t index = 0; index < count; ++index) {
        DeviceHandle handle = nullptr;
        SpiChannelConfig config{};
        config.clockHz = 30000000;
        config.latencyMs = 1;
        config.options = CFG_CS_ACTIVE_LOW;
        config.pinWord = 0x0800;
        if (SPI_OpenChannel(index, &handle) != 0 || SPI_InitChannel(handle, &config) != 0) {
            return false;
        }
        g_handles.push_back(handle);
    }
    return !g_handles.empty();
}

DeviceHandle ChannelOf(const benchmark::State &state) {
    return g_handles[static_cast<size_t>(state.thread_index()) % g_handles.size()];
}

void GetClock(benchmark::State &state) {
    const DeviceHandle handle = ChannelOf(state);
    for (auto _ : state) {
        uint32_t hz = 0;
        if (SPI_GetClock(handle, &hz, nullptr) != 0) {
            state.SkipWithError("SPI_GetClock failed");
            break;
        }
        benchmark::DoNotOptimize(hz);
    }
}
BENCHMARK(GetClock)->ThreadRange(1, 4)->UseRealTime()->Unit(benchmark::kNanosecond);

void GpioRead(benchmark::State &state) {
    const DeviceHandle handle = ChannelOf(state);
    for (auto _ : state) {
        uint8_t levels = 0;
        if (GPIO_Read(handle, &levels) != 0) {
            state.SkipWithError("GPIO_Read failed");
            break;
        }
        benchmark::DoNotOptimize(levels);
    }
}
BENCHMARK(GpioRead)->ThreadRange(1, 4)->UseRealTime()->Unit(benchmark::kNanosecond);

void DropLine(const char *line, void *context) {
    benchmark::DoNotOptimize(line);
    ++*static_cast<uint64_t *>(context);
}

uint64_t g_linesDropped = 0;

// Before the threads start and after they end: the log is set while no other call runs.
void LogOn(const benchmark::State &) {
    Infra_SetDriverLog(DropLine, &g_linesDropped);
}
void LogOff(const benchmark::State &) {
    Infra_SetDriverLog(nullptr, nullptr);
}

void GpioReadLogged(benchmark::State &state) {
    GpioRead(state);
}
BENCHMARK(GpioReadLogged)
    ->Setup(LogOn)
    ->Teardown(LogOff)
    ->ThreadRange(1, 4)
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (!OpenChannels()) {
        std::fprintf(stderr, "could not open and initialise the driver's channels\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (DeviceHandle handle : g_handles) {
        SPI_CloseChannel(handle);
    }
    Cleanup_libSpiBridge();
    return 0;
}
