// Random command streams: whatever mix of commands, operands, data and unknown bytes a host
// sends, and however its writes cut the stream, the chip must answer the same bytes and drive
// the same waveform. The streams are seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine_test_support.h"

namespace {

// A stream of random commands: every opcode below 0x90 (known or not, so unknown bytes and
// every data-shifting layout occur), lengths kept short so each run stays quick.
Bytes RandomStream(std::mt19937 &rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> opcode(0, 0x8F);
    std::uniform_int_distribution<int> shortLength(0, 5);
    Bytes stream;
    for (int command = 0; command < 40; ++command) {
        const auto op = static_cast<uint8_t>(opcode(rng));
        stream.push_back(op);
        if (op < 0x80 && (op & 0x40) == 0 && (op & 0x30) != 0) {
            if (op & 0x02) {  // bit count, then one data byte when data goes out
                stream.push_back(static_cast<uint8_t>(byte(rng) & 0x07));
                if (op & 0x10) {
                    stream.push_back(static_cast<uint8_t>(byte(rng)));
                }
            } else {  // byte count, then the data bytes when data goes out
                const int length = shortLength(rng) + 1;
                stream.push_back(static_cast<uint8_t>(length - 1));
                stream.push_back(0x00);
                if (op & 0x10) {
                    for (int i = 0; i < length; ++i) {
                        stream.push_back(static_cast<uint8_t>(byte(rng)));
                    }
                }
            }
        } else if (op == 0x80 || op == 0x82 || op == 0x86) {
            stream.push_back(static_cast<uint8_t>(byte(rng)));
            stream.push_back(op == 0x86 ? 0x00 : static_cast<uint8_t>(byte(rng)));
        } else if (op == 0x8E) {  // clocks without data: a bit count
            stream.push_back(static_cast<uint8_t>(byte(rng) & 0x07));
        } else if (op == 0x8F) {  // bytes of clocks without data: a byte count
            stream.push_back(static_cast<uint8_t>(shortLength(rng)));
            stream.push_back(0x00);
        }
    }
    stream.push_back(0x87);  // send whatever is still held
    return stream;
}

struct Outcome {
    Bytes answer;
    std::vector<PinDrive> drives;
};

// Runs the stream through a fresh chip, cut into writes at the given offsets.
Outcome RunChip(const Bytes &stream, const std::vector<size_t> &cuts) {
    FixedLevelWorld outside(0xA5, 0x3C);
    RecordingPinWorld world(outside);
    TestChip chip(world);
    size_t start = 0;
    for (size_t cut : cuts) {
        chip.write(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(start),
                         stream.begin() + static_cast<std::ptrdiff_t>(cut)));
        start = cut;
    }
    chip.write(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(start), stream.end()));
    return Outcome{chip.readAll(), world.drives()};
}

TEST(EngineRandomStreams, AnswersAndWaveformDoNotDependOnHowWritesCutTheStream) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        const Bytes stream = RandomStream(rng);
        const Outcome whole = RunChip(stream, {});
        ASSERT_FALSE(whole.answer.empty()) << "seed " << seed;

        std::uniform_int_distribution<size_t> position(1, stream.size() - 1);
        std::vector<size_t> cuts;
        for (int i = 0; i < 8; ++i) {
            cuts.push_back(position(rng));
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

        const Outcome split = RunChip(stream, cuts);
        EXPECT_EQ(split.answer, whole.answer) << "seed " << seed;
        EXPECT_EQ(split.drives, whole.drives) << "seed " << seed;
    }
}

// Every command takes time on the chip, so the first pin change of a command always comes after
// the last one of the command before it, on either kind of chip.
TEST(EngineRandomStreams, PinChangesOfDifferentCommandsNeverShareAnInstant) {
    for (ChipType type : {ChipType::DualHighSpeed, ChipType::DualFullSpeed}) {
        for (unsigned seed = 1; seed <= 60; ++seed) {
            std::mt19937 rng(seed);
            const Bytes stream = RandomStream(rng);
            FixedLevelWorld outside(0xA5, 0x3C);
            RecordingPinWorld world(outside);
            EngineOptions options;
            options.chip = type;
            TestChip chip(world, options);
            std::vector<size_t> firstDrive;  // of each command, as an index into the drives
            chip.engine.setObserver(
                [&](const EngineActivity &) { firstDrive.push_back(world.drives().size()); });
            chip.write(stream);
            const auto &d = world.drives();
            for (size_t k : firstDrive) {
                if (k > 0 && k < d.size()) {
                    EXPECT_GT(d[k].time, d[k - 1].time) << "seed " << seed << ", drive " << k;
                }
            }
        }
    }
}

}  // namespace
