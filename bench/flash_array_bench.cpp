// A long read of the simulated flash, byte by byte as the device serves it: 16 MiB through the
// sparse array's look-up (FlashArray::at) against a plain vector of the whole size, on a part
// fully written (every chunk held) and on one left blank (every chunk absent). It asserts
// nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "devices/flash_array.h"

namespace {

constexpr uint32_t k16MiB = 16u << 20;

std::vector<uint8_t> contents() {
    std::vector<uint8_t> bytes(k16MiB);
    for (uint32_t i = 0; i < k16MiB; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return bytes;
}

template <typename Read>
void readAll(benchmark::State &state, Read read) {
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint32_t address = 0; address < k16MiB; ++address) {
            sum += read(address);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k16MiB);
}

void Vector(benchmark::State &state) {
    const std::vector<uint8_t> bytes = contents();
    readAll(state, [&](uint32_t a) { return bytes[a]; });
}

void ArrayWritten(benchmark::State &state) {
    FlashArray array(k16MiB);
    const std::vector<uint8_t> bytes = contents();
    array.program(0, bytes.data(), bytes.size());
    readAll(state, [&](uint32_t a) { return array.at(a); });
}

void ArrayBlank(benchmark::State &state) {
    const FlashArray array(k16MiB);
    readAll(state, [&](uint32_t a) { return array.at(a); });
}

BENCHMARK(Vector)->Unit(benchmark::kMillisecond);
BENCHMARK(ArrayWritten)->Unit(benchmark::kMillisecond);
BENCHMARK(ArrayBlank)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
