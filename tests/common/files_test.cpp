// The user's files: what an input may be and how much of it is read, and that an output replaces
// its file only when whole, on real files in the test's own folder.
#include "files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_folder.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// A fresh folder of the test's own.
std::string Folder(const std::string &name) {
    const std::string folder = scratchPath(name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

void Put(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::optional<std::string> Content(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> Entries(const std::string &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Bytes that differ from piece to piece, so a piece read twice or skipped shows.
std::string Pattern(size_t n) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        text[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    }
    return text;
}

std::string Read(const std::vector<uint8_t> &data) {
    return std::string(data.begin(), data.end());
}

struct InputCase {
    const char *name;
    // Makes the input in `folder`; returns its path.
    std::function<std::string(const std::string &folder)> make;
    uint64_t maxBytes;
    // What is read, or the reason of the refusal.
    std::optional<std::string> content;
    std::string reason;
};

const std::string kSeveralPieces = Pattern((size_t{3} << 20) + 123);

std::function<std::string(const std::string &)> File(const char *name, std::string content) {
    return [name, content](const std::string &folder) {
        const std::string path = folder + "/" + name;
        Put(path, content);
        return path;
    };
}

TEST(ReadInputFile, TakesRegularFilesWithinTheLimitAndRefusesTheRest) {
    const std::vector<InputCase> cases = {
        {"several pieces, at the limit", File("big.bin", kSeveralPieces), kSeveralPieces.size(),
         kSeveralPieces, ""},
        {"small, binary", File("small.bin", std::string("ab\0\xff", 4)), 100,
         std::string("ab\0\xff", 4), ""},
        {"empty", File("empty.bin", ""), 0, std::string(), ""},
        {"one past the limit", File("eleven.bin", "0123456789a"), 10, std::nullopt,
         "its 11 bytes are more than the 10 there is room for"},
        {"missing", [](const std::string &folder) { return folder + "/missing.bin"; }, 100,
         std::nullopt, std::strerror(ENOENT)},
        {"folder",
         [](const std::string &folder) {
             fs::create_directory(folder + "/sub");
             return folder + "/sub";
         },
         100, std::nullopt, "it is a folder"},
#ifndef _WIN32
        {"link to a file",
         [](const std::string &folder) {
             Put(folder + "/named.bin", "named");
             fs::create_symlink("named.bin", folder + "/link.bin");
             return folder + "/link.bin";
         },
         100, std::string("named"), ""},
        // Opened for reading with no writer, a FIFO would wait for one.
        {"FIFO",
         [](const std::string &folder) {
             const std::string path = folder + "/fifo";
             EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
             return path;
         },
         100, std::nullopt, "it is a FIFO, not a regular file"},
        {"socket",
         [](const std::string &folder) {
             const std::string path = folder + "/socket";
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0)
                 << path << ": " << std::strerror(errno);
             close(s);
             return path;
         },
         100, std::nullopt, "it is a socket, not a regular file"},
        {"/dev/null", [](const std::string &) { return std::string("/dev/null"); }, 100,
         std::nullopt, "it is a device, not a regular file"},
        // Endless: read whole, it would fill the memory before any limit were looked at.
        {"/dev/zero", [](const std::string &) { return std::string("/dev/zero"); }, 100,
         std::nullopt, "it is a device, not a regular file"},
#endif
    };
#ifndef _WIN32
    // A read that blocks ends the test program rather than hanging the run.
    alarm(30);
#endif
    for (const InputCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make(Folder("input"));
        std::vector<uint8_t> data{1, 2, 3};
        std::string why;
        const bool read = ReadInputFile(path, c.maxBytes, &data, &why);
        if (c.content) {
            EXPECT_TRUE(read) << why;
            EXPECT_TRUE(Read(data) == *c.content) << "read " << data.size() << " bytes";
        } else {
            EXPECT_FALSE(read);
            EXPECT_EQ(why, "cannot read '" + path + "': " + c.reason);
            EXPECT_TRUE(data.empty());
        }
    }
#ifndef _WIN32
    alarm(0);
#endif
}

// The limit is the room on the chip: a file past it is refused from its size, before the first
// piece (a stop asked for there would make the refusal an interruption), however big it is.
TEST(ReadInputFile, RefusesAHugeFileWithoutReadingIt) {
    const std::string path = Folder("huge") + "/huge.bin";
    Put(path, "");
    const uint64_t size = uint64_t{8} << 30;
    fs::resize_file(path, size);
    std::vector<uint8_t> data;
    std::string why;
    EXPECT_FALSE(ReadInputFile(path, size - 1, &data, &why, [] { return true; }));
    EXPECT_EQ(why, "cannot read '" + path + "': its " + std::to_string(size) +
                       " bytes are more than the " + std::to_string(size - 1) +
                       " there is room for");
}

TEST(ReadInputFile, StopsBetweenPiecesWhenAsked) {
    const std::string path = Folder("stop") + "/big.bin";
    Put(path, kSeveralPieces);
    int asked = 0;
    std::vector<uint8_t> data;
    std::string why;
    EXPECT_FALSE(
        ReadInputFile(path, kSeveralPieces.size(), &data, &why, [&] { return ++asked == 2; }));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(why, "cannot read '" + path + "': interrupted");
    EXPECT_TRUE(data.empty());
}

TEST(OutputFile, ReplacesTheTargetOnlyWhenCommitted) {
    const std::string folder = Folder("commit");
    const std::string path = folder + "/out.bin";
    Put(path, "old contents");
    OutputFile out;
    std::string why;
    ASSERT_TRUE(out.Open(path, &why)) << why;
    ASSERT_TRUE(out.Write("new ", 4, &why)) << why;
    ASSERT_TRUE(out.Write(kSeveralPieces.data(), kSeveralPieces.size(), &why)) << why;
    EXPECT_TRUE(Content(path) == "old contents");
    ASSERT_TRUE(out.Commit(&why)) << why;
    EXPECT_TRUE(Content(path) == "new " + kSeveralPieces);
    EXPECT_EQ(Entries(folder), std::set<std::string>{"out.bin"});
}

TEST(OutputFile, UncommittedLeavesTheFolderAsItWas) {
    struct Case {
        const char *name;
        std::optional<std::string> old;
        bool explicitly;  // Abandon(), or only the destructor
    };
    for (const Case &c :
         {Case{"over a file, destroyed", "old", false}, Case{"over a file, abandoned", "old", true},
          Case{"a new file, destroyed", std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        const std::string folder = Folder("abandon");
        const std::string path = folder + "/out.bin";
        if (c.old) {
            Put(path, *c.old);
        }
        {
            OutputFile out;
            std::string why;
            ASSERT_TRUE(out.Open(path, &why)) << why;
            ASSERT_TRUE(out.Write("partial", 7, &why)) << why;
            if (c.explicitly) {
                out.Abandon();
                EXPECT_FALSE(out.Commit(&why));
            }
        }
        EXPECT_EQ(Content(path), c.old);
        EXPECT_EQ(Entries(folder),
                  c.old ? std::set<std::string>{"out.bin"} : std::set<std::string>{});
    }
}

struct Refusal {
    const char *name;
    // Makes what the case needs in `folder`; returns the path to open.
    std::function<std::string(const std::string &folder)> make;
    // The reason; "@" stands for the case's folder.
    std::string reason;
};

void ExpectRefused(const std::vector<Refusal> &cases) {
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = Folder("refused");
        const std::string path = c.make(folder);
        const std::set<std::string> before = Entries(folder);
        std::string reason = c.reason;
        if (const size_t at = reason.find('@'); at != std::string::npos) {
            reason.replace(at, 1, folder);
        }
        OutputFile out;
        std::string why;
        EXPECT_FALSE(out.Open(path, &why));
        EXPECT_EQ(why, "cannot write '" + path + "': " + reason);
        EXPECT_EQ(Entries(folder), before);
    }
}

// Refused at Open, before a whole chip is read for nothing, and nothing made.
TEST(OutputFile, RefusesWhatCannotBeReplaced) {
    ExpectRefused({
        {"folder missing", [](const std::string &f) { return f + "/none/dir/out.bin"; },
         std::string("folder '@/none/dir': ") + std::strerror(ENOENT)},
        {"folder is a file",
         [](const std::string &f) {
             Put(f + "/file", "x");
             return f + "/file/out.bin";
         },
         "'@/file' is not a folder"},
        {"target is a folder",
         [](const std::string &f) {
             fs::create_directory(f + "/sub");
             return f + "/sub";
         },
         "it is a folder"},
#ifndef _WIN32
        {"link to nothing",
         [](const std::string &f) {
             fs::create_symlink("missing.bin", f + "/link.bin");
             return f + "/link.bin";
         },
         "it is a link to nothing"},
        // Renamed over, the device would be gone for every other program.
        {"device", [](const std::string &) { return std::string("/dev/null"); },
         "it is a device, not a regular file"},
#endif
    });
}

#ifndef _WIN32
TEST(OutputFile, RefusesWhatTheUserMayNotWrite) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes past any mode";
    }
    ExpectRefused({
        {"folder not writable",
         [](const std::string &f) {
             fs::create_directory(f + "/locked");
             chmod((f + "/locked").c_str(), 0555);
             return f + "/locked/out.bin";
         },
         std::string("cannot make a file in '@/locked': ") + std::strerror(EACCES)},
        {"target read-only",
         [](const std::string &f) {
             Put(f + "/kept.bin", "kept");
             chmod((f + "/kept.bin").c_str(), 0444);
             return f + "/kept.bin";
         },
         std::strerror(EACCES)},
    });
}

TEST(OutputFile, KeepsTheModeOfTheFileItReplaces) {
    const mode_t umaskWas = umask(022);
    for (const mode_t old : {0600, 0640, 0755}) {
        SCOPED_TRACE(old);
        const std::string path = Folder("mode") + "/out.bin";
        Put(path, "old");
        chmod(path.c_str(), old);
        OutputFile out;
        std::string why;
        ASSERT_TRUE(out.Open(path, &why)) << why;
        ASSERT_TRUE(out.Commit(&why)) << why;
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, old);
    }
    // A new file: what the shell's redirection would make.
    const std::string path = Folder("mode") + "/new.bin";
    OutputFile out;
    std::string why;
    ASSERT_TRUE(out.Open(path, &why)) << why;
    ASSERT_TRUE(out.Commit(&why)) << why;
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    umask(umaskWas);
}

TEST(OutputFile, WritesThroughALink) {
    const std::string folder = Folder("link");
    Put(folder + "/named.bin", "old");
    fs::create_symlink("named.bin", folder + "/link.bin");
    OutputFile out;
    std::string why;
    ASSERT_TRUE(out.Open(folder + "/link.bin", &why)) << why;
    ASSERT_TRUE(out.Write("new", 3, &why)) << why;
    ASSERT_TRUE(out.Commit(&why)) << why;
    EXPECT_TRUE(fs::is_symlink(folder + "/link.bin"));
    EXPECT_EQ(Content(folder + "/named.bin"), "new");
    EXPECT_EQ(Entries(folder), (std::set<std::string>{"link.bin", "named.bin"}));
}

// A write the system refuses midway (here the file size limit, as a full disk would) fails and
// takes the temporary file with it; the file being replaced stays whole.
TEST(OutputFile, AFailedWriteLeavesTheOldFileWhole) {
    const std::string folder = Folder("limit");
    const std::string path = folder + "/out.bin";
    const std::string old = Pattern(100 << 10);
    Put(path, old);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The limit only in the child, and a refused write an error rather than a signal.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 << 10, 64 << 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        int result = 0;
        {
            OutputFile out;
            std::string why;
            const std::string data = Pattern(1 << 20);
            if (!out.Open(path, &why)) {
                result = 1;
            } else if (out.Write(data.data(), data.size(), &why)) {
                result = 2;
            } else if (why != "cannot write '" + path + "': " + std::strerror(EFBIG)) {
                result = 3;
            } else if (out.Commit(&why)) {
                result = 4;
            }
        }
        _exit(result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 1: not opened; 2: the write passed the limit; 3: another reason; 4: committed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(Content(path) == old);
    EXPECT_EQ(Entries(folder), std::set<std::string>{"out.bin"});
}
#endif

}  // namespace
