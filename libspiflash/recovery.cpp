#include "recovery.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace spiflash {
namespace {

const char kMagic[] = "spiflash recovery 1";

std::string Line(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char *format, ...) {
    char text[160];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return std::string(text) + "\n";
}

// The next '\n'-ended line from `at`, moving past it; false at the end of the file.
bool NextLine(const std::vector<uint8_t> &file, size_t *at, std::string *line) {
    for (size_t i = *at; i < file.size() && i < *at + 200; ++i) {
        if (file[i] == '\n') {
            line->assign(file.begin() + static_cast<std::ptrdiff_t>(*at),
                         file.begin() + static_cast<std::ptrdiff_t>(i));
            *at = i + 1;
            return true;
        }
    }
    return false;
}

// A line's words after `keyword`, read by `format`; the whole line must be used.
template <typename... T>
bool Parse(const std::string &line, const char *format, int count, T *...values) {
    int used = -1;
    std::string pattern = std::string(format) + "%n";
    const int got = std::sscanf(line.c_str(), pattern.c_str(), values..., &used);
    return got == count && used == static_cast<int>(line.size());
}

std::string SystemError(int error) {
    return std::strerror(error);
}

}  // namespace

uint32_t Crc32(const uint8_t *data, size_t length, uint32_t crc) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) {
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

std::vector<uint8_t> EncodeRecovery(const Recovery &r) {
    std::string head = std::string(kMagic) + "\n";
    head += Line("part %02x%02x%02x %" PRIu64, r.id[0], r.id[1], r.id[2], r.size);
    head += Line("write 0x%" PRIx64 " %" PRIu64 " %08" PRIx32, r.address, r.length, r.dataCrc);
    for (const KeptRange &range : r.ranges) {
        head += Line("range 0x%" PRIx64 " %" PRIu64, range.begin,
                     static_cast<uint64_t>(range.bytes.size()));
    }
    head += "bytes\n";
    std::vector<uint8_t> file(head.begin(), head.end());
    for (const KeptRange &range : r.ranges) {
        file.insert(file.end(), range.bytes.begin(), range.bytes.end());
    }
    const std::string check = Line("crc32 %08" PRIx32, Crc32(file.data(), file.size()));
    file.insert(file.end(), check.begin(), check.end());
    return file;
}

bool DecodeRecovery(const std::vector<uint8_t> &file, Recovery *r, std::string *why) {
    const auto refuse = [&](const char *what) {
        *why = what;
        return false;
    };
    *r = Recovery{};
    size_t at = 0;
    std::string line;
    if (!NextLine(file, &at, &line) || line != kMagic) {
        return refuse("it is not a recovery file of this program");
    }
    unsigned id = 0;
    if (!NextLine(file, &at, &line) || !Parse(line, "part %6x %" SCNu64, 2, &id, &r->size) ||
        line.size() < 12 || line[11] != ' ') {
        return refuse("its part line is damaged");
    }
    r->id[0] = static_cast<uint8_t>(id >> 16);
    r->id[1] = static_cast<uint8_t>(id >> 8);
    r->id[2] = static_cast<uint8_t>(id);
    if (!NextLine(file, &at, &line) || !Parse(line, "write 0x%" SCNx64 " %" SCNu64 " %8" SCNx32, 3,
                                              &r->address, &r->length, &r->dataCrc)) {
        return refuse("its write line is damaged");
    }
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t total = 0;
    for (;;) {
        if (!NextLine(file, &at, &line)) {
            return refuse("it ends before its bytes");
        }
        if (line == "bytes") {
            break;
        }
        uint64_t begin = 0;
        uint64_t length = 0;
        if (!Parse(line, "range 0x%" SCNx64 " %" SCNu64, 2, &begin, &length) || length == 0 ||
            length > file.size() || begin > r->size || length > r->size - begin ||
            (!ranges.empty() && begin < ranges.back().first + ranges.back().second)) {
            return refuse("a range line is damaged");
        }
        ranges.emplace_back(begin, length);
        total += length;
    }
    const std::string check = Line("crc32 %08" PRIx32, Crc32(file.data(), at + total));
    if (total > file.size() - at || file.size() - at - total != check.size() ||
        !std::equal(check.begin(), check.end(), file.end() - static_cast<long>(check.size()))) {
        return refuse("it is not whole (its length or its check line is wrong)");
    }
    for (const auto &[begin, length] : ranges) {
        const auto from = file.begin() + static_cast<std::ptrdiff_t>(at);
        r->ranges.push_back(KeptRange{
            begin, std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(length))});
        at += length;
    }
    return true;
}

bool SaveRecovery(const std::string &path, const Recovery &recovery, std::string *why) {
    const std::vector<uint8_t> bytes = EncodeRecovery(recovery);
    const std::string temporary = path + ".new";
    const auto fail = [&](const std::string &what, int error) {
        *why = what + ": " + SystemError(error);
        std::remove(temporary.c_str());
        return false;
    };
#ifdef _WIN32
    const int fd =
        _open(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
#endif
    if (fd < 0) {
        *why = SystemError(errno);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
#ifdef _WIN32
        const long wrote =
            _write(fd, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
#else
        const long wrote = static_cast<long>(write(fd, bytes.data() + done, bytes.size() - done));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
#endif
        if (wrote <= 0) {
            const int error = wrote < 0 ? errno : ENOSPC;
#ifdef _WIN32
            _close(fd);
#else
            close(fd);
#endif
            return fail("writing", error);
        }
        done += static_cast<size_t>(wrote);
    }
#ifdef _WIN32
    const bool flushed = _commit(fd) == 0;
    const int error = errno;
    if (_close(fd) != 0 || !flushed) {
        return fail("flushing", flushed ? errno : error);
    }
    if (!MoveFileExA(temporary.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail("renaming", EIO);
    }
#else
    const bool flushed = fsync(fd) == 0;
    const int error = errno;
    if (close(fd) != 0 || !flushed) {
        return fail("flushing", flushed ? errno : error);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        return fail("renaming", errno);
    }
    // The new name is on the disk only once its folder is.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        fsync(folderFd);
        close(folderFd);
    }
#endif
    return true;
}

int LoadRecovery(const std::string &path, Recovery *recovery, std::string *why) {
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        if (errno == ENOENT) {
            return 0;
        }
        *why = SystemError(errno);
        return -1;
    }
    std::vector<uint8_t> file;
    uint8_t piece[65536];
    size_t got = 0;
    while ((got = std::fread(piece, 1, sizeof piece, in)) > 0) {
        file.insert(file.end(), piece, piece + got);
    }
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) {
        *why = "it cannot be read";
        return -1;
    }
    return DecodeRecovery(file, recovery, why) ? 1 : -1;
}

void RemoveRecovery(const std::string &path) {
    std::remove(path.c_str());
}

}  // namespace spiflash
