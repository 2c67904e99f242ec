// The waveform dump: a header a viewer accepts, one scope per channel with the sixteen wires,
// initial values, rising times, and data changes half a period away from the sampling edges, so a
// frame decodes back from the file alone; channels opened later.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus/spi_bus.h"
#include "bus_driver.h"
#include "devices/echo.h"
#include "output/vcd_writer.h"
#include "scratch_folder.h"
#include "vcd_dump.h"

namespace {

const std::vector<std::string> kWires{"SCLK",   "MOSI",   "MISO",   "CS0",    "CS1",    "CS2",
                                      "CS3",    "CS4",    "GPIOH0", "GPIOH1", "GPIOH2", "GPIOH3",
                                      "GPIOH4", "GPIOH5", "GPIOH6", "GPIOH7"};

TEST(VcdWaveformTest, AFrameDecodesFromTheFile) {
    const SimTime half = 500;
    std::string path = scratchPath("vcd_frame.vcd");
    {
        VcdWriter writer(path);
        SpiBus bus;
        bus.emplace<EchoDevice>(EchoOptions{{0, 0, true}, 0xA5});
        bus.trace(writer.addScope("SER A"));
        BusDriver driver(bus, 0, half);
        driver.wait(1000);
        driver.frame(0, {0x3C, 0x81});
        bus.drive(PinBank::High, 0x02, 0x03, driver.now());  // GPIOH0 low, GPIOH1 high
        writer.finish();
    }
    Dump dump = parse(path);
    EXPECT_EQ(dump.timescale, "1 ns");
    ASSERT_EQ(dump.scopes, std::vector<std::string>{"SER_A"});
    EXPECT_EQ(dump.wires["SER_A"], kWires);
    EXPECT_EQ(dump.initial.size(), kWires.size());

    const auto &cs = dump.of("SER_A", "CS0");
    ASSERT_EQ(cs.size(), 2u);  // floating high at first, then driven high: low and back
    uint64_t selected = cs[0].t, released = cs[1].t;
    EXPECT_EQ(cs[0].value, 0);
    EXPECT_EQ(dump.initial.at(dump.ids.at("SER_A.CS0")), 1);
    std::vector<uint64_t> rising, falling;
    for (const Change &c : dump.of("SER_A", "SCLK")) {
        if (c.t > selected && c.t <= released) {
            (c.value ? rising : falling).push_back(c.t);
        }
    }
    ASSERT_EQ(rising.size(), 16u);
    ASSERT_EQ(falling.size(), 16u);
    for (const char *data : {"MOSI", "MISO"}) {
        for (const Change &c : dump.of("SER_A", data)) {
            if (c.t < selected || c.t > released) {
                continue;
            }
            for (uint64_t edge : rising) {
                uint64_t apart = c.t > edge ? c.t - edge : edge - c.t;
                EXPECT_GE(apart, half) << data << " changes at " << c.t << ", edge at " << edge;
            }
        }
    }
    // Every MISO change of the device comes at selection or on a falling edge.
    for (const Change &c : dump.of("SER_A", "MISO")) {
        if (c.t > selected && c.t < released) {
            EXPECT_TRUE(std::count(falling.begin(), falling.end(), c.t) == 1) << c.t;
        }
    }
    std::vector<uint8_t> mosi(2), miso(2);
    for (size_t i = 0; i < rising.size(); ++i) {
        mosi[i / 8] =
            static_cast<uint8_t>(mosi[i / 8] << 1 | levelAt(dump, "SER_A", "MOSI", rising[i] - 1));
        miso[i / 8] =
            static_cast<uint8_t>(miso[i / 8] << 1 | levelAt(dump, "SER_A", "MISO", rising[i] - 1));
    }
    EXPECT_EQ(mosi, (std::vector<uint8_t>{0x3C, 0x81}));
    EXPECT_EQ(miso, (std::vector<uint8_t>{0xA5, 0x3C}));
    ASSERT_EQ(dump.of("SER_A", "GPIOH0").size(), 1u);
    EXPECT_EQ(dump.of("SER_A", "GPIOH0")[0].value, 0);
    EXPECT_TRUE(dump.of("SER_A", "GPIOH1").empty());
}

// Scopes merged in time order, each change at its own time: 128 ns apart (a step of the spool's
// second byte, and one that carries past the time lines' last two digits from 80 or 90), and
// 1 ns. A name a viewer would
// read as a keyword is made harmless.
TEST(VcdWaveformTest, ChannelsOpenedLaterShareTheFileInTimeOrder) {
    std::string path = scratchPath("vcd_channels.vcd");
    {
        VcdWriter writer(path);
        SpiBus first, second, third;
        first.trace(writer.addScope("ONE"));
        first.drive(PinBank::High, 0x00, 0x01, 180);
        first.drive(PinBank::High, 0x01, 0x01, 308);
        first.drive(PinBank::High, 0x00, 0x01, 5000);
        // Opened later, with its own time from zero; the name is taken, so it gets a suffix.
        second.trace(writer.addScope("ONE"));
        second.drive(PinBank::High, 0x00, 0x01, 50);
        second.drive(PinBank::High, 0x01, 0x01, 2090);
        second.drive(PinBank::High, 0x00, 0x01, 2218);
        first.drive(PinBank::High, 0x01, 0x01, 6000);
        third.trace(writer.addScope("$end $scope"));
        third.drive(PinBank::High, 0x00, 0x01, 2219);
    }
    Dump dump = parse(path);
    ASSERT_EQ(dump.scopes, (std::vector<std::string>{"ONE", "ONE_2", "_end__scope"}));
    auto times = [&dump](const char *scope) {
        std::vector<uint64_t> t;
        for (const Change &c : dump.of(scope, "GPIOH0")) {
            t.push_back(c.t);
        }
        return t;
    };
    EXPECT_EQ(times("ONE"), (std::vector<uint64_t>{180, 308, 5000, 6000}));
    EXPECT_EQ(times("ONE_2"), (std::vector<uint64_t>{50, 2090, 2218}));
    EXPECT_EQ(times("_end__scope"), (std::vector<uint64_t>{2219}));
}

// Records with times that cross digit boundaries, jump far, repeat, go back (and so count as
// the last time), and wires that change twice at one time, given one by one and in batches.
// The file holds exactly their changes, whether it was streamed to the end or a second scope
// came halfway and the file was written anew from what had been streamed.
TEST(VcdWaveformTest, StreamedChangesSurviveEveryStepOfTimeAndASecondScope) {
    std::mt19937 rng(11);
    const SimTime steps[] = {0,   1,   16,   17,     83,         99,        100,
                             101, 999, 9001, 123457, 1ull << 31, 1ull << 40};
    std::vector<LineChange> records;
    SimTime t = 0;
    uint16_t levels = 0xFFFF;
    for (int i = 0; i < 3000; ++i) {
        const uint32_t pick = rng() % 100;
        if (pick < 5 && t > 50) {
            t -= 50;  // earlier than the last record
        } else if (pick < 90) {
            t += steps[rng() % 6];
        } else {
            t += steps[6 + rng() % 7];
        }
        const int wire =
            rng() % 4 == 0 ? static_cast<int>(rng() % 16) : static_cast<int>(rng() % 3);
        levels = static_cast<uint16_t>(levels ^ (1u << wire) ^ (rng() % 8 == 0 ? 0x6 : 0));
        records.push_back(
            {t, static_cast<uint8_t>(levels & 0xFF), static_cast<uint8_t>(levels >> 8)});
        if (rng() % 10 == 0) {  // the same wire back at the same time
            levels = static_cast<uint16_t>(levels ^ (1u << wire));
            records.push_back(
                {t, static_cast<uint8_t>(levels & 0xFF), static_cast<uint8_t>(levels >> 8)});
        }
    }
    // Each wire's changes as a viewer should read them.
    std::vector<std::vector<Change>> expected(16);
    {
        uint16_t now = 0xFFFF;
        SimTime last = 0;
        for (const LineChange &r : records) {
            const uint16_t next = static_cast<uint16_t>(r.low | (r.high << 8));
            if (next == now) {
                continue;
            }
            last = std::max(last, r.t);
            for (int wire = 0; wire < 16; ++wire) {
                if (((now ^ next) >> wire) & 1u) {
                    expected[static_cast<size_t>(wire)].push_back({last, (next >> wire) & 1});
                }
            }
            now = next;
        }
    }
    for (bool secondScope : {false, true}) {
        SCOPED_TRACE(secondScope ? "a second scope halfway" : "one scope");
        const std::string path = scratchPath("vcd_steps.vcd");
        {
            VcdWriter writer(path);
            auto scope = writer.addScope("S");
            std::shared_ptr<VcdScope> other;
            size_t i = 0;
            while (i < records.size()) {
                if (secondScope && !other && i >= records.size() / 2) {
                    other = writer.addScope("T");
                    other->record(5, 0x00, 0xFF);
                }
                const size_t n = std::min<size_t>(records.size() - i, rng() % 40);
                if (n == 0) {
                    scope->record(records[i].t, records[i].low, records[i].high);
                    ++i;
                } else {
                    scope->record(records.data() + i, n);
                    i += n;
                }
            }
        }
        Dump dump = parse(path);
        for (int wire = 0; wire < 16; ++wire) {
            const std::vector<Change> &got = dump.of("S", kWires[static_cast<size_t>(wire)]);
            const std::vector<Change> &want = expected[static_cast<size_t>(wire)];
            ASSERT_EQ(got.size(), want.size()) << kWires[static_cast<size_t>(wire)];
            for (size_t k = 0; k < want.size(); ++k) {
                ASSERT_TRUE(got[k].t == want[k].t && got[k].value == want[k].value)
                    << kWires[static_cast<size_t>(wire)] << " change " << k << ": " << got[k].t
                    << "=" << got[k].value << ", expected " << want[k].t << "=" << want[k].value;
            }
        }
        if (secondScope) {
            EXPECT_EQ(dump.of("T", "SCLK").size(), 1u);
        }
        std::remove(path.c_str());
    }
}

// With its name escaped, so the message stays one line.
TEST(VcdWaveformTest, AFileThatCannotBeCreatedIsReported) {
    const std::string folder = scratchPath("no-such-directory");
    try {
        VcdWriter writer(folder + "/du\nmp.vcd");
        FAIL() << "created";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find(folder + "/du\\nmp.vcd: "), std::string::npos)
            << e.what();
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
}

}  // namespace
