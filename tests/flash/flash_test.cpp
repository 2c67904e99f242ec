// spibridge-flash as its user meets it: the real program on the simulated bridge with a flash
// whose contents live in a file (written back when the driver unloads), judged by its output,
// its exit status and the file afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#endif

#include "flash_rig.h"
#include "run_process.h"
#include "scratch_folder.h"

namespace {

// Every command line it cannot take is refused with one line and the usage, before the driver
// is loaded (the rig's config is never read: it does not exist).
TEST(FlashArguments, RefusesWhatItCannotTakeWithStatusTwo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const Case cases[] = {
        {{}, "no command"},
        {{"burn"}, "unknown command 'burn'"},
        {{"id", "--frob"}, "unknown option '--frob'"},
        {{"id", "extra"}, "unexpected argument 'extra'"},
        {{"read"}, "no FILE"},
        {{"write", "a", "b"}, "unexpected argument 'b'"},
        {{"id", "--channel", "x"}, "bad channel number 'x'"},
        {{"id", "--channel", "1", "--serial", "S"},
         "'--channel' does not go with '--serial' or '--description'"},
        {{"id", "--cs", "5"}, "bad chip-select line (0 to 4) '5'"},
        {{"id", "--clock", "fast"}, "bad clock 'fast'"},
        {{"id", "--mode", "1"}, "bad SPI mode (0 or 3) '1'"},
        {{"id", "--page-time", "0"}, "bad page time (1 to 1000000 us) '0'"},
        {{"read", "f", "--offset", "12q"}, "bad offset '12q'"},
        {{"read", "f", "--offset", "0x"}, "bad offset '0x'"},
        {{"read", "f", "--offset", "0x10000000001"}, "bad offset '0x10000000001'"},  // 1 TiB + 1
        {{"read", "f", "--length", "0"}, "bad length '0'"},
        {{"read", "f", "--length"}, "'--length' needs a value"},
        {{"read", "f", "--offset", "1", "--offset", "2"}, "'--offset' given twice"},
        {{"id", "--offset", "0"}, "'--offset' does not go with this command"},
        {{"write", "f", "--length", "4k"}, "'--length' does not go with this command"},
        {{"read", "f", "--no-verify"}, "'--no-verify' does not go with this command"},
        {{"write", "f", "--all"}, "'--all' does not go with this command"},
        {{"erase"}, "'erase' needs '--offset N --length N' or '--all'"},
        {{"erase", "--offset", "0"}, "'erase' needs '--offset N --length N' or '--all'"},
        {{"erase", "--all", "--offset", "0"}, "'--all' does not go with '--offset' or '--length'"},
    };
    const Rig rig{scratchPath("absent.json"), "", ""};
    for (const Case &c : cases) {
        const std::string what = ::testing::PrintToString(c.arguments);
        const ProcessResult result = RunFlash(rig, c.arguments);
        EXPECT_EQ(result.exitStatus, 2) << what;
        EXPECT_EQ(result.output, "") << what;
        EXPECT_EQ(result.errors.rfind("spibridge-flash: " + c.error + "\nUsage: ", 0), 0u)
            << what << ": " << result.errors;
    }
    const ProcessResult help = RunFlash(rig, {"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.output.find("Exit status"), std::string::npos);
}

// A write at an offset no sector starts at: the image lands there with the largest erases that
// fit (0x1000 to 0x13000: seven of 4 KiB, one of 32 KiB, three of 4 KiB), what the touched
// sectors held around it stays, it reads back and verifies; written again, every sector is left
// alone; a file that differs is named at its first difference.
TEST(FlashWrite, ImageLandsKeepsItsNeighboursAndVerifies) {
    const Bytes before = Random(kChip, 1);
    const Rig rig = MakeRig("write", before);
    const Bytes image = Random(70000, 2);
    const uint64_t offset = 0x1234;
    const std::string file = scratchPath("image.bin");
    Save(file, image);

    ProcessResult result = RunFlash(rig, {"write", file, "--offset", Hex(offset)});
    ASSERT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_TRUE(std::regex_search(
        result.output,
        std::regex("^wrote 70000 bytes at 0x1234 in .* s \\(.*/s\\), 11 erases, 288 pages, 0 of 18 "
                   "sectors unchanged, "
                   "verified")))
        << result.output;
    Bytes expected = before;
    std::copy(image.begin(), image.end(), expected.begin() + offset);
    EXPECT_EQ(Load(rig.chip), expected);

    const std::string back = scratchPath("back.bin");
    result = RunFlash(rig, {"read", back, "--offset", Hex(offset), "--length", "70000"});
    ASSERT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(Load(back), image);
    const std::string nowhere = scratchPath("absent-folder/back.bin");
    result = RunFlash(rig, {"read", nowhere, "--length", "4k"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errors.rfind("spibridge-flash: cannot write '" + nowhere + "': ", 0), 0u)
        << result.errors;
    EXPECT_EQ(RunFlash(rig, {"verify", file, "--offset", Hex(offset)}).exitStatus, 0);

    result = RunFlash(rig, {"write", file, "--offset", Hex(offset)});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.output.find("0 erases, 0 pages, 18 of 18 sectors unchanged"),
              std::string::npos)
        << result.output;

    Bytes changed = image;
    changed[4000] ^= 0x10;
    Save(file, changed);
    result = RunFlash(rig, {"verify", file, "--offset", Hex(offset)});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(
        result.errors, "spibridge-flash: verify failed: first difference at " + Hex(offset + 4000) +
                           ": 0x" +
                           [&] {
                               char t[4];
                               std::snprintf(t, sizeof t, "%02x", changed[4000]);
                               return std::string(t);
                           }() +
                           " expected, 0x" +
                           [&] {
                               char t[4];
                               std::snprintf(t, sizeof t, "%02x", image[4000]);
                               return std::string(t);
                           }() +
                           " read\n");
}

// A sector that needs no erase is never erased with its neighbour's: a 32 KiB block whose first
// sector needs one byte's bits set again, and whose others hold the file already, takes one
// 4 KiB erase and that sector's one page that differs once it is blank.
TEST(FlashWrite, ErasesOnlyTheSectorsThatNeedIt) {
    Bytes before = Random(kChip, 7);
    before[0x8010] = 0x00;
    const Rig rig = MakeRig("needs", before);
    Bytes image(before.begin() + 0x8000, before.begin() + 0x10000);
    // Sector 0 blank but for one page, which gets bits back that a program cannot set.
    std::fill(image.begin(), image.begin() + 4096, 0xFF);
    image[0x10] = 0xA5;
    const std::string file = scratchPath("needs-image.bin");
    Save(file, image);
    const ProcessResult result = RunFlash(rig, {"write", file, "--offset", "0x8000"});
    ASSERT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_NE(result.output.find(", 1 erase, 1 page, 7 of 8 sectors unchanged, verified"),
              std::string::npos)
        << result.output;
    Bytes expected = before;
    std::copy(image.begin(), image.end(), expected.begin() + 0x8000);
    EXPECT_EQ(Load(rig.chip), expected);
}

// An erase takes whole sectors only, leaves the rest, and uses the largest erase that fits:
// 0x7000 to 0x19000 is 4 KiB, 32 KiB, 32 KiB (no 64 KiB fits at 0x10000), then 4 KiB erases;
// a range that is one aligned block exactly takes one erase.
TEST(FlashErase, ErasesTheSectorsAskedForWithTheLargestThatFits) {
    const Bytes before = Random(kChip, 3);
    const Rig rig = MakeRig("erase", before);
    struct Case {
        uint32_t offset;
        uint32_t length;
        const char *erases;
    };
    const Case cases[] = {
        {0x7000, 0x12000, ", 4 erases\n"},
        {0x28000, 0x8000, ", 1 erase\n"},
        {0x30000, 0x10000, ", 1 erase\n"},
    };
    Bytes expected = before;
    for (const Case &c : cases) {
        const ProcessResult result =
            RunFlash(rig, {"erase", "--offset", Hex(c.offset), "--length", Hex(c.length)});
        ASSERT_EQ(result.exitStatus, 0) << result.errors;
        EXPECT_NE(result.output.find(c.erases), std::string::npos) << result.output;
        std::fill(expected.begin() + c.offset, expected.begin() + c.offset + c.length, 0xFF);
        EXPECT_EQ(Load(rig.chip), expected) << Hex(c.offset);
    }

    for (const auto &[offset, length, error] : {std::tuple{"0x7100", "4k", "offset 0x7100"},
                                                std::tuple{"0x20000", "100", "length 100 bytes"}}) {
        const ProcessResult result =
            RunFlash(rig, {"erase", "--offset", offset, "--length", length});
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.errors.rfind(std::string("spibridge-flash: ") + error +
                                          " is not a multiple of the smallest erase, 4096 "
                                          "bytes\nUsage: ",
                                      0),
                  0u)
            << result.errors;
    }
    EXPECT_EQ(Load(rig.chip), expected);
}

// The identification in one line; nothing on a chip select reads all ones, and is said so.
TEST(FlashIdentity, NamesThePartAndRefusesAnAbsentOne) {
    const Rig rig = MakeRig("id", Bytes(kChip, 0xFF));
    ProcessResult result = RunFlash(rig, {"id"});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(result.output,
              "id a5 5a 12, 262144 bytes (256.0 KiB, parameter table), erase 4.0 "
              "KiB 32.0 KiB 64.0 KiB\n");
    result = RunFlash(rig, {"id", "--cs", "1"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errors,
              "spibridge-flash: no flash answers on chip select 1 (identification ff ff ff)\n");

    // A channel that fails to close fails the run, after what it did.
    const Rig failing = MakeRig("id-close", Bytes(kChip, 0xFF), "instant", 700, 0,
                                R"([{"call": "UB_Close", "nth": 1, "status": 4}])");
    result = RunFlash(failing, {"id"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.output.find("id a5 5a 12"), std::string::npos) << result.output;
    EXPECT_EQ(result.errors, "spibridge-flash: cannot close channel 0: status 4 (i/o error)\n");
}

#ifndef _WIN32
// FILE as a careful tool treats it: a read that fails leaves an existing FILE as it was, one
// that succeeds replaces it whole (twice read with --check), and what cannot be a file to read
// or write is refused in one line before the chip is touched.
TEST(FlashFiles, ReadReplacesOnlyWhenWholeAndInputsAreCheckedFirst) {
    const Bytes chip = Random(kChip, 11);
    const std::string file = scratchPath("kept.bin");
    const Bytes old(1000, 0x5A);
    {
        // The third read of the driver fails: the read of the chip goes wrong part way.
        const Rig rig = MakeRig("read-fails", chip, "instant", 700, 0,
                                R"([ { "call": "UB_Read", "nth": 3, "status": 4 } ])");
        Save(file, old);
        const ProcessResult result = RunFlash(rig, {"read", file});
        EXPECT_EQ(result.exitStatus, 1) << result.errors;
        EXPECT_EQ(Load(file), old);
    }
    const Rig rig = MakeRig("files", chip);
    ProcessResult result = RunFlash(rig, {"read", file, "--check", "--length", "64k"});
    ASSERT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(Load(file), Bytes(chip.begin(), chip.begin() + 65536));
    const std::string folder = scratchPath("a-folder");
    std::filesystem::create_directories(folder);
    const std::string fifo = scratchPath("a-fifo");
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = scratchPath("huge.bin");
    { std::ofstream grow(huge, std::ios::binary); }
    std::filesystem::resize_file(huge, uint64_t{8} << 30);  // sparse: refused from its size
    struct Bad {
        std::vector<std::string> arguments;
        std::string error;
    };
    const Bad cases[] = {
        {{"write", folder}, "cannot read '" + folder + "': "},
        {{"verify", folder}, "cannot read '" + folder + "': "},
        {{"write", fifo}, "cannot read '" + fifo + "': "},
        {{"write", "/dev/zero"}, "cannot read '/dev/zero': "},
        {{"write", huge}, "'" + huge + "' holds 8589934592 bytes: more than the chip's"},
        {{"read", folder}, "cannot write '" + folder + "': "},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        result = RunFlash(rig, c.arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.errors.find(c.error), std::string::npos) << result.errors;
    }
    std::filesystem::remove(huge);
    EXPECT_EQ(Load(rig.chip), chip);
}
#endif

// A file the chip cannot hold from its offset, or a read past the end, is refused whole:
// nothing is erased.
TEST(FlashWrite, RefusesWhatDoesNotFit) {
    const Bytes before = Random(kChip, 4);
    const Rig rig = MakeRig("large", before);
    const std::string file = scratchPath("too-large-image.bin");
    Save(file, Bytes(kChip + 1, 0));
    ProcessResult result = RunFlash(rig, {"write", file});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errors, "spibridge-flash: '" + file +
                                 "' holds 262145 bytes: more than the chip's 262144 bytes take "
                                 "from 0x0\n");
    Save(file, Bytes(4096, 0));
    result = RunFlash(rig, {"write", file, "--offset", Hex(kChip - 4095)});
    EXPECT_EQ(result.exitStatus, 1);
    result = RunFlash(rig, {"read", file, "--offset", "0x3f000", "--length", "8k"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errors,
              "spibridge-flash: the read of 8192 bytes at 0x3f000 ends beyond the "
              "chip's 262144 bytes\n");
    result = RunFlash(rig, {"read", file, "--length", "1M"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errors,
              "spibridge-flash: the read of 1048576 bytes at 0x0 ends beyond the chip's 262144 "
              "bytes\n");
    EXPECT_EQ(Load(rig.chip), before);
}

// Bytes as the test reads a child's standard output: on Windows the reader takes it as text,
// a CR LF becoming LF (run_process_win32.cpp), so the data written raw is compared so too.
std::string AsRead(const Bytes &bytes) {
    std::string text(bytes.begin(), bytes.end());
#ifdef _WIN32
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) {
        text.erase(at, 1);
    }
#endif
    return text;
}

// '-' is standard output for a read (the data alone there, the summary on standard error),
// standard input for a write and a verify; a write from it needs a recovery file named, and
// standard input holding more than the chip takes from the offset is refused before anything
// is erased. A read longer than one part (1 MiB) goes out whole, in order.
TEST(FlashFiles, StandardStreamsBothWays) {
    const Bytes before = Random(kChip, 9);
    const Rig rig = MakeRig("streams", before);
    ProcessSpec read = Spec(rig, {"read", "-", "--offset", "0x100", "--length", "4096"});
    ProcessResult result = RunProcess(read);
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(result.output, AsRead(Bytes(before.begin() + 0x100, before.begin() + 0x1100)));
    EXPECT_EQ(result.errors.rfind("read 4096 bytes at 0x100 in ", 0), 0u) << result.errors;

    const Bytes image = Random(5000, 10);
    const std::string recovery = scratchPath("streams.recovery");
    ProcessSpec write = Spec(rig, {"write", "-", "--offset", "0x2000", "--recovery", recovery});
    write.input.assign(image.begin(), image.end());
    result = RunProcess(write);
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    Bytes after = before;
    std::copy(image.begin(), image.end(), after.begin() + 0x2000);
    EXPECT_EQ(Load(rig.chip), after);
    ProcessSpec verify = Spec(rig, {"verify", "-", "--offset", "0x2000"});
    verify.input = write.input;
    EXPECT_EQ(RunProcess(verify).exitStatus, 0);

    write = Spec(rig, {"write", "-", "--offset", "0x3f000", "--recovery", recovery});
    write.input.assign(4097, '\0');
    result = RunProcess(write);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errors,
              "spibridge-flash: standard input holds more than the chip's 262144 bytes take "
              "from 0x3f000\n");
    EXPECT_EQ(RunFlash(rig, {"write", "-"}).exitStatus, 2);  // no recovery file named
    EXPECT_EQ(Load(rig.chip), after);

    const Rig large =
        MakeRig("streams-large", Random(4 << 20, 11), "instant", 700, 0, "[]", 4 << 20);
    result = RunFlash(large, {"read", "-"});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    const Bytes whole = Load(large.chip);
    EXPECT_EQ(result.output, AsRead(whole));
}

// A part whose protect bits guard its top quarter (BP2..BP0 = 5): a write or an erase reaching
// into it is refused before anything is erased, one outside it goes through, up to the area's
// first byte.
TEST(FlashWrite, RefusesAProtectedAreaUpFront) {
    const Bytes before = Random(kChip, 6);
    const Rig rig = MakeRig("protected", before, "instant", 700, 5 << 2);
    const std::string file = scratchPath("protected-image.bin");
    Save(file, Bytes(8192, 0x11));
    ProcessResult result = RunFlash(rig, {"write", file, "--offset", Hex(kChip * 3 / 4 - 4096)});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errors,
              "spibridge-flash: the area 0x30000 to 0x3ffff is protected (status register 0x14 "
              "has block-protect bits set): run 'spibridge-flash unprotect' first\n");
    result = RunFlash(rig, {"erase", "--all"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(Load(rig.chip), before);
    result = RunFlash(rig, {"--quiet", "write", file, "--offset", "0x10000"});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    result = RunFlash(rig, {"--quiet", "write", file, "--offset", Hex(kChip * 3 / 4 - 8192)});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    Bytes after = before;
    std::fill(after.begin() + 0x10000, after.begin() + 0x12000, 0x11);
    std::fill(after.begin() + 0x2E000, after.begin() + 0x30000, 0x11);
    EXPECT_EQ(Load(rig.chip), after);
}

#ifndef _WIN32
// Ctrl-C in the middle of a write in real timing: the program stops after the batch in flight,
// says so, releases chip select and leaves whole pages only, each erased or holding the image.
TEST(FlashInterrupt, StopsBetweenPagesWithChipSelectReleased) {
    // Pages of 3 ms: the write's programs take about 3 s, well past the start and the read first.
    const Rig rig = MakeRig("interrupt", Bytes(kChip, 0xFF), "real", 3000);
    const Bytes image = Random(kChip, 5);
    const std::string file = scratchPath("interrupt-image.bin");
    Save(file, image);

    ProcessSpec spec = Spec(rig, {"write", file, "--no-verify", "--page-time", "3000"});
    ChildProcess child(spec);
    // Interrupt once pages are going, not after a fixed time: a slow start (a sanitizer build
    // on a busy machine) can still be reading the chip a second in. On the erased chip the
    // first write enable (its frame: chip select low, one byte 0x06) begins the programs.
    const std::string writeEnable = "data=80000b11000006";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool programming = false;
    std::ifstream traceSoFar(rig.trace, std::ios::binary);
    std::string seen;  // the trace's text not yet searched, from where a match could still start
    while (!programming && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!traceSoFar.is_open()) {
            traceSoFar.open(rig.trace, std::ios::binary);
        }
        traceSoFar.clear();  // read on past the end seen last time
        char chunk[65536];
        while (traceSoFar.read(chunk, sizeof chunk) || traceSoFar.gcount() > 0) {
            seen.append(chunk, static_cast<size_t>(traceSoFar.gcount()));
        }
        programming = seen.find(writeEnable) != std::string::npos;
        if (seen.size() >= writeEnable.size()) {
            seen.erase(0, seen.size() - (writeEnable.size() - 1));
        }
    }
    ASSERT_TRUE(programming) << "the write never began its pages";
    // About a tenth of the pages, so the stop falls inside the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child.pid(), SIGINT);
    const ProcessResult result = child.Finish();
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 130);
    EXPECT_TRUE(std::regex_match(result.errors,
                                 std::regex("spibridge-flash: interrupted: the write stopped "
                                            "at 0x[0-9a-f]+00, after the operation in "
                                            "flight\n")))
        << result.errors;

    const Bytes chip = Load(rig.chip);
    ASSERT_EQ(chip.size(), kChip);
    size_t written = 0;
    for (size_t page = 0; page < kChip; page += 256) {
        const bool erased = std::all_of(chip.begin() + page, chip.begin() + page + 256,
                                        [](uint8_t b) { return b == 0xFF; });
        const bool programmed =
            std::equal(chip.begin() + page, chip.begin() + page + 256, image.begin() + page);
        EXPECT_TRUE(erased || programmed) << "page at " << Hex(page);
        written += programmed ? 1 : 0;
    }
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, kChip / 256);
    // The last pin command the chip got drives chip select 0 (line 3) high: released.
    std::ifstream traceText(rig.trace);
    const std::string trace((std::istreambuf_iterator<char>(traceText)),
                            std::istreambuf_iterator<char>());
    const std::regex pins("set low pins value 0x([0-9A-Fa-f]{2})");
    std::string last;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), pins);
         it != std::sregex_iterator(); ++it) {
        last = (*it)[1];
    }
    ASSERT_FALSE(last.empty());
    EXPECT_NE(std::stoi(last, nullptr, 16) & 0x08, 0) << last;
}
#endif

// A rig of one flash of `size` bytes with more keys (each after a comma), erased, whose busy
// log lists every program the part takes.
struct KindRig {
    Rig rig;
    std::string busyLog;
};

KindRig MakeKindRig(const std::string &name, uint64_t size, const std::string &keys,
                    const char *timing) {
    KindRig kind{
        {scratchPath(name + ".json"), scratchPath(name + ".bin"), scratchPath(name + ".trace")},
        scratchPath(name + ".busy")};
    std::filesystem::remove(kind.busyLog);
    Save(kind.rig.chip, Bytes(static_cast<size_t>(size), 0xFF));
    std::ofstream(kind.rig.config) << R"({ "timing": ")" << timing << R"(", "devices": [
        { "type": 6, "locationId": "0x21", "serialNumber": "FL01", "flags": 2,
          "spi": [ { "device": "flash", "cs": 0, "size": )"
                                   << size << R"(, "file": ")" << JsonText(kind.rig.chip)
                                   << R"(", "writeBack": true, "busyLog": ")"
                                   << JsonText(kind.busyLog) << "\"" << keys << " } ] } ] }";
    return kind;
}

// In real timing, on parts whose times vary and from a page time far too short, pages outlast
// their waits; yet the part takes each page exactly once, so parts with on-die ECC, which
// refuse a second program, take the whole image.
TEST(FlashParts, EveryPageIsProgrammedOnceWhateverThePartsTimes) {
    struct Case {
        const char *name;
        std::string keys;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"spread", R"(, "spreadPercent": 40)", 64 * 1024},
        {"flags-ecc", R"(, "errors": "flagStatus", "ecc": true, "spreadPercent": 40)", 64 * 1024},
        {"sticky-ecc", R"(, "protection": "bp3-tb2", "errors": "sticky", "ecc": true)", 1 << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const KindRig kind = MakeKindRig(std::string("once-") + c.name, 2u << 20, c.keys, "real");
        const Bytes image = Random(static_cast<size_t>(c.bytes), 21);
        const std::string file = scratchPath(std::string("once-") + c.name + "-image.bin");
        Save(file, image);
        const ProcessResult result =
            RunFlash(kind.rig, {"--quiet", "write", file, "--page-time", "300"});
        EXPECT_EQ(result.exitStatus, 0) << result.errors;
        std::ifstream log(kind.busyLog);
        size_t programs = 0;
        for (std::string line; std::getline(log, line);) {
            programs += line.rfind("program ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(programs, c.bytes / 256);
        const Bytes chip = Load(kind.rig.chip);
        ASSERT_EQ(chip.size(), 2u << 20);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), chip.begin()));
    }
}

// What guards the part, as the tool tells it: `id` names the protect bits and the area they
// guard, a write into it fails naming the cause, and `unprotect` says what it cleared. (The
// simulator restores its power-up state at every run: the write after an unprotect is the
// engine test's.)
TEST(FlashParts, IdNamesTheGuardAndUnprotectLiftsIt) {
    struct Case {
        const char *keys;
        uint64_t at;        // a 4 KiB write
        std::string guard;  // id's second line; "": none
        const char *cause;
        std::string unprotected;
    };
    const std::string clears = "; 'spibridge-flash unprotect' clears them\n";
    const Case cases[] = {
        {R"(, "protection": "bp3-tb", "protect": 20)", 0x30000,
         "guarded: 0x30000 to 0x3ffff, as the common layout reads the protect bits (status "
         "register 0x14)" +
             clears,
         "the area 0x30000 to 0x3ffff is protected",
         "unprotected: status register 0x14, now status register 0x00; no block locks (global "
         "unlock ignored)\n"},
        {R"(, "protection": "bp3-tb-sec-cmp", "protect": 16388)", 0,
         "guarded: all of it, as the common layout has no place for the protect bits (status "
         "registers 0x04, 0x40)" +
             clears,
         "taken as the whole part",
         "unprotected: status registers 0x04, 0x40, now status registers 0x00, 0x00; no block "
         "locks (global unlock ignored)\n"},
        {R"(, "protection": "bp4-tb", "protect": 4)", 0x30000,
         "guarded: 0x3f000 to 0x3ffff, as the common layout reads the protect bits (status "
         "register 0x04)" +
             clears,
         "the flash ignored the program at 0x30000", ""},
        {R"(, "protection": "bp5", "protect": 8)", 0x20000,
         "guarded: 0x3e000 to 0x3ffff, as the common layout reads the protect bits (status "
         "register 0x08)" +
             clears,
         "the flash ignored the program at 0x20000", ""},
        {R"(, "protection": "bp3-tb2", "errors": "sticky", "ecc": true, "protect": 8204)", 0,
         "guarded: 0x0 to 0x3fff, as the common layout reads the protect bits (status registers "
         "0x0c, 0x20)" +
             clears,
         "the area 0x0 to 0x3fff is protected",
         "unprotected: status registers 0x0c, 0x20, now status registers 0x00, 0x00; no block "
         "locks (global unlock ignored)\n"},
        {R"(, "errors": "flagStatus", "lockedAtPowerUp": true)", 0, "",
         "its blocks are locked (a power-up lock)",
         "unprotected: status register 0x00, now status register 0x00; block locks lifted "
         "(global unlock taken)\n"},
    };
    const std::string file = scratchPath("guard-image.bin");
    Save(file, Bytes(4096, 0x11));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        const KindRig kind = MakeKindRig("guard", kChip, c.keys, "instant");
        ProcessResult result = RunFlash(kind.rig, {"id"});
        EXPECT_EQ(result.exitStatus, 0) << result.errors;
        EXPECT_EQ(
            result.output.substr(std::min(result.output.find('\n') + 1, result.output.size())),
            c.guard);
        result = RunFlash(kind.rig, {"write", file, "--offset", Hex(c.at)});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.errors.find(c.cause), std::string::npos) << result.errors;
        EXPECT_NE(result.errors.find("run 'spibridge-flash unprotect' first"), std::string::npos)
            << result.errors;
        result = RunFlash(kind.rig, {"unprotect"});
        EXPECT_EQ(result.exitStatus, 0) << result.errors;
        if (!c.unprotected.empty()) {
            EXPECT_EQ(result.output, c.unprotected);
        }
        EXPECT_EQ(Load(kind.rig.chip), Bytes(kChip, 0xFF));
    }
}

}  // namespace
