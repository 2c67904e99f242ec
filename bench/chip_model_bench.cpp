// How fast the simulated chip executes command streams. Every bit of a data-shifting command is
// two clock edges reported to the pin world, so this bounds the data rate any test or demo can
// reach through the simulated driver.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "chip/host_link.h"
#include "chip/pins.h"
#include "chip/serial_engine.h"

namespace {

struct Chip {
    Chip()
        : link(HostLinkOptions{HostLinkTiming::Instant, 4096, 16}, HostClock::now()),
          engine(EngineOptions{}, world, link, HostClock::now()) {
        engine.setBitMode(0, kBitModeEngine);
    }

    void drain() {
        std::vector<uint8_t> sink(link.queued(HostClock::now()));
        link.read(sink.data(), sink.size(), HostClock::now());
    }

    FixedLevelWorld world;
    HostLink link;
    SerialEngine engine;
};

// One full-duplex byte command of the given length, data out looped back to data in.
void FullDuplexLoopback(benchmark::State &state) {
    const auto length = static_cast<size_t>(state.range(0));
    Chip chip;
    const uint8_t loopbackOn = 0x84;
    chip.engine.write(&loopbackOn, 1, HostClock::now());
    std::vector<uint8_t> stream = {0x31, static_cast<uint8_t>((length - 1) & 0xFF),
                                   static_cast<uint8_t>(((length - 1) >> 8) & 0xFF)};
    for (size_t i = 0; i < length; ++i) {
        stream.push_back(static_cast<uint8_t>(i));
    }
    for (auto _ : state) {
        chip.engine.write(stream.data(), stream.size(), HostClock::now());
        chip.drain();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(length));
}
BENCHMARK(FullDuplexLoopback)->Arg(7)->Arg(4096)->Arg(65536);

// Pin commands alone: the interpreter's cost per command when no data is clocked.
void PinCommands(benchmark::State &state) {
    Chip chip;
    std::vector<uint8_t> stream;
    for (int i = 0; i < 1000; ++i) {
        stream.insert(stream.end(), {0x80, static_cast<uint8_t>(i & 0x08 ? 0x08 : 0x00), 0x0B});
    }
    for (auto _ : state) {
        chip.engine.write(stream.data(), stream.size(), HostClock::now());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(PinCommands);

}  // namespace
