// spibridge-flash's promise on a write: whatever stops it (a failing driver call, Ctrl-C, a second
// Ctrl-C, SIGTERM), every byte outside FILE is on the chip or in the recovery file its message
// names, and the same write run again puts them back, lands FILE and removes the file. A 64 KiB
// part; FILE is 2 KiB in the middle of the 4 KiB sector 0x7000, whose other bytes it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>

#include <chrono>
#include <thread>
#endif

#include "flash_rig.h"

namespace {

constexpr uint32_t kSmall = 64 * 1024;
constexpr uint64_t kAt = 0x7400;
constexpr size_t kFileSize = 2048;

struct Scene {
    Rig rig;
    Bytes before;  // the chip at the start
    Bytes after;   // and with FILE in place
    std::string file;
    std::string recovery;
};

Scene MakeScene(const std::string &name) {
    Scene scene;
    scene.before = Random(kSmall, 21);
    scene.rig = MakeRig(name, scene.before, "instant", 700, 0, "[]", kSmall);
    scene.file = scratchPath(name + "-image.bin");
    scene.recovery = scene.file + ".recovery";
    const Bytes image = Random(kFileSize, 22);
    Save(scene.file, image);
    scene.after = scene.before;
    std::copy(image.begin(), image.end(), scene.after.begin() + kAt);
    return scene;
}

// The chip as it was, no recovery file: the start of every case.
void Reset(const Scene &scene) {
    Save(scene.rig.chip, scene.before);
    std::filesystem::remove(scene.recovery);
    std::filesystem::remove(scene.rig.trace);
}

// After a write that failed: each byte outside FILE that is not what it was lies in a range
// the error names, and the recovery file it names is there.
void ExpectAccounted(const Scene &scene, const std::string &errors) {
    const Bytes chip = Load(scene.rig.chip);
    ASSERT_EQ(chip.size(), kSmall);
    std::vector<std::pair<uint64_t, uint64_t>> named;
    const std::regex lost(
        "the bytes (0x[0-9a-f]+) to (0x[0-9a-f]+)( and (0x[0-9a-f]+) to "
        "(0x[0-9a-f]+))? outside '[^']*' were erased and are not on the chip "
        "again: they are kept in '([^']*)'");
    std::smatch match;
    if (std::regex_search(errors, match, lost)) {
        named.emplace_back(std::stoull(match[1], nullptr, 16), std::stoull(match[2], nullptr, 16));
        if (match[3].matched) {
            named.emplace_back(std::stoull(match[4], nullptr, 16),
                               std::stoull(match[5], nullptr, 16));
        }
        EXPECT_EQ(match[6].str(), scene.recovery);
        EXPECT_TRUE(std::filesystem::exists(scene.recovery)) << errors;
    }
    for (uint64_t a = 0; a < kSmall; ++a) {
        if ((a >= kAt && a < kAt + kFileSize) || chip[a] == scene.before[a]) {
            continue;
        }
        const bool said = std::any_of(named.begin(), named.end(), [&](const auto &range) {
            return a >= range.first && a <= range.second;
        });
        ASSERT_TRUE(said) << "byte " << Hex(a) << " changed, not said: " << errors;
    }
}

// The same write, without faults: FILE lands, every byte around it is back, the file goes.
void ExpectRerunRestores(const Scene &scene, const std::string &what) {
    Configure(scene.rig, "instant", 700, 0, "[]", kSmall);
    const ProcessResult result = RunFlash(scene.rig, {"write", scene.file, "--offset", Hex(kAt)});
    EXPECT_EQ(result.exitStatus, 0) << what << ": " << result.errors;
    EXPECT_TRUE(Load(scene.rig.chip) == scene.after) << what;
    EXPECT_FALSE(std::filesystem::exists(scene.recovery)) << what;
}

size_t CallsIn(const std::string &trace, const std::string &call) {
    std::ifstream in(trace);
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        count += line.rfind(call + " ", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Every UB_Write and every UB_Read of the write failing in turn, then the rerun.
TEST(FlashRecovery, ADriverFaultAnywhereLosesNothingOutsideFile) {
    const Scene scene = MakeScene("fault");
    std::filesystem::remove(scene.rig.trace);  // the trace is appended to: one run's calls
    ProcessResult result = RunFlash(scene.rig, {"write", scene.file, "--offset", Hex(kAt)});
    ASSERT_EQ(result.exitStatus, 0) << result.errors;
    ASSERT_EQ(Load(scene.rig.chip), scene.after);
    EXPECT_NE(result.errors.find("spibridge-flash: the bytes around '" + scene.file +
                                 "' that the write erases are kept in '" + scene.recovery +
                                 "' until it ends\n"),
              std::string::npos)
        << result.errors;
    EXPECT_FALSE(std::filesystem::exists(scene.recovery));
    for (const std::string call : {"UB_Write", "UB_Read"}) {
        const size_t calls = CallsIn(scene.rig.trace, call);
        ASSERT_GT(calls, 3u) << call;
        for (size_t n = 1; n <= calls; ++n) {
            const std::string what =
                call + " " + std::to_string(n) + " of " + std::to_string(calls);
            Reset(scene);
            const std::string fault = R"([{"call": ")" + call + R"(", "nth": )" +
                                      std::to_string(n) + R"(, "status": 4}])";
            Configure(scene.rig, "instant", 700, 0, fault.c_str(), kSmall);
            result = RunFlash(scene.rig, {"write", scene.file, "--offset", Hex(kAt)});
            // A failed poll may be read again, so some runs succeed all the same.
            EXPECT_TRUE(result.exitStatus == 1 || result.exitStatus == 0) << what;
            ExpectAccounted(scene, result.errors);
            ExpectRerunRestores(scene, what);
        }
    }
}

// A recovery file is taken only by its own write: another range, or another file's bytes, is
// refused before anything is sent, and says what it is.
TEST(FlashRecovery, RefusesARecoveryFileOfAnotherWrite) {
    const Scene scene = MakeScene("other");
    Reset(scene);
    // Not a whole file: refused as such.
    std::ofstream(scene.recovery, std::ios::binary) << "spiflash recovery 1\npart a55a10 65536\n";
    Configure(scene.rig, "instant", 700, 0, "[]", kSmall);
    ProcessResult result = RunFlash(scene.rig, {"write", scene.file, "--offset", Hex(kAt)});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.errors.find("spibridge-flash: the recovery file '" + scene.recovery +
                                 "' cannot be used: its write line is damaged\n"),
              std::string::npos)
        << result.errors;
    EXPECT_EQ(Load(scene.rig.chip), scene.before);

    // A real one, from a write at another offset that failed after its erase.
    Reset(scene);
    for (int n = 10; n < 30 && !std::filesystem::exists(scene.recovery); ++n) {
        Reset(scene);
        const std::string fault =
            R"([{"call": "UB_Write", "nth": )" + std::to_string(n) + R"(, "status": 4}])";
        Configure(scene.rig, "instant", 700, 0, fault.c_str(), kSmall);
        RunFlash(scene.rig, {"write", scene.file, "--offset", "0x3400"});
    }
    ASSERT_TRUE(std::filesystem::exists(scene.recovery));
    const Bytes heldChip = Load(scene.rig.chip);
    Configure(scene.rig, "instant", 700, 0, "[]", kSmall);
    result = RunFlash(scene.rig, {"write", scene.file, "--offset", Hex(kAt)});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.errors.find("spibridge-flash: '" + scene.recovery +
                                 "' keeps the bytes around a write of 2048 bytes at 0x3400 on "
                                 "flash a5 5a 10 of 65536 bytes, not this write's (2048 bytes at "
                                 "0x7400 on flash a5 5a 10 of 65536 bytes): run that write again "
                                 "to put them back\n"),
              std::string::npos)
        << result.errors;
    EXPECT_EQ(Load(scene.rig.chip), heldChip);
    result = RunFlash(scene.rig, {"write", scene.file, "--offset", "0x3400"});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_FALSE(std::filesystem::exists(scene.recovery));
    Bytes expected = scene.before;
    std::copy(scene.after.begin() + kAt, scene.after.begin() + kAt + kFileSize,
              expected.begin() + 0x3400);
    EXPECT_EQ(Load(scene.rig.chip), expected);
}

// Bit errors on data in: the two reads of the kept bytes differ, and nothing is erased. A bit
// inverted every n bytes clocked lands on the same byte of both reads only when n divides the
// bytes between them, so of two periods that share no factor at least one shows the reads
// differ; with either, nothing outside FILE is lost.
TEST(FlashRecovery, UnstableReadsEraseNothing) {
    bool told = false;
    for (const int period : {101, 103}) {
        SCOPED_TRACE(period);
        const Scene scene = MakeScene("flip-" + std::to_string(period));
        Reset(scene);
        std::ofstream(scene.rig.config) << R"({ "timing": "instant", "devices": [
        { "type": 6, "locationId": "0x21", "serialNumber": "FL01", "flags": 2,
          "spi": [ { "device": "flash", "cs": 0, "size": 65536, "file": ")"
                                        << JsonText(scene.rig.chip) << R"(", "writeBack": true },
                   { "device": "wire", "fault": { "flipEvery": )"
                                        << period << " } } ] } ] }";
        const ProcessResult result =
            RunFlash(scene.rig, {"write", scene.file, "--offset", Hex(kAt)});
        EXPECT_EQ(result.exitStatus, 1);
        const bool differ = std::regex_search(
            result.errors, std::regex("two reads of the bytes the write keeps differ at "
                                      "0x[0-9a-f]+ .*nothing erased"));
        told = told || differ;
        const Bytes chip = Load(scene.rig.chip);
        for (size_t i = 0; i < chip.size(); ++i) {
            if (i < kAt || i >= kAt + kFileSize) {
                ASSERT_EQ(chip[i], scene.before[i]) << "outside FILE at " << i << "\n"
                                                    << result.errors;
            }
        }
        if (differ) {
            EXPECT_EQ(chip, scene.before);
            EXPECT_FALSE(std::filesystem::exists(scene.recovery));
        }
    }
    EXPECT_TRUE(told) << "neither period showed the two reads differ";
}

#ifndef _WIN32
// The write as a child, signalled once its recovery file is there and `delayMs` more have
// passed: each of `signals`, 2 ms apart. The exit status and standard error.
std::pair<int, std::string> SignalledWrite(const Scene &scene, const std::vector<int> &signals,
                                           int delayMs) {
    ProcessSpec spec = Spec(scene.rig, {"write", scene.file, "--offset", Hex(kAt)});
    std::filesystem::remove(scene.rig.trace);
    ChildProcess child(spec);
    // The recovery file is renamed into place just before the erase is sent.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(scene.recovery) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    for (const int signal : signals) {
        kill(child.pid(), signal);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const ProcessResult result = child.Finish();
    return {result.timedOut ? -1 : result.exitStatus, result.errors};
}

// Signals at several moments of the write in real timing (an erase of 100 ms, pages of 3 ms):
// during the erase, the programs, the read-back; one signal, two, SIGTERM. A first one lets the
// sector get its bytes back; a second stops after the transaction in flight, and the bytes it
// leaves erased are said and kept. The rerun puts everything back.
TEST(FlashRecovery, SignalsAtAnyMomentLoseNothingOutsideFile) {
    const Scene scene = MakeScene("signal");
    struct Case {
        std::vector<int> signals;
        int delayMs;
    };
    const Case cases[] = {
        {{SIGINT}, 0},           {{SIGINT}, 50},
        {{SIGINT}, 120},         {{SIGINT, SIGINT}, 0},
        {{SIGINT, SIGINT}, 60},  {{SIGINT, SIGINT}, 110},
        {{SIGINT, SIGINT}, 130}, {{SIGTERM, SIGTERM}, 20},
        {{SIGTERM}, 80},         {{SIGTERM, SIGINT}, 150},
    };
    bool leftErased = false;  // some case stopped with kept bytes off the chip
    for (const Case &c : cases) {
        const std::string what = std::to_string(c.signals.size()) + " signal(s) " +
                                 std::to_string(c.delayMs) + " ms after the recovery file";
        Reset(scene);
        Configure(scene.rig, "real", 3000, 0, "[]", kSmall, 100000);
        const auto [status, errors] = SignalledWrite(scene, c.signals, c.delayMs);
        SCOPED_TRACE(what + ": " + errors);
        // The first signal's status: 130 for SIGINT, 143 for SIGTERM. Two signals sent 2 ms
        // apart may both be pending when the program next runs (a loaded machine), and the
        // kernel then hands them over lowest number first: either may count as the first.
        const auto statusOf = [](int signal) { return signal == SIGINT ? 130 : 143; };
        const int stopped = statusOf(c.signals[0]);
        const int stoppedAlso = statusOf(c.signals.back());
        EXPECT_TRUE(status == stopped || status == stoppedAlso || status == 0) << status;
        if (status == stopped || status == stoppedAlso) {
            EXPECT_NE(errors.find("spibridge-flash: interrupted: "), std::string::npos);
            EXPECT_NE(errors.find("kept in '" + scene.recovery + "'"), std::string::npos);
        }
        leftErased = leftErased || errors.find("are not on the chip again") != std::string::npos;
        ExpectAccounted(scene, errors);
        ExpectRerunRestores(scene, what);
    }
    EXPECT_TRUE(leftErased) << "no second signal fell between the erase and its programs";
}
#endif

}  // namespace
