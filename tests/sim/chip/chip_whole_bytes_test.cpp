// The bus's whole-byte path against the edge-level model it stands in for: the same command
// streams, through the same devices on two chips, one taking bytes whole wherever it can and one
// making every edge, must give the same answers, the same device states and the same simulated
// time. The streams are the library's commands in every SPI mode, to devices in their own mode
// and in others, and through a wire from data out to data in with each of its faults, mixed with
// what the library never sends: every shifting opcode, pins in any state, three-phase clocking
// and clocks without data. The seeds make a failure repeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bus/spi_wire.h"
#include "chip/chip.h"
#include "commands.h"
#include "devices/echo.h"
#include "devices/gyro.h"
#include "devices/pattern.h"
#include "engine_test_support.h"
#include "output/vcd_writer.h"
#include "scratch_folder.h"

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

constexpr const char *kKinds[] = {"echo", "gyro", "pattern", "clock", "wire"};
constexpr int kWire = 4;

struct Wiring {
    int kind;  // 0 echo, 1 gyro, 2 pattern, 3 clock, 4 wire (its spi options unused)
    SpiDeviceOptions spi;
    SpiWireOptions wire = {};
};

struct Rig {
    std::unique_ptr<Chip> chip;
    std::vector<const SpiDevice *> devices;
    std::vector<const SpiWire *> wires;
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
            o.startupUs = 0;  // so its outputs move within the streams' bus time
            devices.push_back(std::make_unique<GyroDevice>(o));
        } else if (w.kind == 3) {
            devices.push_back(std::make_unique<ClockDevice>(w.spi));
        } else if (w.kind == kWire) {
            auto wire = std::make_unique<SpiWire>(w.wire);
            rig.wires.push_back(wire.get());
            devices.push_back(std::move(wire));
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

// A channel's commands as the library makes them (libspibridge/spi.cpp, transaction.cpp,
// engine.cpp): each data command the opcode Cmd_ShiftOpcode picks for the channel's SPI mode,
// chip select toggled in the low pin byte the library keeps.
struct LibraryHost {
    Bytes &s;
    uint32_t mode = 0;
    int csLine = 0;
    bool activeLow = true;
    uint8_t value = 0xF8;
    uint8_t direction = 0xFB;

    void put(std::initializer_list<uint8_t> bytes) { s.insert(s.end(), bytes); }
    void clock(bool divideBy5, uint32_t divisor) {
        const std::array<uint8_t, 2> d = Cmd_EncodeClockDivisor(divisor);
        put({divideBy5 ? CMD_CLOCK_DIV5_ON : CMD_CLOCK_DIV5_OFF, CMD_SET_CLOCK_DIVISOR, d[0],
             d[1]});
    }
    // Opening a channel: the probes that find the stream's framing and the clock, under loopback.
    void start(bool divideBy5, uint32_t divisor) {
        put({CMD_LOOPBACK_ON, SYNC_PROBE_FIRST, SYNC_PROBE_SECOND});
        clock(divideBy5, divisor);
        put({CMD_LOOPBACK_OFF});
    }
    // SPI_InitChannel and SPI_ChangeCS: the clock at the mode's idle level; clock, data out and
    // the chip select driven, data in not.
    void setUp(uint32_t spiMode, int line, bool low) {
        mode = spiMode;
        csLine = line;
        activeLow = low;
        direction = static_cast<uint8_t>(
            (direction | SpiBus::kSclk | SpiBus::kMosi | SpiBus::csMask(line)) & ~SpiBus::kMiso);
        value = static_cast<uint8_t>(mode >= 2 ? value | SpiBus::kSclk : value & ~SpiBus::kSclk);
        put({CMD_SET_LOW_PINS, value, direction});
    }
    void chipSelect(bool asserting) {
        const uint8_t mask = SpiBus::csMask(csLine);
        direction |= mask;
        value = static_cast<uint8_t>(asserting != activeLow ? value | mask : value & ~mask);
        put({CMD_SET_LOW_PINS, value, direction});
    }
    // One data command of SPI_Read, SPI_Write, SPI_ReadWrite or a transaction's segment: the
    // bytes of `data`, or for a bit family the top `bits` of its first byte. A read asks for its
    // answer at once.
    void shift(ShiftFamily family, const Bytes &data, uint32_t bits) {
        s.push_back(Cmd_ShiftOpcode(family, mode));
        const bool out = (family & SHIFT_DATA_OUT) != 0;
        if (family & SHIFT_BIT_LENGTH) {
            put({Cmd_EncodeBitLength(bits), out ? data[0] : CMD_FLUSH_TO_HOST});
            return;
        }
        const std::array<uint8_t, 2> length =
            Cmd_EncodeByteLength(static_cast<uint32_t>(data.size()));
        put({length[0], length[1]});
        if (out) {
            s.insert(s.end(), data.begin(), data.end());
        } else {
            s.push_back(CMD_FLUSH_TO_HOST);
        }
    }
    // SPI_IsBusy, GPIO_Read, GPIO_Write.
    void isBusy() {
        chipSelect(true);
        put({CMD_GET_LOW_PINS, CMD_FLUSH_TO_HOST});
        chipSelect(false);
    }
    void readHighPins() { put({CMD_GET_HIGH_PINS, CMD_FLUSH_TO_HOST}); }
    void setHighPins(uint8_t v, uint8_t d) { put({CMD_SET_HIGH_PINS, v, d}); }
};

constexpr ShiftFamily kFamilies[] = {SHIFT_BYTES_OUT, SHIFT_BYTES_IN, SHIFT_BYTES_OUT_IN,
                                     SHIFT_BITS_OUT,  SHIFT_BITS_IN,  SHIFT_BITS_OUT_IN};

// Commands as the library sends them to the devices wired, mostly in each device's own SPI mode
// and now and then in another, plus the odd ones it would not: pins in any state and every
// shifting opcode, the unused ones too.
Bytes randomStream(std::mt19937 &rng, const std::vector<Wiring> &wiring) {
    std::uniform_int_distribution<int> byte(0, 255), pick(0, 15), what(0, 20), length(1, 24);
    Bytes s;
    LibraryHost host{s};
    auto randomData = [&](size_t n) {
        Bytes data(n);
        for (uint8_t &b : data) {
            b = static_cast<uint8_t>(byte(rng));
        }
        return data;
    };
    // Mostly a sane SPI pin set-up: clock, data out and chip selects driven.
    auto pins = [&] {
        const auto cs = static_cast<uint8_t>(byte(rng) & 0xF8);
        const uint8_t idle = pick(rng) < 8 ? 0x00 : 0x01;
        const uint8_t direction =
            pick(rng) == 0 ? static_cast<uint8_t>(byte(rng)) : static_cast<uint8_t>(0xFB);
        s.insert(s.end(), {0x80, static_cast<uint8_t>(cs | idle | (byte(rng) & 0x02)), direction});
    };
    auto shift = [&](uint8_t opcode) {
        s.push_back(opcode);
        if (opcode & 0x02) {
            s.push_back(static_cast<uint8_t>(byte(rng) & 0x07));
            if (opcode & 0x10) {
                s.push_back(static_cast<uint8_t>(byte(rng)));
            }
            return;
        }
        const auto n = static_cast<size_t>(length(rng));
        s.push_back(static_cast<uint8_t>(n - 1));
        s.push_back(0x00);
        if (opcode & 0x10) {
            const Bytes data = randomData(n);
            s.insert(s.end(), data.begin(), data.end());
        }
    };
    const uint8_t spiOpcodes[] = {0x10, 0x11, 0x20, 0x24, 0x31, 0x34, 0x12, 0x13, 0x22,
                                  0x26, 0x33, 0x36, 0x19, 0x3C, 0x15, 0x30, 0x35};
    // The channel's settings for one of the devices, in another mode a quarter of the time.
    auto talkTo = [&](const Wiring &w) {
        const int mode = pick(rng) < 12 ? w.spi.mode : pick(rng) % 4;
        host.setUp(static_cast<uint32_t>(mode), w.spi.csLine, w.spi.activeLow);
    };
    auto transfer = [&](ShiftFamily family) {
        const bool assert = pick(rng) < 12;
        const bool release = pick(rng) < 12;
        if (assert) {
            host.chipSelect(true);
        }
        const bool bits = (family & SHIFT_BIT_LENGTH) != 0;
        host.shift(family, randomData(bits ? 1 : static_cast<size_t>(length(rng))),
                   static_cast<uint32_t>(1 + pick(rng) % 8));
        if (release) {
            host.chipSelect(false);
        }
    };
    // Every device's select released to begin with, as a careful caller sets its pins up.
    host.value = static_cast<uint8_t>(byte(rng) & 0xFA);
    for (const Wiring &w : wiring) {
        const uint8_t mask = SpiBus::csMask(w.spi.csLine);
        host.value = static_cast<uint8_t>(w.spi.activeLow ? host.value | mask : host.value & ~mask);
    }
    host.start(pick(rng) < 4, static_cast<uint32_t>(byte(rng) & 0x03));
    talkTo(wiring[0]);
    for (int command = 0; command < 60; ++command) {
        const int choice = what(rng);
        if (choice < 2) {
            pins();
        } else if (choice == 2) {
            talkTo(wiring[static_cast<size_t>(byte(rng)) % wiring.size()]);
        } else if (choice < 9) {
            transfer(kFamilies[static_cast<size_t>(byte(rng)) % 6]);
        } else if (choice < 11) {
            shift(spiOpcodes[static_cast<size_t>(byte(rng)) % sizeof spiOpcodes]);
        } else if (choice == 11) {
            // Power the gyro on at 800 Hz, then read all six outputs with auto-increment.
            for (const Wiring &g : wiring) {
                if (g.kind == 1) {
                    talkTo(g);
                    break;
                }
            }
            host.chipSelect(true);
            host.shift(SHIFT_BYTES_OUT_IN, {0x20, 0xCF}, 0);
            host.chipSelect(false);
            host.chipSelect(true);
            host.shift(SHIFT_BYTES_OUT_IN, {0xE8, 0, 0, 0, 0, 0, 0}, 0);
            host.chipSelect(false);
        } else if (choice == 12) {
            s.push_back(pick(rng) < 4 ? CMD_LOOPBACK_ON : CMD_LOOPBACK_OFF);
        } else if (choice == 13) {
            host.clock(pick(rng) >= 8, static_cast<uint32_t>(byte(rng) & 0x03));
        } else if (choice == 14) {
            const int which = pick(rng) % 4;
            if (which == 0) {
                host.isBusy();
            } else if (which == 1) {
                host.readHighPins();
            } else if (which == 2) {
                host.setHighPins(static_cast<uint8_t>(byte(rng)), static_cast<uint8_t>(byte(rng)));
            } else {
                s.insert(s.end(), {CMD_GET_LOW_PINS, CMD_FLUSH_TO_HOST});
            }
        } else if (choice == 15) {
            s.insert(s.end(), {SYNC_PROBE_FIRST, SYNC_PROBE_SECOND});
        } else if (choice == 16) {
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
            transfer(SHIFT_BYTES_OUT);  // a plain write, the commonest command of all
        }
    }
    s.push_back(CMD_LOOPBACK_OFF);
    s.push_back(CMD_FLUSH_TO_HOST);
    return s;
}

struct Outcome {
    Bytes answers;
    SimTime time;
    std::vector<SpiDevice::Mechanics> mechanics;
    std::vector<std::vector<uint8_t>> received;
    std::vector<uint64_t> receivedCounts;
    std::vector<uint64_t> wireEdges;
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
    for (const SpiWire *w : rig.wires) {
        o.wireEdges.push_back(w->edges());
    }
    o.lines = rig.chip->lowLevels();
    return o;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the stream through a chip taking bytes whole and one making every edge and reports each
// difference: answers, simulated time, device states, lines and, with `waveform`, the waveform
// files byte for byte. Returns the bytes the first chip took whole.
uint64_t expectSamePaths(const std::vector<Wiring> &wiring, const Bytes &stream,
                         const EngineFaults &faults, const std::vector<size_t> &cuts, bool waveform,
                         const std::string &where) {
    // In the test process's own folder: ctest runs every test in a process of its own, side by
    // side, and a shared name would let two of them write one file.
    const std::string base = scratchPath("chip_whole_bytes");
    Outcome outcomes[2];
    std::string files[2];
    uint64_t whole[2] = {};
    for (int edgesOnly = 0; edgesOnly < 2; ++edgesOnly) {
        const std::string path = base + (edgesOnly ? "_edges.vcd" : "_whole.vcd");
        {
            std::unique_ptr<VcdWriter> writer;
            Rig rig = makeRig(wiring, faults, edgesOnly == 0);
            if (waveform) {
                writer = std::make_unique<VcdWriter>(path);
                rig.chip->traceWaveform(
                    writer->addScope("CHIP", rig.chip->lowLevels(), rig.chip->highLevels()));
            }
            outcomes[edgesOnly] = run(rig, stream, cuts);
            whole[edgesOnly] = rig.chip->bus().wholeBytes();
        }
        if (waveform) {
            files[edgesOnly] = readFile(path);
            std::remove(path.c_str());
        }
    }
    const Outcome &a = outcomes[0];
    const Outcome &b = outcomes[1];
    EXPECT_EQ(a.answers, b.answers) << where;
    EXPECT_EQ(a.time, b.time) << where;
    EXPECT_EQ(a.received, b.received) << where;
    EXPECT_EQ(a.receivedCounts, b.receivedCounts) << where;
    EXPECT_EQ(a.wireEdges, b.wireEdges) << where;
    EXPECT_EQ(a.lines, b.lines) << where;
    for (size_t i = 0; i < wiring.size(); ++i) {
        EXPECT_TRUE(a.mechanics[i] == b.mechanics[i]) << where << " device " << i;
    }
    EXPECT_EQ(whole[1], 0u) << where;
    if (waveform) {
        EXPECT_FALSE(files[1].empty()) << where;
        if (files[0] != files[1]) {
            size_t k = 0;
            while (k < files[0].size() && k < files[1].size() && files[0][k] == files[1][k]) {
                ++k;
            }
            const size_t from = k > 60 ? k - 60 : 0;
            ADD_FAILURE() << where << " differs at byte " << k << "\nwhole: ..."
                          << files[0].substr(from, 100) << "\nedges: ..."
                          << files[1].substr(from, 100);
        }
    }
    return whole[0];
}

TEST(ChipWholeBytes, GiveWhatTheEdgesGive) {
    uint64_t whole = 0;
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        const std::vector<Wiring> wiring = randomWiring(rng);
        const Bytes stream = randomStream(rng, wiring);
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
        whole +=
            expectSamePaths(wiring, stream, faults, cuts, false, "seed " + std::to_string(seed));
    }
    // The comparison means something only if bytes did go whole.
    EXPECT_GT(whole, 1000u);
}

// With a waveform open the bus still takes bytes whole, and writes the file the edges would.
TEST(ChipWholeBytes, WaveformHoldsTheSameEvents) {
    uint64_t whole = 0;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        const std::vector<Wiring> wiring = randomWiring(rng);
        const Bytes stream = randomStream(rng, wiring);
        whole += expectSamePaths(wiring, stream, EngineFaults{}, {stream.size() / 2}, true,
                                 "seed " + std::to_string(seed));
    }
    EXPECT_GT(whole, 100u);
}

// One data command of the library's in SPI mode `master` to the device on chip select 1, framed
// as the library frames it, between the pin, clock and loopback commands it sends around it.
Bytes libraryFrame(uint32_t master, ShiftFamily family, bool divideBy5, const Bytes &data) {
    Bytes s;
    LibraryHost host{s, 0, 0, true, static_cast<uint8_t>(divideBy5 ? 0xFA : 0xF8)};
    host.start(divideBy5, divideBy5 ? 0 : 2);
    host.setUp(master, 1, true);
    host.chipSelect(true);
    host.shift(family, data, 5);
    host.chipSelect(false);
    host.isBusy();
    host.setHighPins(0x5A, 0xF0);
    host.readHighPins();
    return s;
}

// Each data command the library sends, in each SPI mode, to each kind of device in each mode,
// between the pin, clock and loopback commands it sends around them: both paths agree, waveform
// included, and where the device's mode is the master's every byte of a byte-counted command
// goes whole, the data-in-only bytes of SPI_Read too. A device in another mode on its own
// select stays out of the way.
TEST(ChipWholeBytes, LibraryCommandsInEveryMode) {
    const Bytes data{0xE8, 0x5A, 0x00, 0xC3, 0xFF, 0x81};
    for (uint32_t master = 0; master < 4; ++master) {
        for (int mode = 0; mode < 4; ++mode) {
            for (int kind = 0; kind < 4; ++kind) {
                if (kind == 1 && (mode == 1 || mode == 2)) {
                    continue;  // the gyro takes modes 0 and 3 only
                }
                const std::vector<Wiring> wiring{{kind, {mode, 1, true}},
                                                 {2, {(mode + 1) % 4, 2, true}}};
                for (ShiftFamily family : kFamilies) {
                    // Two clock settings, data out resting low under one and high under the
                    // other, which a data-in-only command clocks out as it is.
                    for (bool divideBy5 : {false, true}) {
                        const Bytes s = libraryFrame(master, family, divideBy5, data);
                        std::ostringstream where;
                        where << "master mode " << master << ", " << kKinds[kind] << " in mode "
                              << mode << ", opcode 0x" << std::hex
                              << int{Cmd_ShiftOpcode(family, master)}
                              << (divideBy5 ? ", divide-by-5" : "");
                        const uint64_t whole =
                            expectSamePaths(wiring, s, EngineFaults{}, {}, true, where.str());
                        if (static_cast<uint32_t>(mode) == master &&
                            (family & SHIFT_BIT_LENGTH) == 0) {
                            EXPECT_EQ(whole, data.size()) << where.str();
                        }
                    }
                }
            }
        }
    }
}

const SpiWireOptions kWireFaults[] = {
    {SpiWireOptions::Fault::None, 0},      {SpiWireOptions::Fault::StuckLow, 0},
    {SpiWireOptions::Fault::StuckHigh, 0}, {SpiWireOptions::Fault::Inverted, 0},
    {SpiWireOptions::Fault::FlipEvery, 1}, {SpiWireOptions::Fault::FlipEvery, 3}};

// A wire beside the devices, or alone, with each fault: random streams give the same on both
// chips, waveform included on every other seed.
TEST(ChipWholeBytes, WireGivesWhatTheEdgesGive) {
    uint64_t whole = 0;
    for (unsigned seed = 1; seed <= 120; ++seed) {
        std::mt19937 rng(seed);
        std::vector<Wiring> wiring = seed % 4 == 0 ? std::vector<Wiring>{} : randomWiring(rng);
        Wiring wire{kWire, {}, kWireFaults[seed % std::size(kWireFaults)]};
        if (wire.wire.fault == SpiWireOptions::Fault::FlipEvery) {
            wire.wire.flipEvery = 1 + seed % 5;
        }
        wiring.push_back(wire);
        const Bytes stream = randomStream(rng, wiring);
        std::uniform_int_distribution<size_t> position(1, stream.size() - 1);
        std::vector<size_t> cuts{position(rng), position(rng)};
        std::sort(cuts.begin(), cuts.end());
        whole += expectSamePaths(wiring, stream, EngineFaults{}, cuts, seed % 2 == 0,
                                 "seed " + std::to_string(seed));
    }
    EXPECT_GT(whole, 1000u);
}

// The wire takes every byte of the library's byte-counted commands whole, in every SPI mode,
// whatever its fault, and agrees with the edges, waveform included.
TEST(ChipWholeBytes, WireTakesTheLibraryCommandsWholeInEveryMode) {
    const Bytes data{0xE8, 0x5A, 0x00, 0xC3, 0xFF, 0x81, 0x7E, 0x01, 0x80};
    for (uint32_t master = 0; master < 4; ++master) {
        for (const SpiWireOptions &fault : kWireFaults) {
            const std::vector<Wiring> wiring{{kWire, {}, fault}, {2, {0, 2, true}}};
            for (ShiftFamily family : kFamilies) {
                for (bool divideBy5 : {false, true}) {
                    const Bytes s = libraryFrame(master, family, divideBy5, data);
                    std::ostringstream where;
                    where << "master mode " << master << ", wire fault "
                          << static_cast<int>(fault.fault) << " " << fault.flipEvery
                          << ", opcode 0x" << std::hex << int{Cmd_ShiftOpcode(family, master)}
                          << (divideBy5 ? ", divide-by-5" : "");
                    const uint64_t whole =
                        expectSamePaths(wiring, s, EngineFaults{}, {}, true, where.str());
                    if ((family & SHIFT_BIT_LENGTH) == 0) {
                        EXPECT_EQ(whole, data.size()) << where.str();
                    }
                }
            }
        }
    }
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
