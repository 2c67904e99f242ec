// The bus's whole-byte path against the edge-level model it stands in for: the same random
// command streams, through the same devices on two chips, one taking bytes whole wherever it
// can and one making every edge, must give the same answers, the same device states and the
// same simulated time. The streams mix every data-shifting layout, SPI modes, chip-select
// changes, loopback, clock rates, pin directions, three-phase clocking and clocks without data;
// the seeds make a failure repeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "devices/echo.h"
#include "devices/gyro.h"
#include "devices/pattern.h"
#include "engine_test_support.h"
#include "output/vcd_writer.h"

namespace {

// Answers with the time it takes each byte at, so a byte taken at another instant shows.
class ClockDevice : public SpiDevice {
  public:
    explicit ClockDevice(const SpiDeviceOptions &o) : SpiDevice(o) {}

  protected:
    uint8_t onSelect(SimTime t) override { return static_cast<uint8_t>(t); }
    uint8_t onByte(uint8_t received, SimTime t) override {
        return static_cast<uint8_t>(received ^ t ^ (t >> 8));
    }
};

struct Wiring {
    int kind;  // 0 echo, 1 gyro, 2 pattern, 3 clock
    SpiDeviceOptions spi;
};

struct Rig {
    std::unique_ptr<Chip> chip;
    std::vector<const SpiDevice *> devices;
};

Rig makeRig(const std::vector<Wiring> &wiring, const EngineFaults &faults, bool wholeBytes) {
    std::vector<std::unique_ptr<SpiDevice>> devices;
    Rig rig;
    for (const Wiring &w : wiring) {
        if (w.kind == 0) {
            devices.push_back(std::make_unique<EchoDevice>(EchoOptions{w.spi, 0x5C}));
        } else if (w.kind == 1) {
            GyroOptions o;
            o.spi = w.spi;
            o.rate = std::array<double, 3>{{40.0, -12.5, 3.0}};
            devices.push_back(std::make_unique<GyroDevice>(o));
        } else if (w.kind == 3) {
            devices.push_back(std::make_unique<ClockDevice>(w.spi));
        } else {
            PatternOptions o;
            o.spi = w.spi;
            o.bytes = {0x12, 0xF0, 0x0F, 0xA5};
            o.repeat = true;
            devices.push_back(std::make_unique<PatternDevice>(o));
        }
        rig.devices.push_back(devices.back().get());
    }
    ChipOptions options;
    options.timing = HostLinkTiming::Instant;
    options.bus.wholeBytes = wholeBytes;
    options.faults = faults;
    rig.chip = std::make_unique<Chip>(options, std::move(devices), atMs(0));
    rig.chip->setBitMode(0, kBitModeEngine);
    return rig;
}

std::vector<Wiring> randomWiring(std::mt19937 &rng) {
    std::uniform_int_distribution<int> kind(0, 3), mode(0, 3), cs(0, 2), coin(0, 3);
    std::vector<Wiring> wiring(1 + static_cast<size_t>(coin(rng) % 3));
    for (Wiring &w : wiring) {
        w.kind = kind(rng);
        w.spi.mode = mode(rng);
        if (w.kind == 1 && (w.spi.mode == 1 || w.spi.mode == 2)) {
            w.spi.mode = 3;  // the gyro takes modes 0 and 3 only
        }
        w.spi.csLine = cs(rng);
        w.spi.activeLow = coin(rng) != 0;
    }
    return wiring;
}

// Commands as a host clocking SPI sends them, plus the odd one it would not: pins in any state,
// every shifting opcode, bits and bytes, gyro frames, loopback and clock changes.
Bytes randomStream(std::mt19937 &rng) {
    std::uniform_int_distribution<int> byte(0, 255), pick(0, 15), length(1, 24);
    Bytes s;
    // Mostly a sane SPI pin set-up: clock, data out and chip selects driven.
    auto pins = [&] {
        const auto cs = static_cast<uint8_t>(byte(rng) & 0xF8);
        const uint8_t idle = pick(rng) < 8 ? 0x00 : 0x01;
        const uint8_t direction =
            pick(rng) == 0 ? static_cast<uint8_t>(byte(rng)) : static_cast<uint8_t>(0xFB);
        s.insert(s.end(), {0x80, static_cast<uint8_t>(cs | idle | (byte(rng) & 0x02)), direction});
    };
    auto shift = [&](uint8_t opcode, const Bytes &data) {
        s.push_back(opcode);
        if (opcode & 0x02) {
            s.push_back(static_cast<uint8_t>(byte(rng) & 0x07));
            if (opcode & 0x10) {
                s.push_back(static_cast<uint8_t>(byte(rng)));
            }
            return;
        }
        const size_t n = data.empty() ? static_cast<size_t>(length(rng)) : data.size();
        s.push_back(static_cast<uint8_t>(n - 1));
        s.push_back(0x00);
        if (opcode & 0x10) {
            for (size_t i = 0; i < n; ++i) {
                s.push_back(data.empty() ? static_cast<uint8_t>(byte(rng)) : data[i]);
            }
        }
    };
    const uint8_t spiOpcodes[] = {0x10, 0x11, 0x20, 0x24, 0x31, 0x34, 0x12, 0x13, 0x22,
                                  0x26, 0x33, 0x36, 0x19, 0x3C, 0x15, 0x30, 0x35};
    s.insert(s.end(), {0x8A, 0x86, 0x00, 0x00});
    pins();
    for (int command = 0; command < 60; ++command) {
        const int what = pick(rng);
        if (what < 3) {
            pins();
        } else if (what < 10) {
            shift(spiOpcodes[static_cast<size_t>(byte(rng)) % sizeof spiOpcodes], {});
        } else if (what == 10) {
            // Power the gyro on at 760 Hz, then read all six outputs with auto-increment.
            shift(0x31, {0x20, 0xCF});
            pins();
            shift(pick(rng) < 8 ? 0x31 : 0x34, {0xE8, 0, 0, 0, 0, 0, 0});
        } else if (what == 11) {
            s.push_back(pick(rng) < 4 ? 0x84 : 0x85);
        } else if (what == 12) {
            s.insert(s.end(), {static_cast<uint8_t>(pick(rng) < 8 ? 0x8A : 0x8B), 0x86,
                               static_cast<uint8_t>(byte(rng) & 0x03), 0x00});
        } else if (what == 13) {
            s.insert(s.end(), {0x81, 0x87});
        } else if (what == 14) {
            // Three-phase clocking on or off, or clocks without data (until the I/O line, chip
            // select 2's, has a level).
            const int k = pick(rng);
            if (k < 4) {
                s.push_back(k < 2 ? 0x8C : 0x8D);
            } else if (k < 8) {
                s.insert(s.end(), {0x8E, static_cast<uint8_t>(byte(rng) & 0x07)});
            } else {
                const uint8_t opcodes[] = {0x8F, 0x9C, 0x9D};
                s.insert(s.end(), {opcodes[static_cast<size_t>(k) % 3],
                                   static_cast<uint8_t>(length(rng) - 1), 0x00});
            }
        } else {
            shift(0x11, {});  // a plain write, the commonest command of all
        }
    }
    s.push_back(0x85);
    s.push_back(0x87);
    return s;
}

struct Outcome {
    Bytes answers;
    SimTime time;
    std::vector<SpiDevice::Mechanics> mechanics;
    std::vector<std::vector<uint8_t>> received;
    std::vector<uint64_t> receivedCounts;
    uint8_t lines;
};

Outcome run(Rig &rig, const Bytes &stream, const std::vector<size_t> &cuts) {
    size_t from = 0;
    Outcome o;
    auto drain = [&] {
        Bytes out(rig.chip->queued(atMs(0)));
        out.resize(rig.chip->link().read(out.data(), out.size(), atMs(0)));
        o.answers.insert(o.answers.end(), out.begin(), out.end());
    };
    for (size_t cut : cuts) {
        rig.chip->write(stream.data() + from, cut - from, atMs(0));
        drain();
        from = cut;
    }
    rig.chip->write(stream.data() + from, stream.size() - from, atMs(0));
    drain();
    o.time = rig.chip->simTime();
    for (const SpiDevice *d : rig.devices) {
        o.mechanics.push_back(d->mechanics());
        o.received.push_back(d->received());
        o.receivedCounts.push_back(d->receivedCount());
    }
    o.lines = rig.chip->lowLevels();
    return o;
}

TEST(ChipWholeBytes, GiveWhatTheEdgesGive) {
    uint64_t whole = 0;
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        const std::vector<Wiring> wiring = randomWiring(rng);
        const Bytes stream = randomStream(rng);
        // Now and then a lossy answer path, whose losses must fall on the same bytes.
        EngineFaults faults;
        if (seed % 3 == 0) {
            std::uniform_int_distribution<int> small(0, 40);
            faults.answerAfterBytes = static_cast<uint64_t>(small(rng));
            faults.dropFirst = static_cast<uint64_t>(small(rng) / 2);
            faults.dropEvery = seed % 2 ? 0 : static_cast<uint64_t>(2 + small(rng) % 5);
        }
        std::uniform_int_distribution<size_t> position(1, stream.size() - 1);
        std::vector<size_t> cuts{position(rng), position(rng), position(rng)};
        std::sort(cuts.begin(), cuts.end());

        Rig fast = makeRig(wiring, faults, true);
        Rig edges = makeRig(wiring, faults, false);
        const Outcome a = run(fast, stream, cuts);
        const Outcome b = run(edges, stream, cuts);
        const std::string where = "seed " + std::to_string(seed);
        EXPECT_EQ(a.answers, b.answers) << where;
        EXPECT_EQ(a.time, b.time) << where;
        EXPECT_EQ(a.received, b.received) << where;
        EXPECT_EQ(a.receivedCounts, b.receivedCounts) << where;
        EXPECT_EQ(a.lines, b.lines) << where;
        for (size_t i = 0; i < wiring.size(); ++i) {
            EXPECT_TRUE(a.mechanics[i] == b.mechanics[i]) << where << " device " << i;
        }
        EXPECT_EQ(edges.chip->bus().wholeBytes(), 0u);
        whole += fast.chip->bus().wholeBytes();
    }
    // The comparison means something only if bytes did go whole.
    EXPECT_GT(whole, 1000u);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// With a waveform open the bus still takes bytes whole, and writes the file the edges would.
TEST(ChipWholeBytes, WaveformHoldsTheSameEvents) {
    const std::string base = ::testing::TempDir() + "chip_whole_bytes_" +
                             std::to_string(::testing::UnitTest::GetInstance()->random_seed());
    uint64_t whole = 0;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        const std::vector<Wiring> wiring = randomWiring(rng);
        const Bytes stream = randomStream(rng);
        std::string files[2];
        for (int edgesOnly = 0; edgesOnly < 2; ++edgesOnly) {
            const std::string path = base + (edgesOnly ? "_edges.vcd" : "_whole.vcd");
            {
                VcdWriter writer(path);
                Rig rig = makeRig(wiring, EngineFaults{}, edgesOnly == 0);
                rig.chip->traceWaveform(
                    writer.addScope("CHIP", rig.chip->lowLevels(), rig.chip->highLevels()));
                run(rig, stream, {stream.size() / 2});
                whole += rig.chip->bus().wholeBytes();
            }
            files[edgesOnly] = readFile(path);
            std::remove(path.c_str());
        }
        ASSERT_FALSE(files[1].empty());
        if (files[0] != files[1]) {
            size_t k = 0;
            while (k < files[0].size() && k < files[1].size() && files[0][k] == files[1][k]) {
                ++k;
            }
            const size_t from = k > 60 ? k - 60 : 0;
            ADD_FAILURE() << "seed " << seed << " differs at byte " << k << "\nwhole: ..."
                          << files[0].substr(from, 100) << "\nedges: ..."
                          << files[1].substr(from, 100);
        }
    }
    EXPECT_GT(whole, 100u);
}

// A device held selected keeps only the start of what it received, however long the selection
// lasts, and counts the rest; either way of clocking it.
TEST(ChipWholeBytes, LongSelectionKeepsItsMemory) {
    for (bool wholeBytes : {true, false}) {
        Rig rig = makeRig({{0, {0, 0, true}}}, EngineFaults{}, wholeBytes);
        const size_t n = SpiDevice::kKeptReceived + 1000;
        Bytes stream{0x8A,
                     0x86,
                     0x00,
                     0x00,
                     0x80,
                     0x00,
                     0xFB,
                     0x31,
                     static_cast<uint8_t>((n - 1) & 0xFF),
                     static_cast<uint8_t>((n - 1) >> 8)};
        for (size_t i = 0; i < n; ++i) {
            stream.push_back(static_cast<uint8_t>(i * 7));
        }
        run(rig, stream, {});
        const SpiDevice &echo = *rig.devices[0];
        ASSERT_EQ(echo.received().size(), SpiDevice::kKeptReceived) << wholeBytes;
        EXPECT_EQ(echo.received()[SpiDevice::kKeptReceived - 1],
                  static_cast<uint8_t>((SpiDevice::kKeptReceived - 1) * 7));
        EXPECT_EQ(echo.receivedCount(), n);
        EXPECT_EQ(rig.chip->bus().wholeBytes(), wholeBytes ? n : 0u);
    }
}

}  // namespace
