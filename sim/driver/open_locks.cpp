#include "driver/open_locks.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/printable.h"

namespace {

// The folder's name in a message of one line.
std::string shown(const std::string &folder) {
    return printablePath(folder);
}

// A short, stable name for a machine: 64 bits of FNV-1a, as hexadecimal.
std::string tagOf(const std::string &machine) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : machine) {
        h = (h ^ c) * 0x100000001b3ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Where the lock files go: the folder named, else the user runtime folder, else the temporary one.
std::string chosenFolder() {
    const char *named = std::getenv("USBBRIDGE_SIM_LOCKS");
    if (named && *named) {
        return named;
    }
#ifdef _WIN32
    // %TEMP% is the user's own.
    std::error_code error;
    return (std::filesystem::temp_directory_path(error) / "usbbridge-sim").string();
#else
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        return (std::filesystem::path(runtime) / "usbbridge-sim").string();
    }
    std::error_code error;
    std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) {
        temp = "/tmp";
    }
    return (temp / ("usbbridge-sim-" + std::to_string(geteuid()))).string();
#endif
}

}  // namespace

#ifdef _WIN32

OpenLock::~OpenLock() {
    if (handle_) {
        CloseHandle(static_cast<HANDLE>(handle_));
    }
}

OpenLock::OpenLock(OpenLock &&other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
}

OpenLock &OpenLock::operator=(OpenLock &&other) noexcept {
    if (this != &other) {
        if (handle_) {
            CloseHandle(static_cast<HANDLE>(handle_));
        }
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

std::unique_ptr<OpenLocks> OpenLocks::fromEnvironment(const std::string &machine) {
    const std::string folder = chosenFolder();
    std::error_code error;
    std::filesystem::create_directory(folder, error);
    if (error || !std::filesystem::is_directory(folder, error)) {
        std::fprintf(stderr,
                     "usbbridge simulator: lock folder %s: cannot be made; a device open in "
                     "another process is not refused\n",
                     shown(folder).c_str());
        std::fflush(stderr);
        return nullptr;
    }
    return std::unique_ptr<OpenLocks>(new OpenLocks(folder, machine));
}

OpenLocks::OpenLocks(std::string folder, std::string machine)
    : folder_(std::move(folder)), machineTag_(tagOf(machine)) {}

OpenLocks::~OpenLocks() = default;

namespace {

// The file opened, or null when it does not exist and `create` is false.
HANDLE openLockFile(const std::string &path, bool create) {
    const std::wstring wide = std::filesystem::path(path).wstring();
    return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool tryLock(HANDLE h) {
    OVERLAPPED where{};
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where);
}

}  // namespace

bool OpenLocks::take(const std::string &serial, OpenLock &lock) const {
    const std::string path = folder_ + "\\" + fileName(serial);
    HANDLE h = openLockFile(path, true);
    if (h == INVALID_HANDLE_VALUE) {
        throw OpenLockError("lock file " + shown(path) + ": cannot be made");
    }
    if (!tryLock(h)) {
        const DWORD why = GetLastError();
        CloseHandle(h);
        if (why == ERROR_LOCK_VIOLATION) {
            return false;
        }
        throw OpenLockError("lock file " + shown(path) + ": cannot be locked");
    }
    lock = OpenLock();
    lock.handle_ = h;
    return true;
}

bool OpenLocks::heldElsewhere(const std::string &serial) const {
    HANDLE h = openLockFile(folder_ + "\\" + fileName(serial), false);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Windows cannot ask about a lock without taking it: it is taken and given back at once.
    const bool free = tryLock(h);
    if (free) {
        OVERLAPPED where{};
        UnlockFileEx(h, 0, 1, 0, &where);
    }
    CloseHandle(h);
    return !free;
}

#else

namespace {

// A write lock over the whole file, owned by the open file (not the process): two opens of one
// file conflict even in one process, and no close of another descriptor drops it.
struct flock wholeFile() {
    struct flock range;
    std::memset(&range, 0, sizeof range);
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    return range;
}

// Why the folder is not fit to hold the locks, or empty when it is: it must be a folder of this
// user's that nobody else may write to, or another user could plant or remove the files.
std::string unfit(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return "not a folder";
    }
    if (st.st_uid != geteuid()) {
        return "owned by another user";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "others may write to it";
    }
    return "";
}

// Why the folder cannot be opened; a link is refused, not followed.
std::string unopened(const std::string &folder) {
    const int error = errno;
    struct stat st;
    if ((error == ELOOP || error == ENOTDIR) && lstat(folder.c_str(), &st) == 0) {
        return S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder";
    }
    return std::strerror(error);
}

}  // namespace

OpenLock::~OpenLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

OpenLock::OpenLock(OpenLock &&other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

OpenLock &OpenLock::operator=(OpenLock &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::unique_ptr<OpenLocks> OpenLocks::fromEnvironment(const std::string &machine) {
    const std::string folder = chosenFolder();
    // Made private; an existing one is taken only after the checks below, on the folder opened
    // (never a link followed), so nothing can be swapped in between check and use.
    std::string why;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = std::strerror(errno);
    }
    std::unique_ptr<OpenLocks> locks(new OpenLocks(folder, machine));
    if (why.empty()) {
        locks->folderFd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        why = locks->folderFd_ < 0 ? unopened(folder) : unfit(locks->folderFd_);
    }
    if (!why.empty()) {
        std::fprintf(stderr,
                     "usbbridge simulator: lock folder %s: %s; a device open in another process "
                     "is not refused\n",
                     shown(folder).c_str(), why.c_str());
        std::fflush(stderr);
        return nullptr;
    }
    return locks;
}

OpenLocks::OpenLocks(std::string folder, std::string machine)
    : folder_(std::move(folder)), machineTag_(tagOf(machine)) {}

OpenLocks::~OpenLocks() {
    if (folderFd_ >= 0) {
        ::close(folderFd_);
    }
}

bool OpenLocks::take(const std::string &serial, OpenLock &lock) const {
    const std::string name = fileName(serial);
    OpenLock held;
    held.fd_ = openat(folderFd_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (held.fd_ < 0) {
        throw OpenLockError("lock file " + shown(folder_ + "/" + name) +
                            ": cannot be made: " + std::strerror(errno));
    }
    struct flock range = wholeFile();
    if (fcntl(held.fd_, F_OFD_SETLK, &range) != 0) {
        if (errno == EAGAIN || errno == EACCES) {
            return false;
        }
        throw OpenLockError("lock file " + shown(folder_ + "/" + name) +
                            ": cannot be locked: " + std::strerror(errno));
    }
    lock = std::move(held);
    return true;
}

bool OpenLocks::heldElsewhere(const std::string &serial) const {
    OpenLock file;
    file.fd_ = openat(folderFd_, fileName(serial).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file.fd_ < 0) {
        return false;  // never opened on this machine
    }
    // Asked without taking the lock, so a list never makes another process's open fail.
    struct flock range = wholeFile();
    return fcntl(file.fd_, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

#endif

std::string OpenLocks::fileName(const std::string &serial) const {
    // Serial numbers are printable ASCII; what a file name cannot hold is written in hex.
    std::string name = machineTag_ + "-";
    for (unsigned char c : serial) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            c == '-' || c == '_') {
            name += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            name += hex;
        }
    }
    return name + ".lock";
}
