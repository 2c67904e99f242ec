// The flash's array: AND programming, sparse chunks taken and given back, the programmed marks of
// 16-byte units, interrupted erases, and its file kept whole through every failed save.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/flash_array.h"
#include "scratch_folder.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr uint32_t k64KiB = 64 * 1024;
// Large enough that writes near 0, 0x10000 and the last byte fall in separate chunks, which the
// sparse and freeing cases need.
constexpr uint32_t k256KiB = 256 * 1024;

// A chunk is a little more than kChunkSize (its marks), the table of a small part far less.
size_t chunksHeld(const FlashArray &array) {
    // The integer division drops the marks and the table, so the count is right only while that
    // overhead adds up to less than one chunk.
    return array.residentBytes() / FlashArray::kChunkSize;
}

// One read over the whole part, so it runs across chunk borders and through ranges that hold no
// memory; those must come out as 0xFF.
std::vector<uint8_t> readAll(const FlashArray &array) {
    std::vector<uint8_t> bytes(array.size());
    array.read(0, bytes.data(), bytes.size());
    return bytes;
}

std::vector<uint8_t> fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces become a default-constructed iterator, which marks the end of the stream. A
    // file that cannot be opened gives an empty vector, so comparing it with a full array fails
    // rather than throws.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    // The stream is a temporary, so it is flushed and closed when the statement ends, and the file
    // is complete before the caller goes on. An existing file is truncated first.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Byte i is i * step + 1 modulo 256: with step 7 the bytes run 1, 8, 15, and bytes 7, 8 and 15 are
// 50, 57 and 106. An odd step goes through all 256 values before it repeats, so misplaced data
// shows.
std::vector<uint8_t> pattern(size_t n, uint8_t step = 7) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(i * step + 1);
    }
    return bytes;
}

// Whatever is in `folder` besides `keep`: a temporary file a save left behind.
std::vector<std::string> strays(const fs::path &folder, const std::string &keep) {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != keep) {
            found.push_back(entry.path().filename().string());
        }
    }
    return found;
}

// A fresh folder of the test's own.
fs::path folderFor(const std::string &name) {
    const fs::path folder = scratchPath(name);
    // Clears what an earlier run left, since strays() would otherwise report old files as
    // leftovers of this run's save.
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// One operation on the array. Program uses data and again, Erase uses length; the helpers below
// fill the unused fields with neutral values.
struct Step {
    enum Kind { Program, Erase } kind;
    uint32_t address;
    std::vector<uint8_t> data;  // programmed
    uint32_t length;            // erased
    bool again;                 // a program's report of a unit programmed before
};

// Leaving out again expects every unit touched to be fresh; true expects at least one of them to
// have been programmed since its last erase.
Step program(uint32_t address, std::vector<uint8_t> data, bool again = false) {
    return {Step::Program, address, std::move(data), 0, again};
}
Step erase(uint32_t address, uint32_t length) {
    return {Step::Erase, address, {}, length, false};
}

struct ArrayCase {
    const char *name;
    std::vector<Step> steps;
    std::vector<std::pair<uint32_t, uint8_t>> bytes;  // what reads back after the steps
    size_t chunks;                                    // chunks holding memory after them
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures;
// without it the parameter would be shown as raw bytes.
void PrintTo(const ArrayCase &c, std::ostream *out) {
    *out << c.name;
}

class FlashArrayCases : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(FlashArrayCases, ReadsBackAndReportsSecondPrograms) {
    const ArrayCase &c = GetParam();
    FlashArray array(k256KiB);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step &step = c.steps[i];
        if (step.kind == Step::Program) {
            // The return value is checked at each step, not only at the end, because a later erase
            // clears the marks and would hide a wrong report.
            EXPECT_EQ(array.program(step.address, step.data.data(), step.data.size()), step.again)
                << "step " << i;
        } else {
            array.erase(step.address, step.length);
        }
    }
    const std::vector<uint8_t> all = readAll(array);
    for (const auto &[address, value] : c.bytes) {
        // Single-byte access and the bulk read are checked against the same value, so the two ways
        // of reading cannot drift apart.
        EXPECT_EQ(array.at(address), value) << std::hex << "at 0x" << address;
        EXPECT_EQ(all[address], value) << std::hex << "read 0x" << address;
    }
    // Counted after all the reads, so a read that took memory for a blank chunk would show here
    // too.
    EXPECT_EQ(chunksHeld(array), c.chunks);
}

const uint32_t kEnd = k256KiB - 1;

// A unit is the address divided by 16: 0x45 and 0x4A share unit 4, while 0x2F and 0x30 are
// neighbours in different units. Programming ANDs, so 0x3C and then 0xF5 leaves 0x34. In
// ProgramAcrossChunks the data starts at 0xFFF8, so 0x10000 holds pattern byte 8, which is 8 * 7 +
// 1 = 57. The names become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, FlashArrayCases,
    ::testing::Values(
        ArrayCase{"Blank", {}, {{0, 0xFF}, {kEnd, 0xFF}}, 0},
        ArrayCase{"ProgramAndsBitsIn",
                  {program(0x100, {0x3C}), program(0x100, {0xF5}, true)},
                  {{0x100, 0x34}, {0x0FF, 0xFF}, {0x101, 0xFF}},
                  1},
        ArrayCase{"ProgramNeverSetsBits",
                  {program(0x200, {0x00}), program(0x200, {0xFF}, true)},
                  {{0x200, 0x00}},
                  1},
        ArrayCase{"NeighbouringUnitsAreFresh",
                  {program(0x20, std::vector<uint8_t>(16, 0x11)),
                   program(0x30, std::vector<uint8_t>(16, 0x22)), program(0x10, {0x33})},
                  {{0x1F, 0xFF}, {0x20, 0x11}, {0x2F, 0x11}, {0x30, 0x22}, {0x40, 0xFF}},
                  1},
        ArrayCase{"OneByteTouchesItsUnit",
                  {program(0x45, {0x01}), program(0x4A, {0x02}, true)},
                  {{0x45, 0x01}, {0x4A, 0x02}},
                  1},
        ArrayCase{"UnitEdges",
                  {program(0x2F, {0x01}), program(0x30, {0x02}), program(0x2E, {0xFF}, true),
                   program(0x3F, {0x03}, true), program(0x40, {0x04})},
                  {{0x2F, 0x01}, {0x30, 0x02}, {0x3F, 0x03}, {0x40, 0x04}},
                  1},
        ArrayCase{"ProgramAcrossUnitsSeesAnyBefore",
                  {program(0x7F, {0x00}), program(0x50, std::vector<uint8_t>(0x30, 0x0F), true)},
                  {{0x7F, 0x00}, {0x50, 0x0F}, {0x5F, 0x0F}, {0x80, 0xFF}},
                  1},
        ArrayCase{"ProgramMarksEveryUnitItCovers",
                  {program(0x88, std::vector<uint8_t>(0x20, 0x00)), program(0xA7, {0x00}, true),
                   program(0xB0, {0x00})},
                  {{0x87, 0xFF}, {0x88, 0x00}, {0xA7, 0x00}, {0xA8, 0xFF}, {0xB0, 0x00}},
                  1},
        ArrayCase{"ErasedBytesMarkTheirUnit",
                  {program(0x60, {0xFF, 0xFF}), program(0x6F, {0x00}, true)},
                  {{0x60, 0xFF}, {0x6F, 0x00}},
                  1},
        ArrayCase{"EraseClearsBytesAndMarks",
                  {program(0x1000, pattern(256)), erase(0x1000, 0x1000), program(0x1000, {0x5A}),
                   program(0x1FF0, {0x00})},
                  {{0x1000, 0x5A}, {0x1001, 0xFF}, {0x10FF, 0xFF}, {0x1FF0, 0x00}},
                  1},
        ArrayCase{"EraseLeavesOutsideAlone",
                  {program(0x0FF0, std::vector<uint8_t>(0x20, 0x00)), erase(0x1000, 0x1000),
                   program(0x0FFF, {0x00}, true), program(0x1000, {0x00})},
                  {{0x0FFF, 0x00}, {0x1000, 0x00}, {0x1001, 0xFF}},
                  1},
        ArrayCase{"EraseOfTheLastDataFreesTheChunk",
                  {program(0x10010, {0x00}), erase(0x10000, 0x1000)},
                  {{0x10010, 0xFF}},
                  0},
        ArrayCase{"EraseOfAMarkedBlankUnitFreesTheChunk",
                  {program(0x20000, {0xFF}), erase(0x20000, 0x1000)},
                  {{0x20000, 0xFF}},
                  0},
        ArrayCase{"EraseKeepsAChunkStillHoldingData",
                  {program(0x10000, {0x00}), program(0x18000, {0x00}), erase(0x10000, 0x1000)},
                  {{0x10000, 0xFF}, {0x18000, 0x00}},
                  1},
        ArrayCase{"ProgramAcrossChunks",
                  {program(0xFFF8, pattern(16)), program(0x10000, {0xFF}, true)},
                  {{0xFFF7, 0xFF},
                   {0xFFF8, 1},
                   {0xFFFF, 50},
                   {0x10000, 57},
                   {0x10007, 106},
                   {0x10008, 0xFF}},
                  2},
        ArrayCase{"LastByte",
                  {program(kEnd, {0x42}), program(kEnd - 15, {0x00}, true)},
                  {{kEnd, 0x42}, {kEnd - 15, 0x00}, {kEnd - 16, 0xFF}},
                  1},
        ArrayCase{"WholeEraseFreesAll",
                  {program(0, {0}), program(0x10000, {0}), program(kEnd, {0}), erase(0, k256KiB),
                   program(kEnd, {0x01})},
                  {{0, 0xFF}, {0x10000, 0xFF}, {kEnd, 0x01}},
                  1}),
    [](const ::testing::TestParamInfo<ArrayCase> &p) { return std::string(p.param.name); });

TEST(FlashArray, SizesArePowersOfTwoFrom64KiBTo256MiB) {
    // Zero, below the minimum, within range but no power of two, above the maximum, and a size
    // that would become 0 if cut to 32 bits.
    for (const uint64_t size : {0ull, 32ull << 10, 96ull << 10, 512ull << 20, 1ull << 32}) {
        // The braces forbid a narrowing conversion, so the 4 GiB value reaches the constructor's
        // check whole.
        EXPECT_THROW(FlashArray{size}, std::invalid_argument) << size;
    }
    // Both ends of the range are accepted.
    EXPECT_EQ(FlashArray(64u << 10).size(), 64u << 10);
    EXPECT_EQ(FlashArray(256u << 20).size(), 256u << 20);
}

TEST(FlashArray, A256MiBPartHoldsMemoryOnlyForWhatWasWritten) {
    FlashArray array(256u << 20);
    // The cost of an empty part, its table included; the later figures are measured against it.
    const size_t blank = array.residentBytes();
    EXPECT_LE(blank, 64u * 1024);
    EXPECT_EQ(array.at(0x0FFFFFFF), 0xFF);
    const uint8_t zero = 0;
    // The last byte and the middle of the part lie far apart, so each write needs a chunk of its
    // own.
    array.program(0x0FFFFFFF, &zero, 1);
    array.program(0x08000000, &zero, 1);
    EXPECT_EQ(array.at(0x0FFFFFFF), 0x00);
    // Two chunks, each allowed up to 1024 bytes of marks beyond its data.
    EXPECT_LE(array.residentBytes(), blank + 2 * (FlashArray::kChunkSize + 1024));
    array.erase(0, 256u << 20);
    // Equality, not a bound: erasing the whole part must give back everything the two writes took.
    EXPECT_EQ(array.residentBytes(), blank);
}

TEST(FlashArray, InterruptedEraseRepeatsForASeedAndKeepsMarks) {
    const std::vector<uint8_t> data(4096, 0x00);
    // Each call builds a new array with the same contents, so two results can differ only through
    // the fraction and the seed.
    auto cut = [&](double fraction, uint64_t seed) {
        FlashArray array(k64KiB);
        array.program(0x1000, data.data(), data.size());
        // A programmed byte just past the erased range shows whether the cut erase runs over its
        // end.
        array.program(0x2000, data.data(), 1);
        array.eraseSome(0x1000, 0x1000, fraction, seed);
        return array;
    };
    // The same seed must pick the same bytes, so a run with an interrupted erase can be repeated;
    // another seed must pick others.
    const std::vector<uint8_t> half = readAll(cut(0.5, 1));
    EXPECT_EQ(half, readAll(cut(0.5, 1)));
    EXPECT_NE(half, readAll(cut(0.5, 2)));
    size_t erased = 0;
    for (uint32_t a = 0x1000; a < 0x2000; ++a) {
        EXPECT_TRUE(half[a] == 0x00 || half[a] == 0xFF) << a;  // a byte is reached or not
        erased += half[a] == 0xFF;
    }
    // Half of 4096 is 2048. The bounds work out to 1638 and 2457, wide enough not to depend on how
    // a given seed falls.
    EXPECT_GT(erased, 4096u * 4 / 10);
    EXPECT_LT(erased, 4096u * 6 / 10);
    EXPECT_EQ(half[0x2000], 0x00);  // outside the cut erase

    // With fraction 0 nothing is reached, checked at both ends of the range.
    FlashArray none = cut(0, 1);
    EXPECT_EQ(none.at(0x1000), 0x00);
    EXPECT_EQ(none.at(0x1FFF), 0x00);

    // Stale codes: the units still refuse a second program until an erase completes.
    FlashArray most = cut(0.99, 3);
    // Nearly every byte reads 0xFF by now, yet the report must still be true: it follows the
    // marks, not the data.
    EXPECT_TRUE(most.program(0x1000, data.data(), 16));

    // Fraction 1 counts as a completed erase: the data is gone and the marks with it, so the next
    // program is reported as a first one.
    FlashArray all = cut(1, 1);
    EXPECT_EQ(all.at(0x1000), 0xFF);
    EXPECT_EQ(all.at(0x1FFF), 0xFF);
    EXPECT_FALSE(all.program(0x1000, data.data(), 16));
}

TEST(FlashArrayFile, SaveThenLoadRoundTripsAndStaysSparse) {
    const fs::path folder = folderFor("array-round-trip");
    const std::string file = (folder / "flash.bin").string();
    FlashArray array(k256KiB);
    const std::vector<uint8_t> data = pattern(300);
    array.program(0x100, data.data(), data.size());
    // 0x3FF00 plus 256 is 0x40000, so this write ends on the part's last byte and a file cut short
    // would show.
    array.program(0x3FF00, data.data(), 256);
    std::string error;
    ASSERT_TRUE(array.save(file, error)) << error;
    // The file is as long as the part, with blank chunks written out as 0xFF, though the array
    // holds no memory for them.
    EXPECT_EQ(fileBytes(file), readAll(array));
    EXPECT_TRUE(strays(folder, "flash.bin").empty());

    FlashArray back(k256KiB);
    const uint8_t zero = 0;
    back.program(0x20000, &zero, 1);  // gone after the load: the rest is erased
    back.load(file);
    EXPECT_EQ(readAll(back), readAll(array));
    // Only the first and last chunks hold data; the chunk programmed before the load must have
    // been given back.
    EXPECT_EQ(chunksHeld(back), 2u);
    // What the file holds was programmed; its blank units were not.
    EXPECT_TRUE(back.program(0x100, &zero, 1));
    EXPECT_FALSE(back.program(0x2000, &zero, 1));
}

TEST(FlashArrayFile, LoadOfAShortFileErasesTheRest) {
    const std::string file = scratchPath("array-short.bin");
    writeFile(file, {0x12, 0x34, 0x56});
    FlashArray array(k256KiB);
    array.load(file);
    EXPECT_EQ(array.at(0), 0x12);
    EXPECT_EQ(array.at(2), 0x56);
    // Byte 3 shares a unit with loaded bytes, so the fill with 0xFF has to start at the exact end
    // of the file, not at the next unit.
    EXPECT_EQ(array.at(3), 0xFF);
    EXPECT_EQ(chunksHeld(array), 1u);
}

TEST(FlashArrayFile, LoadFailuresNameTheFileAndKeepTheContents) {
    const std::string longer = scratchPath("array-long.bin");
    // One byte over the part's size, the smallest excess that must be refused.
    writeFile(longer, std::vector<uint8_t>(k64KiB + 1, 0x00));
    const std::string missing = scratchPath("array-missing.bin");
    const std::string folder = folderFor("array-folder").string();
    struct Bad {
        std::string path;
        bool invalid;  // std::invalid_argument, else std::runtime_error
        const char *says;
    };
    // The two exception types are unrelated branches of the standard hierarchy, so the order of
    // the handlers does not matter. Any other type escapes them and fails the test.
    for (const Bad &bad :
         {Bad{longer, true, "is longer than the flash"}, Bad{missing, false, "cannot be read"},
          Bad{folder, false, "cannot be read"}}) {
        FlashArray array(k64KiB);
        const uint8_t kept = 0x5A;
        array.program(0x10, &kept, 1);
        try {
            array.load(bad.path);
            ADD_FAILURE() << bad.path << " loaded";
        } catch (const std::invalid_argument &e) {
            EXPECT_TRUE(bad.invalid) << e.what();
            EXPECT_NE(std::string(e.what()).find(bad.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(bad.path), std::string::npos) << e.what();
        } catch (const std::runtime_error &e) {
            EXPECT_FALSE(bad.invalid) << e.what();
            EXPECT_NE(std::string(e.what()).find(bad.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(bad.path), std::string::npos) << e.what();
        }
        // The byte programmed before the load must survive it, so a refused file may not have
        // cleared or partly filled the array.
        EXPECT_EQ(array.at(0x10), 0x5A) << bad.path;
    }
}

TEST(FlashArrayFile, SaveOntoAFolderFailsAndLeavesNothing) {
    const fs::path folder = folderFor("array-onto-folder");
    // A folder now has the very name the save wants. strays() is told to ignore that name, so it
    // reports only other leftovers.
    fs::create_directory(folder / "flash.bin");
    FlashArray array(k64KiB);
    std::string error;
    EXPECT_FALSE(array.save((folder / "flash.bin").string(), error));
    EXPECT_NE(error.find("is a folder"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(folder / "flash.bin"));
    EXPECT_TRUE(strays(folder, "flash.bin").empty());
}

#if !defined(_WIN32)

mode_t modeOf(const fs::path &path) {
    struct stat status;
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so the result
    // compares directly with an octal mode.
    return status.st_mode & 07777;
}

TEST(FlashArrayFile, SaveKeepsTheOldFilesModeAndGivesANewOne0644LessTheUmask) {
    const fs::path folder = folderFor("array-modes");
    const fs::path old = folder / "old.bin";
    writeFile(old.string(), {1, 2, 3});
    // 0604 is neither 0644 nor what the common umasks 027 and 077 leave of it (0640 and 0600), so
    // it can hardly appear unless the save copies it. chmod itself ignores the umask.
    ASSERT_EQ(::chmod(old.c_str(), 0604), 0);
    FlashArray array(k64KiB);
    std::string error;
    ASSERT_TRUE(array.save(old.string(), error)) << error;
    EXPECT_EQ(modeOf(old), 0604u);

    // The umask can be read only by setting it, so it is set to 0 and put back at once. With a
    // umask of 027 the new file is expected to be 0640.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_TRUE(array.save((folder / "new.bin").string(), error)) << error;
    EXPECT_EQ(modeOf(folder / "new.bin"), 0644u & ~mask);
}

TEST(FlashArrayFile, SaveThroughASymlinkReplacesTheFileItNames) {
    const fs::path folder = folderFor("array-link");
    fs::create_directory(folder / "real");
    writeFile((folder / "real" / "flash.bin").string(), {1, 2, 3});
    // A relative link target is resolved from the link's own folder, not from the working
    // directory, so the save has to do the same to find the real file.
    fs::create_symlink("real/flash.bin", folder / "link.bin");
    FlashArray array(k64KiB);
    const uint8_t zero = 0;
    array.program(5, &zero, 1);
    std::string error;
    ASSERT_TRUE(array.save((folder / "link.bin").string(), error)) << error;
    // symlink_status looks at the link itself. Renaming a new file onto the link's path would have
    // left a plain file here.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "link.bin")));
    EXPECT_EQ(fileBytes((folder / "real" / "flash.bin").string()), readAll(array));
    // Looks in the real file's folder, next to the file that was replaced.
    EXPECT_TRUE(strays(folder / "real", "flash.bin").empty());
}

TEST(FlashArrayFile, SaveIntoAReadOnlyFolderKeepsTheOldFile) {
    // Root can write into a folder whatever its mode, so the save would succeed and the test would
    // prove nothing.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the superuser";
    }
    const fs::path folder = folderFor("array-read-only");
    const std::string file = (folder / "flash.bin").string();
    const std::vector<uint8_t> old = pattern(1000);
    writeFile(file, old);
    // Without write permission no entry can be added to the folder, while the old file itself
    // stays writable. Overwriting it in place would therefore work, and the test requires the save
    // to fail instead.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    FlashArray array(k64KiB);
    std::string error;
    // The result is kept and checked only after the mode is restored, so the folder can be removed
    // again by the next run.
    const bool saved = array.save(file, error);
    ::chmod(folder.c_str(), 0755);
    EXPECT_FALSE(saved);
    EXPECT_NE(error.find("cannot make a new file"), std::string::npos) << error;
    EXPECT_EQ(fileBytes(file), old);
    EXPECT_TRUE(strays(folder, "flash.bin").empty());
}

TEST(FlashArrayFile, SavePastAFileSizeLimitKeepsTheOldFile) {
    const fs::path folder = folderFor("array-size-limit");
    const std::string file = (folder / "flash.bin").string();
    const std::vector<uint8_t> old = pattern(k256KiB, 3);
    writeFile(file, old);
    // The size limit and the ignored signal apply to a whole process, and a lowered hard limit
    // cannot be raised again without privilege, so the save runs in a child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The limit cuts the new file at 100 KiB; ignored, SIGXFSZ turns into a failed write.
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit in bytes: 102400 of the 262144 that the file needs, so writing fails
        // partway.
        const struct rlimit limit = {100 * 1024, 100 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(3);
        }
        FlashArray array(k256KiB);
        const uint8_t zero = 0;
        array.program(0, &zero, 1);
        std::string error;
        const bool saved = array.save(file, error);
        // The outcome travels in the exit code, since assertions recorded in the child never reach
        // the parent. _exit skips the exit handlers and the buffered output inherited from the
        // parent, which would otherwise appear twice.
        _exit(saved ? 1 : error.find("cannot write") == std::string::npos ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False if a signal ended the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: saved, 2: no write error, 3: no limit";
    // Checked in the parent, which has no size limit: all 256 KiB of the old contents must still
    // be there after the new file was cut off.
    EXPECT_EQ(fileBytes(file), old);
    EXPECT_TRUE(strays(folder, "flash.bin").empty());
}

#endif  // !_WIN32

}  // namespace
