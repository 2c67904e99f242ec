// Framed transfers in the waveform: every command takes time on the chip, so between two frames
// the chip select is released for a while even in instant timing, where the host never waits,
// and a decoder that frames by chip select sees each transfer on its own, in every SPI mode.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_engine_fixture.h"
#include "output/vcd_writer.h"
#include "run_process.h"
#include "scratch_folder.h"
#include "tool_check.h"
#include "vcd_dump.h"

namespace {

const std::vector<Bytes> kFrames{{0x5A, 0xC3}, {0x01}, {0xFF, 0x00, 0x81}, {0x3C}};

// The frames as the library sends them: released chip select first, then for each frame the
// select, the full-duplex command with its data, the release; either one driver write per
// command or all of it in one write.
class FramesInTheWaveform : public DriverEngine {
  protected:
    void writeFrames(const std::string &path, int mode, const char *timing, bool oneWrite) {
        const nlohmann::json bus = {
            {"spi", nlohmann::json::array({{{"device", "echo"}, {"cs", 0}, {"mode", mode}}})}};
        build(oneChannel(bus, timing), nullptr, std::make_unique<VcdWriter>(path));
        UbHandle h = engineAt(0);
        const SpiFrames spi{mode, 0};
        std::vector<Bytes> writes{spi.release()};
        for (const Bytes &data : kFrames) {
            const size_t n = data.size() - 1;
            writes.push_back(spi.assert_());
            writes.push_back({spi.duplexOpcode(), static_cast<uint8_t>(n), 0x00});
            writes.push_back(data);
            writes.push_back(spi.release());
        }
        if (oneWrite) {
            Bytes all;
            for (const Bytes &w : writes) {
                all = all + w;
            }
            writes = {all};
        }
        for (const Bytes &w : writes) {
            write(h, w);
        }
        sim.reset();  // completes the file
    }
};

bool changesAt(Dump &dump, const char *wire, uint64_t t) {
    for (const Change &c : dump.of("TS6A001", wire)) {
        if (c.t == t) {
            return true;
        }
    }
    return false;
}

TEST_F(FramesInTheWaveform, EveryReleaseIsAPulseBetweenFramesInEveryMode) {
    struct Case {
        const char *timing;
        bool oneWrite;
    };
    const Case cases[] = {{"instant", false}, {"instant", true}, {"real", false}};
    for (const Case &c : cases) {
        for (int mode = 0; mode < 4; ++mode) {
            SCOPED_TRACE(std::string(c.timing) + (c.oneWrite ? ", one write" : "") + ", mode " +
                         std::to_string(mode));
            const std::string path = scratchPath("frames.vcd");
            writeFrames(path, mode, c.timing, c.oneWrite);
            Dump dump = parse(path);
            // Floating high at first; the first release drives it high: no change. Then a fall
            // and a rise per frame.
            const std::vector<Change> cs = dump.of("TS6A001", "CS0");
            ASSERT_EQ(cs.size(), 2 * kFrames.size());
            const bool samplesRising = mode == 0 || mode == 3;
            for (size_t f = 0; f < kFrames.size(); ++f) {
                const Change fall = cs[2 * f], rise = cs[2 * f + 1];
                ASSERT_EQ(fall.value, 0);
                ASSERT_EQ(rise.value, 1);
                if (f + 1 < kFrames.size()) {
                    // Released for the 3 bytes of the next select, read at 12 MHz, at least.
                    const uint64_t width = cs[2 * f + 2].t - rise.t;
                    if (std::string(c.timing) == "instant") {
                        EXPECT_EQ(width, 250u) << "after frame " << f;
                    } else {
                        EXPECT_GE(width, 250u) << "after frame " << f;
                    }
                }
                // The frame decodes from the file between its select and its release, and no
                // clock edge shares an instant with either.
                for (const Change &edge : {fall, rise}) {
                    EXPECT_FALSE(changesAt(dump, "SCLK", edge.t)) << edge.t;
                }
                Bytes mosi;
                int bits = 0;
                for (const Change &clock : dump.of("TS6A001", "SCLK")) {
                    if (clock.t <= fall.t || clock.t >= rise.t ||
                        (clock.value == 1) != samplesRising) {
                        continue;
                    }
                    if (bits++ % 8 == 0) {
                        mosi.push_back(0);
                    }
                    mosi.back() = static_cast<uint8_t>(
                        mosi.back() << 1 | levelAt(dump, "TS6A001", "MOSI", clock.t - 1));
                }
                EXPECT_EQ(mosi, kFrames[f]) << "frame " << f;
            }
        }
    }
}

#ifndef _WIN32

// What an ordinary SPI decoder makes of the file: sigrok-cli's decoder, framing by CS0, the
// transfers' bytes one line per frame.
TEST_F(FramesInTheWaveform, SigrokDecodesFrameByFrameInEveryMode) {
    REQUIRE_TOOL("sigrok-cli", "sigrok-cli");
    const std::string path = scratchPath("decoded.vcd");
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        writeFrames(path, mode, "instant", false);
        const std::string spi =
            "spi:clk=SCLK:mosi=MOSI:miso=MISO:cs=CS0:cpol=" + std::to_string(mode / 2) +
            ":cpha=" + std::to_string(mode % 2);
        const auto decode = [&](const std::string &annotation) {
            ProcessSpec spec;
            spec.program = "sigrok-cli";
            spec.arguments = {"-I", "vcd:compress=1000", "-i", path, "-P", spi, "-A", annotation};
            const ProcessResult result = RunProcess(spec);
            EXPECT_EQ(result.exitStatus, 0) << result.errors;
            return result.output + result.errors;
        };
        // The echo device answers each byte with the one before it, 0x00 first.
        EXPECT_EQ(decode("spi=mosi-transfer"),
                  "spi-1: 5A C3\nspi-1: 01\nspi-1: FF 00 81\nspi-1: 3C\n");
        EXPECT_EQ(decode("spi=miso-transfer"),
                  "spi-1: 00 5A\nspi-1: 00\nspi-1: 00 FF 00\nspi-1: 00\n");
    }
}

#endif

}  // namespace
