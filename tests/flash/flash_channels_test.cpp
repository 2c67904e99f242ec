// spibridge-flash on several channels at once: one command, the same FILE into the part of each
// channel named, each part in a thread of its own with lines that name it, a recovery file of
// its own, and one exit status for all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>

#include <chrono>
#include <iterator>
#include <thread>
#endif

#include "flash_rig.h"

namespace {

constexpr uint32_t kSmall = 64 * 1024;
constexpr uint64_t kAt = 0x7400;  // FILE in the middle of the sector at 0x7000, which it keeps
constexpr size_t kFileSize = 2048;

std::string Prefix(size_t part) {
    return "channel " + std::to_string(part) + " (" + PartSerial(part) + "): ";
}

// The lines of `text` that begin with `start`, without it.
std::vector<std::string> LinesOf(const std::string &text, const std::string &start) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(start, 0) == 0) {
            lines.push_back(line.substr(start.size()));
        }
    }
    return lines;
}

struct Scene {
    PartsRig rig;
    std::vector<Bytes> before;  // each part at the start
    std::vector<Bytes> after;   // and with FILE in place
    std::string file;
};

Scene MakeScene(const std::string &name, size_t parts) {
    Scene scene;
    for (size_t i = 0; i < parts; ++i) {
        scene.before.push_back(Random(kSmall, static_cast<unsigned>(30 + i)));
    }
    scene.rig = MakePartsRig(name, scene.before, "instant", kSmall);
    scene.file = scratchPath(name + "-image.bin");
    const Bytes image = Random(kFileSize, 40);
    Save(scene.file, image);
    for (Bytes chip : scene.before) {
        std::copy(image.begin(), image.end(), chip.begin() + kAt);
        scene.after.push_back(chip);
    }
    return scene;
}

std::string RecoveryOf(const Scene &scene, size_t part) {
    return scene.file + ".recovery." + PartSerial(part);
}

void Reset(const Scene &scene) {
    for (size_t i = 0; i < scene.before.size(); ++i) {
        Save(scene.rig.chips[i], scene.before[i]);
        std::filesystem::remove(RecoveryOf(scene, i));
    }
}

std::vector<std::string> AllParts(const Scene &scene, const char *option = "--serial") {
    std::vector<std::string> arguments;
    for (size_t i = 0; i < scene.before.size(); ++i) {
        arguments.push_back(option);
        arguments.push_back(option == std::string("--serial") ? PartSerial(i) : std::to_string(i));
    }
    return arguments;
}

std::vector<std::string> Join(std::vector<std::string> first,
                              const std::vector<std::string> &then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// Two parts by serial number take FILE at an offset with their own neighbours kept, a third
// untouched; one summary each and one for the run. Then a verify against two parts, one of
// which holds something else: that part alone is named, and the run fails.
TEST(FlashChannels, ThePartsOfSeveralChannelsTakeOneImage) {
    const Scene scene = MakeScene("channels", 3);
    Reset(scene);
    const ProcessResult wrote = RunFlash(scene.rig, {"--serial", "FL01", "--serial", "FL03",
                                                     "write", scene.file, "--offset", Hex(kAt)});
    ASSERT_EQ(wrote.exitStatus, 0) << wrote.errors;
    EXPECT_TRUE(Load(scene.rig.chips[0]) == scene.after[0]);
    EXPECT_TRUE(Load(scene.rig.chips[1]) == scene.before[1]);
    EXPECT_TRUE(Load(scene.rig.chips[2]) == scene.after[2]);
    for (const size_t part : {0u, 2u}) {
        const std::vector<std::string> lines = LinesOf(wrote.output, Prefix(part));
        ASSERT_EQ(lines.size(), 1u) << wrote.output;
        EXPECT_EQ(lines[0].rfind("wrote 2048 bytes at 0x7400 in ", 0), 0u) << lines[0];
        EXPECT_FALSE(std::filesystem::exists(RecoveryOf(scene, part)));
    }
    EXPECT_EQ(LinesOf(wrote.output, "2 of 2 parts written in ").size(), 1u) << wrote.output;

    const ProcessResult verified =
        RunFlash(scene.rig,
                 {"--channel", "0", "--channel", "1", "verify", scene.file, "--offset", Hex(kAt)});
    EXPECT_EQ(verified.exitStatus, 1);
    EXPECT_EQ(LinesOf(verified.output, Prefix(0) + "verified 2048 bytes at 0x7400").size(), 1u)
        << verified.output;
    EXPECT_EQ(LinesOf(verified.errors, "spibridge-flash: " + Prefix(1)).size(), 1u)
        << verified.errors;
    EXPECT_NE(
        verified.errors.find("spibridge-flash: 1 of 2 parts verified; not channel 1 (FL02)\n"),
        std::string::npos)
        << verified.errors;
}

// Channels it cannot serve as several parts: each refused in one line (a usage error with the
// usage once); where a part cannot be opened or holds no flash, the others are left as they
// were. A part too small for FILE says so among the others.
TEST(FlashChannels, RefusesWhatItCannotServeAndChangesNoPart) {
    const Scene scene = MakeScene("channels-refused", 3);
    ConfigureParts(scene.rig, "instant", "[]", kSmall, 2);
    struct Case {
        std::vector<std::string> arguments;
        int exitStatus;
        std::string error;  // a line of standard error, after "spibridge-flash: "
    };
    const std::string out = scratchPath("channels-refused.out");
    const Case cases[] = {
        {{"--channel", "0", "--channel", "0", "id"}, 2, "channel 0 is named twice"},
        {{"--serial", "FL02", "--channel", "1", "id"},
         2,
         "'--channel' does not go with '--serial' or '--description'"},
        {{"--serial", "FL01", "--serial", "FL02", "--description", "X", "id"},
         2,
         "'--description' goes with one '--serial', not several"},
        {{"--channel", "0", "--channel", "1", "read", out},
         2,
         "'read' takes one channel: FILE holds one part's bytes"},
        {{"--serial", "FL02", "--serial", "FL09", "id"},
         1,
         "cannot find the channel with serial number 'FL09': status 261 (no channel matches)"},
        {{"--channel", "0", "--channel", "1", "erase", "--offset", "0x100", "--length", "4k"},
         2,
         "0 of 2 parts erased; not channel 0 (FL01), channel 1 (FL02)"},
        {{"--channel", "0", "--channel", "2", "write", scene.file, "--offset", Hex(kAt)},
         1,
         "no part was changed"},
        {{"--channel", "0", "--channel", "7", "write", scene.file, "--offset", Hex(kAt)},
         1,
         "no part was changed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        Reset(scene);
        const ProcessResult result = RunFlash(scene.rig, c.arguments);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.errors;
        EXPECT_NE(result.errors.find("spibridge-flash: " + c.error + "\n"), std::string::npos)
            << result.errors;
        // A usage error shows the usage once, however many parts found it.
        if (c.exitStatus == 2) {
            const size_t usage = result.errors.find("Usage: ");
            EXPECT_NE(usage, std::string::npos) << result.errors;
            EXPECT_EQ(result.errors.find("Usage: ", usage + 1), std::string::npos) << result.errors;
        }
        EXPECT_TRUE(Load(scene.rig.chips[0]) == scene.before[0]);
        EXPECT_TRUE(Load(scene.rig.chips[1]) == scene.before[1]);
    }

    // A file that fits the larger part only: the smaller refuses it in a line of its own, the
    // larger takes it.
    Reset(scene);
    ConfigureParts(scene.rig, "instant", "[]", kSmall, -1, "", 2 * kSmall);
    const std::string large = scratchPath("channels-refused-large.bin");
    Save(large, Random(kSmall + 4096, 41));
    const ProcessResult result =
        RunFlash(scene.rig, {"--channel", "0", "--channel", "2", "write", large});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.errors.find("spibridge-flash: " + Prefix(0) + "'" + large +
                                 "' holds 69632 bytes: more than the chip's 65536 bytes take "
                                 "from 0x0\n"),
              std::string::npos)
        << result.errors;
    EXPECT_TRUE(Load(scene.rig.chips[0]) == scene.before[0]);
    EXPECT_EQ(LinesOf(result.output, Prefix(2) + "wrote 69632 bytes at 0x0").size(), 1u)
        << result.output;
}

// After a write to every part of `scene` that failed or stopped: each part's bytes outside FILE
// are on its chip or in the ranges its own lines name, kept in its own recovery file. Whether
// any part said it kept bytes.
bool ExpectAccounted(const Scene &scene, const std::string &errors, const std::string &what) {
    const std::regex lost(
        "the bytes (0x[0-9a-f]+) to (0x[0-9a-f]+)( and (0x[0-9a-f]+) to (0x[0-9a-f]+))? "
        "outside '[^']*' were erased and are not on the chip again: they are kept in '([^']*)'");
    bool kept = false;
    for (size_t part = 0; part < scene.before.size(); ++part) {
        std::vector<std::pair<uint64_t, uint64_t>> named;
        for (const std::string &line : LinesOf(errors, "spibridge-flash: " + Prefix(part))) {
            std::smatch match;
            if (std::regex_search(line, match, lost)) {
                kept = true;
                EXPECT_EQ(match[6].str(), RecoveryOf(scene, part)) << what;
                EXPECT_TRUE(std::filesystem::exists(RecoveryOf(scene, part))) << what;
                named.emplace_back(std::stoull(match[1], nullptr, 16),
                                   std::stoull(match[2], nullptr, 16));
                if (match[3].matched) {
                    named.emplace_back(std::stoull(match[4], nullptr, 16),
                                       std::stoull(match[5], nullptr, 16));
                }
            }
        }
        const Bytes chip = Load(scene.rig.chips[part]);
        EXPECT_EQ(chip.size(), kSmall) << what;
        for (uint64_t a = 0; a < chip.size(); ++a) {
            if ((a >= kAt && a < kAt + kFileSize) || chip[a] == scene.before[part][a]) {
                continue;
            }
            const bool said = std::any_of(named.begin(), named.end(), [&](const auto &r) {
                return a >= r.first && a <= r.second;
            });
            if (!said) {
                ADD_FAILURE() << what << ": part " << part << " byte " << Hex(a)
                              << " changed, not said\n"
                              << errors;
                break;
            }
        }
    }
    return kept;
}

// The same write, without faults: FILE lands on every part, every byte around it is back, and
// the recovery files go.
void ExpectRerunRestores(const Scene &scene, const std::vector<std::string> &write,
                         const std::string &what) {
    ConfigureParts(scene.rig, "instant", "[]", kSmall);
    const ProcessResult again = RunFlash(scene.rig, write);
    EXPECT_EQ(again.exitStatus, 0) << what << again.errors;
    for (size_t part = 0; part < scene.before.size(); ++part) {
        EXPECT_TRUE(Load(scene.rig.chips[part]) == scene.after[part]) << what;
        EXPECT_FALSE(std::filesystem::exists(RecoveryOf(scene, part))) << what;
    }
}

// A driver call failing anywhere in a write to two parts at once: whichever part it hits, every
// part's bytes are accounted for, and the same command run again restores them all.
TEST(FlashChannels, EachPartKeepsItsOwnRecoveryFile) {
    const Scene scene = MakeScene("channels-fault", 2);
    const std::vector<std::string> write =
        Join(AllParts(scene), {"write", scene.file, "--offset", Hex(kAt)});
    Reset(scene);
    std::filesystem::remove(scene.rig.trace);
    ASSERT_EQ(RunFlash(scene.rig, write).exitStatus, 0);
    size_t calls = 0;
    {
        std::ifstream in(scene.rig.trace);
        for (std::string line; std::getline(in, line);) {
            calls += line.rfind("UB_Write ", 0) == 0 ? 1 : 0;
        }
    }
    ASSERT_GT(calls, 20u);
    bool keptSome = false;
    for (size_t n = 3; n <= calls; n += calls / 12) {
        const std::string what = "UB_Write " + std::to_string(n) + " of " + std::to_string(calls);
        Reset(scene);
        const std::string fault =
            R"([{"call": "UB_Write", "nth": )" + std::to_string(n) + R"(, "status": 4}])";
        ConfigureParts(scene.rig, "instant", fault.c_str(), kSmall);
        const ProcessResult result = RunFlash(scene.rig, write);
        EXPECT_TRUE(result.exitStatus == 1 || result.exitStatus == 0) << what << result.errors;
        keptSome = ExpectAccounted(scene, result.errors, what) || keptSome;
        ExpectRerunRestores(scene, write, what);
    }
    EXPECT_TRUE(keptSome) << "no fault fell between an erase and its programs";
}

// A write of one part that failed, leaving its bytes in `recovery`: the first driver fault
// from the tenth UB_Write on that leaves the file there. The chip as it was then.
Bytes FailOnePart(const Scene &scene, size_t part, const std::string &recovery) {
    for (int n = 10; n < 40; ++n) {
        Reset(scene);
        std::filesystem::remove(scene.file + ".recovery");
        const std::string fault =
            R"([{"call": "UB_Write", "nth": )" + std::to_string(n) + R"(, "status": 4}])";
        ConfigureParts(scene.rig, "instant", fault.c_str(), kSmall);
        RunFlash(scene.rig, {"--channel", std::to_string(part), "write", scene.file, "--offset",
                             Hex(kAt), "--recovery", recovery});
        if (std::filesystem::exists(recovery)) {
            ConfigureParts(scene.rig, "instant", "[]", kSmall);
            return Load(scene.rig.chips[part]);
        }
    }
    ADD_FAILURE() << "no fault left a recovery file";
    return {};
}

// A part's bytes kept by a run of several are in FILE.recovery.SERIAL, by a run of one part in
// FILE.recovery. Each form of run refuses, before erasing, a write that would pass over the
// other's file, naming it; the run that made it puts the bytes back.
TEST(FlashChannels, ARunOfOnePartNeverPassesOverAFileOfARunOfSeveral) {
    const Scene scene = MakeScene("channels-forms", 2);
    const std::vector<std::string> both =
        Join(AllParts(scene, "--channel"), {"write", scene.file, "--offset", Hex(kAt)});

    // Part 1's bytes from a run of several; then part 1 alone.
    const Bytes held = FailOnePart(scene, 1, RecoveryOf(scene, 1));
    ProcessResult result =
        RunFlash(scene.rig, {"--channel", "1", "write", scene.file, "--offset", Hex(kAt)});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(
        result.errors.find("spibridge-flash: '" + RecoveryOf(scene, 1) +
                           "' keeps bytes that an earlier write of '" + scene.file +
                           "' erased on this part among several: run that write again, "
                           "or this one with '--recovery " +
                           RecoveryOf(scene, 1) + "', to put them back; nothing was erased\n"),
        std::string::npos)
        << result.errors;
    EXPECT_TRUE(Load(scene.rig.chips[1]) == held);
    result = RunFlash(scene.rig, both);
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_TRUE(Load(scene.rig.chips[0]) == scene.after[0]);
    EXPECT_TRUE(Load(scene.rig.chips[1]) == scene.after[1]);
    EXPECT_FALSE(std::filesystem::exists(RecoveryOf(scene, 1)));

    // Part 0's bytes from a run of it alone; then both.
    const std::string alone = scene.file + ".recovery";
    const Bytes heldAlone = FailOnePart(scene, 0, alone);
    result = RunFlash(scene.rig, both);
    EXPECT_EQ(result.exitStatus, 1);
    for (size_t part = 0; part < 2; ++part) {
        EXPECT_NE(result.errors.find("spibridge-flash: " + Prefix(part) + "'" + alone +
                                     "' keeps bytes that an earlier write of '" + scene.file +
                                     "' erased on a part written alone"),
                  std::string::npos)
            << result.errors;
    }
    EXPECT_TRUE(Load(scene.rig.chips[0]) == heldAlone);
    EXPECT_TRUE(Load(scene.rig.chips[1]) == scene.before[1]);
    result = RunFlash(scene.rig, {"--channel", "0", "write", scene.file, "--offset", Hex(kAt)});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_TRUE(Load(scene.rig.chips[0]) == scene.after[0]);
    EXPECT_FALSE(std::filesystem::exists(alone));
}

#ifndef _WIN32
// Ctrl-C, once or twice, while two parts are written in real timing (an erase of 100 ms, pages
// of 3 ms): every part stops, each says where, the run ends with 130 after closing both, and
// the same command run again restores both.
TEST(FlashChannels, CtrlCStopsEveryPartWithNothingLost) {
    const Scene scene = MakeScene("channels-signal", 2);
    const std::vector<std::string> write =
        Join(AllParts(scene, "--channel"), {"write", scene.file, "--offset", Hex(kAt)});
    bool stopped = false;
    for (const int signals : {1, 2}) {
        for (const int delayMs : {0, 40, 110}) {
            const std::string what = std::to_string(signals) + " Ctrl-C " +
                                     std::to_string(delayMs) + " ms after the recovery files";
            Reset(scene);
            ConfigureParts(scene.rig, "real", "[]", kSmall, -1,
                           R"("busyUs": { "pageProgram": 3000, "sectorErase": 100000 })");
            ChildProcess child(Spec(scene.rig, write));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!(std::filesystem::exists(RecoveryOf(scene, 0)) &&
                     std::filesystem::exists(RecoveryOf(scene, 1))) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            for (int i = 0; i < signals; ++i) {
                kill(child.pid(), SIGINT);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const ProcessResult result = child.Finish();
            SCOPED_TRACE(what + ": " + result.errors);
            EXPECT_TRUE(result.exitStatus == 130 || result.exitStatus == 0) << result.exitStatus;
            if (result.exitStatus == 130) {
                stopped = true;
                for (size_t part = 0; part < 2; ++part) {
                    const std::vector<std::string> lines =
                        LinesOf(result.errors, "spibridge-flash: " + Prefix(part));
                    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
                        return l.rfind("interrupted: ", 0) == 0;
                    }));
                }
            }
            ExpectAccounted(scene, result.errors, what);
            ExpectRerunRestores(scene, write, what);
        }
    }
    EXPECT_TRUE(stopped) << "no Ctrl-C came before the write ended";
}
#endif

}  // namespace
