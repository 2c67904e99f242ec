#include "files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using FileStatus = struct _stat64;
int StatPath(const char *path, FileStatus *status) {
    return _stat64(path, status);
}
int StatOpen(int fd, FileStatus *status) {
    return _fstat64(fd, status);
}
int CloseFile(int fd) {
    return _close(fd);
}
int RemoveFile(const char *path) {
    return _unlink(path);
}
bool IsRegular(const FileStatus &status) {
    return (status.st_mode & _S_IFMT) == _S_IFREG;
}
bool IsFolder(const FileStatus &status) {
    return (status.st_mode & _S_IFMT) == _S_IFDIR;
}
const char kSeparators[] = "/\\:";
#else
using FileStatus = struct stat;
int StatPath(const char *path, FileStatus *status) {
    return stat(path, status);
}
int StatOpen(int fd, FileStatus *status) {
    return fstat(fd, status);
}
int CloseFile(int fd) {
    return close(fd);
}
int RemoveFile(const char *path) {
    return unlink(path);
}
bool IsRegular(const FileStatus &status) {
    return S_ISREG(status.st_mode);
}
bool IsFolder(const FileStatus &status) {
    return S_ISDIR(status.st_mode);
}
const char kSeparators[] = "/";
#endif

// Big enough that the calls cost nothing beside the disk, small enough that Ctrl-C is heard
// at once.
constexpr size_t kPiece = size_t{1} << 20;

// What a file that is not a regular one is, for the refusal.
std::string Kind(const FileStatus &status) {
    if (IsFolder(status)) {
        return "it is a folder";
    }
#ifdef _WIN32
    if ((status.st_mode & _S_IFMT) == _S_IFIFO) {
        return "it is a pipe, not a regular file";
    }
    if ((status.st_mode & _S_IFMT) == _S_IFCHR) {
        return "it is a device, not a regular file";
    }
#else
    if (S_ISFIFO(status.st_mode)) {
        return "it is a FIFO, not a regular file";
    }
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
        return "it is a device, not a regular file";
    }
    if (S_ISSOCK(status.st_mode)) {
        return "it is a socket, not a regular file";
    }
#endif
    return "it is not a regular file";
}

std::string SystemError(int error) {
    return std::strerror(error);
}

// Closes on every way out.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            CloseFile(fd_);
        }
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Reads up to `n` bytes, as many as there are; -1 with errno on failure.
long ReadSome(int fd, uint8_t *data, size_t n) {
#ifdef _WIN32
    return _read(fd, data, static_cast<unsigned>(n));
#else
    for (;;) {
        const ssize_t got = read(fd, data, n);
        if (got >= 0 || errno != EINTR) {
            return static_cast<long>(got);
        }
    }
#endif
}

// A name nobody else is likely to pick, so the exclusive create rarely has to retry.
std::string UniqueSuffix() {
    static std::mt19937 random([] {
        std::random_device device;
        return device() ^
               static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    }());
#ifdef _WIN32
    const int process = _getpid();
#else
    const int process = static_cast<int>(getpid());
#endif
    return std::to_string(process) + "-" + std::to_string(random() % 1000000000);
}

}  // namespace

bool IsStandardStream(const std::string &path) {
    return path == "-";
}

bool ReadInputFile(const std::string &path, uint64_t maxBytes, std::vector<uint8_t> *out,
                   std::string *why, const std::function<bool()> &stop) {
    out->clear();
    const auto refuse = [&](const std::string &reason) {
        out->clear();
        out->shrink_to_fit();
        *why = "cannot read '" + path + "': " + reason;
        return false;
    };
    // Checked before opening: opening a device can do things (a tape rewinds, a terminal waits).
    FileStatus status{};
    if (StatPath(path.c_str(), &status) != 0) {
        return refuse(SystemError(errno));
    }
    if (!IsRegular(status)) {
        return refuse(Kind(status));
    }
#ifdef _WIN32
    const Descriptor file(_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
#else
    // Something else may have taken the name since: without blocking, a FIFO's open returns.
    const Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
#endif
    if (file.get() < 0) {
        return refuse(SystemError(errno));
    }
    if (StatOpen(file.get(), &status) != 0) {
        return refuse(SystemError(errno));
    }
    if (!IsRegular(status)) {
        return refuse(Kind(status));
    }
    const auto tooBig = [&](uint64_t size) {
        return refuse("its " + std::to_string(size) + " bytes are more than the " +
                      std::to_string(maxBytes) + " there is room for");
    };
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    if (size > maxBytes) {
        return tooBig(size);
    }
    if (size <= out->max_size()) {
        out->reserve(static_cast<size_t>(size));
    }
    // On to the end it has now, in case it grew; one byte past `maxBytes` is enough to know it
    // is too big. Through a piece of its own, so the last read, which finds the end, does not
    // grow `out` past the size.
    std::vector<uint8_t> piece(kPiece);
    uint64_t done = 0;
    for (;;) {
        if (stop && stop()) {
            return refuse("interrupted");
        }
        const size_t want =
            done >= maxBytes ? 1 : static_cast<size_t>(std::min<uint64_t>(kPiece, maxBytes - done));
        const long got = ReadSome(file.get(), piece.data(), want);
        if (got < 0) {
            return refuse(SystemError(errno));
        }
        if (got == 0) {
            break;
        }
        done += static_cast<uint64_t>(got);
        if (done > maxBytes) {
            return tooBig(done);
        }
        out->insert(out->end(), piece.begin(), piece.begin() + got);
    }
    return true;
}

std::string OutputFile::Reason(const std::string &what) const {
    return "cannot write '" + path_ + "': " + what;
}

bool OutputFile::Open(const std::string &path, std::string *why) {
    Abandon();
    path_ = path;
    target_ = path;
    const auto refuse = [&](const std::string &reason) {
        *why = Reason(reason);
        return false;
    };
#ifndef _WIN32
    // Writing through a link: the file it names is the one replaced, the link stays.
    struct stat entry {};
    if (lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
        const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                                   &std::free);
        if (!resolved) {
            return refuse(errno == ENOENT ? "it is a link to nothing" : SystemError(errno));
        }
        target_ = resolved.get();
    }
#endif
    FileStatus existing{};
    const bool exists = StatPath(target_.c_str(), &existing) == 0;
    // A missing folder, or a file where one should be, is said of the folder below.
    if (!exists && errno != ENOENT && errno != ENOTDIR) {
        return refuse(SystemError(errno));
    }
    if (exists && !IsRegular(existing)) {
        return refuse(Kind(existing));
    }
    // The folder is what the name is in: everything up to its last separator, which stays on
    // the folder's side so the temporary name is made by appending alone.
    const size_t cut = target_.find_last_of(kSeparators);
    const std::string prefix = cut == std::string::npos ? "" : target_.substr(0, cut + 1);
    const std::string name = target_.substr(prefix.size());
    // Named without its last separator (which some systems refuse to stat), unless that is all
    // there is of it: the root.
    folder_ = prefix;
    if (folder_.empty()) {
        folder_ = ".";
    } else if (folder_.back() == ':') {
        folder_ += ".";
    } else if (folder_.size() > 1 && folder_[folder_.size() - 2] != ':') {
        folder_.pop_back();
    }
    if (name.empty() || name == "." || name == "..") {
        return refuse("it is a folder");
    }
    FileStatus folder{};
    if (StatPath(folder_.c_str(), &folder) != 0) {
        return refuse("folder '" + folder_ + "': " + SystemError(errno));
    }
    if (!IsFolder(folder)) {
        return refuse("'" + folder_ + "' is not a folder");
    }
#ifndef _WIN32
    // The rename would replace a file that its mode protects from the user.
    if (exists && access(target_.c_str(), W_OK) != 0) {
        return refuse(SystemError(errno));
    }
#endif
    // Hidden, and named after the target so a file left by a killed program says whose it was;
    // the name is cut so that the temporary one still fits where the target's did.
    const std::string base = "." + name.substr(0, 64) + ".tmp-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = prefix + base + UniqueSuffix();
#ifdef _WIN32
        fd_ = _open(candidate.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
#else
        fd_ = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
#endif
        if (fd_ >= 0) {
            temporary_ = candidate;
            break;
        }
        if (errno != EEXIST) {
            return refuse("cannot make a file in '" + folder_ + "': " + SystemError(errno));
        }
    }
    if (fd_ < 0) {
        return refuse("cannot find a free temporary name in '" + folder_ + "'");
    }
#ifndef _WIN32
    if (exists && fchmod(fd_, existing.st_mode & 0777) != 0) {
        const int error = errno;
        Abandon();
        return refuse(SystemError(error));
    }
#endif
    return true;
}

bool OutputFile::Write(const void *data, size_t n, std::string *why) {
    if (fd_ < 0) {
        *why = Reason("it is not open");
        return false;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (n > 0) {
#ifdef _WIN32
        const unsigned piece = static_cast<unsigned>(std::min(n, kPiece));
        const long wrote = _write(fd_, bytes, piece);
#else
        const long wrote = static_cast<long>(write(fd_, bytes, n));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
#endif
        if (wrote <= 0) {
            // A write that takes nothing and names no error is the disk full.
            const int error = wrote < 0 ? errno : ENOSPC;
            Abandon();
            *why = Reason(SystemError(error));
            return false;
        }
        bytes += wrote;
        n -= static_cast<size_t>(wrote);
    }
    return true;
}

bool OutputFile::Commit(std::string *why) {
    if (fd_ < 0) {
        *why = Reason("it is not open");
        return false;
    }
    const auto fail = [&](int error) {
        Abandon();
        *why = Reason(SystemError(error));
        return false;
    };
#ifdef _WIN32
    if (_commit(fd_) != 0) {
        return fail(errno);
    }
#else
    if (fsync(fd_) != 0) {
        return fail(errno);
    }
#endif
    // A close can be where a network file system reports the write that failed.
    const int fd = fd_;
    fd_ = -1;
    if (CloseFile(fd) != 0) {
        const int error = errno;
        RemoveFile(temporary_.c_str());
        temporary_.clear();
        *why = Reason(SystemError(error));
        return false;
    }
#ifdef _WIN32
    if (!MoveFileExA(temporary_.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        RemoveFile(temporary_.c_str());
        temporary_.clear();
        char text[256] = "";
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, text, sizeof text, nullptr);
        std::string message(text);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                    message.back() == ' ' || message.back() == '.')) {
            message.pop_back();
        }
        *why = Reason(message.empty() ? "error " + std::to_string(error) : message);
        return false;
    }
    temporary_.clear();
#else
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        RemoveFile(temporary_.c_str());
        temporary_.clear();
        *why = Reason(SystemError(error));
        return false;
    }
    temporary_.clear();
    // The rename is an entry in the folder: not on the disk until the folder is.
    const Descriptor folder(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Some file systems cannot flush a folder (EINVAL); the file is in place all the same.
    if (folder.get() < 0 || (fsync(folder.get()) != 0 && errno != EINVAL)) {
        *why = Reason("folder '" + folder_ + "': " + SystemError(errno));
        return false;
    }
#endif
    return true;
}

void OutputFile::Abandon() {
    if (fd_ >= 0) {
        CloseFile(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        RemoveFile(temporary_.c_str());
        temporary_.clear();
    }
}
