// How fast the simulated chip alone executes command streams, without the driver, in instant
// timing (nothing waits): full-duplex transfers of 7 bytes to 64 KiB at 30 MHz to a selected echo
// device in mode 0, once on the bus's whole-byte path (SpiBus::shiftBytes, which a device in the
// master's mode gets) and once edge by edge (whole bytes off: every bit two clock edges into the
// bus, as a device in another mode gets them); and pin commands alone, the cost per command. It
// measures the chip's own work: a program through the driver pays the driver's part as well. It
// asserts nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "chip/chip.h"
#include "devices/echo.h"

namespace {

struct Rig {
    explicit Rig(bool wholeBytes) {
        ChipOptions options;
        options.timing = HostLinkTiming::Instant;
        options.bus.wholeBytes = wholeBytes;
        std::vector<std::unique_ptr<SpiDevice>> devices;
        devices.push_back(std::make_unique<EchoDevice>(EchoOptions{}));
        chip = std::make_unique<Chip>(options, std::move(devices), HostClock::now());
        chip->setBitMode(0, kBitModeEngine);
        // 30 MHz (divide-by-5 off, divisor 0); clock, data out and chip select 0 driven, the
        // device selected.
        const uint8_t setup[] = {0x8A, 0x86, 0x00, 0x00, 0x80, 0x00, 0x0B};
        chip->write(setup, sizeof setup, HostClock::now());
    }

    void drain() {
        sink.resize(chip->queued(HostClock::now()));
        chip->link().read(sink.data(), sink.size(), HostClock::now());
    }

    std::unique_ptr<Chip> chip;
    std::vector<uint8_t> sink;
};

// One full-duplex byte command of the given length (mode 0: data out on the falling edge, data
// in on the rising one), answered by the echo device; whole bytes or edges as the second
// argument says.
void FullDuplexEcho(benchmark::State &state) {
    const auto length = static_cast<size_t>(state.range(0));
    Rig rig(state.range(1) != 0);
    std::vector<uint8_t> stream = {0x31, static_cast<uint8_t>((length - 1) & 0xFF),
                                   static_cast<uint8_t>(((length - 1) >> 8) & 0xFF)};
    for (size_t i = 0; i < length; ++i) {
        stream.push_back(static_cast<uint8_t>(i * 37 + 5));
    }
    for (auto _ : state) {
        rig.chip->write(stream.data(), stream.size(), HostClock::now());
        rig.drain();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(length));
    const bool whole = rig.chip->bus().wholeBytes() > 0;
    if (whole != (state.range(1) != 0)) {
        state.SkipWithError("the bus did not take the path asked for");
    }
    state.SetLabel(whole ? "whole bytes" : "edges");
}
BENCHMARK(FullDuplexEcho)->ArgsProduct({{7, 4096, 65536}, {1, 0}});

// Pin commands alone, selecting and releasing the device: the cost per command when no data is
// clocked.
void PinCommands(benchmark::State &state) {
    Rig rig(true);
    std::vector<uint8_t> stream;
    for (int i = 0; i < 1000; ++i) {
        stream.insert(stream.end(), {0x80, static_cast<uint8_t>(i & 0x08 ? 0x08 : 0x00), 0x0B});
    }
    for (auto _ : state) {
        rig.chip->write(stream.data(), stream.size(), HostClock::now());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(PinCommands);

}  // namespace
