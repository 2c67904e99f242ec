/*
 * Keeps the simulated flash contents as a table of 64 KiB chunks, where a null entry reads as
 * erased, and moves them to and from a file. Programming creates chunks on demand; erasing drops
 * the ones that end up blank. Loading builds a separate table and swaps it in as its last step.
 * Saving resolves links, fills a temporary file beside the target, flushes it and renames it over
 * the target, in that order, so that each early return leaves the clean-up to the temporary file's
 * destructor.
 */
#include "devices/flash_array.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "base/printable.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
// Without min and max macros, which would take std::min's place.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Odd, so multiplying by it modulo 2^64 maps different addresses to different products.
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// One shared chunk of 0xFF, built on the first call. It serves as the comparison pattern for blank
// checks and as the data written out for null table entries.
const std::array<uint8_t, FlashArray::kChunkSize> &blankBytes() {
    static const std::array<uint8_t, FlashArray::kChunkSize> bytes = [] {
        std::array<uint8_t, FlashArray::kChunkSize> b;
        b.fill(0xFF);
        return b;
    }();
    return bytes;
}

// A well-mixed 64-bit value per (seed, address), so that which bytes an interrupted erase
// reached repeats from run to run and shows no stripes.
uint64_t mix(uint64_t seed, uint32_t address) {
    uint64_t z = seed ^ (static_cast<uint64_t>(address) * kGolden);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// For errno values, hence the generic category; Windows API codes need the system category, as in
// replaceFile.
std::string reason(int code) {
    return std::error_code(code, std::generic_category()).message();
}

#if defined(_WIN32)
int processId() {
    return _getpid();
}
#else
int processId() {
    return static_cast<int>(getpid());
}
#endif

// The file a chain of symlinks ends at (itself when it is none, or when it does not exist): the
// file the user means, replaced in its own folder so the link keeps pointing at it.
fs::path throughLinks(fs::path path, std::error_code &error) {
    // The bound ends a loop of links that point at each other, which would otherwise never reach a
    // plain file.
    for (int hop = 0; hop < 40; ++hop) {
        const fs::file_status status = fs::symlink_status(path, error);
        // A dangling link ends here too: its missing target is a valid place for a new file, so
        // the error is dropped.
        if (status.type() == fs::file_type::not_found) {
            error.clear();
            return path;
        }
        if (error || !fs::is_symlink(status)) {
            return path;
        }
        const fs::path target = fs::read_symlink(path, error);
        if (error) {
            return path;
        }
        // A relative target counts from the link's own folder, not the working directory: /a/link
        // naming b.bin gives /a/b.bin.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return path;
}

// The new file beside the target: removed when it goes unless it was renamed into place.
class TempFile {
  public:
    TempFile() = default;
    // A copy would close the same descriptor and remove the same path a second time.
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    // Closes before removing, because Windows does not delete a file that is still open this way.
    // After flushAndClose the close does nothing, and after renamed the removal is skipped.
    ~TempFile() {
        close();
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }

    // Made exclusively under a name of this process and a random part: never an existing file,
    // never one another writer also holds. Returns 0 or the error number.
    int create(const fs::path &target) {
        std::random_device device;
        std::mt19937_64 random(
            (static_cast<uint64_t>(device()) << 32) ^ counter_++ ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        const fs::path folder = target.parent_path();
        // Starts as EEXIST to enter the loop. Only a name collision tries another name; another
        // error ends the loop at once, and 100 collisions return EEXIST.
        int error = EEXIST;
        for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
            const fs::path candidate =
                folder / (target.filename().string() + "." + std::to_string(processId()) + "." +
                          std::to_string(random() % 1000000000) + ".tmp");
#if defined(_WIN32)
            fd_ = _wopen(candidate.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                         _S_IREAD | _S_IWRITE);
#else
            fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
#endif
            error = fd_ < 0 ? errno : 0;
            if (fd_ >= 0) {
                // Set only once the exclusive open succeeded, so the destructor cannot remove a
                // file that belongs to someone else.
                path_ = candidate;
            }
        }
        return error;
    }

    // Returns 0 or an error number. The system may accept fewer bytes than asked, so the loop
    // advances by what was taken until nothing is left.
    int write(const uint8_t *data, size_t n) {
        while (n > 0) {
            const size_t part = std::min<size_t>(n, 1u << 20);
#if defined(_WIN32)
            const int done = _write(fd_, data, static_cast<unsigned>(part));
#else
            const ssize_t done = ::write(fd_, data, part);
#endif
            if (done < 0 && errno == EINTR) {
                continue;
            }
            // A result of zero makes no progress and sets no errno; reporting EIO keeps the loop
            // from spinning forever.
            if (done <= 0) {
                return done < 0 ? errno : EIO;
            }
            data += done;
            n -= static_cast<size_t>(done);
        }
        return 0;
    }

    // To the disk before the rename, so a crash right after it cannot leave an empty file.
    int flushAndClose() {
#if defined(_WIN32)
        int error = _commit(fd_) == 0 ? 0 : errno;
#else
        int error = ::fsync(fd_) == 0 ? 0 : errno;
#endif
        // Closes even when the flush failed. The flush error was stored first because closing can
        // overwrite errno, and it takes precedence over a close error.
        const int closed = close();
        return error ? error : closed;
    }

#if !defined(_WIN32)
    // Needs the descriptor open, so it must run before flushAndClose. A missing target is no
    // error: the new file then keeps the mode it was created with.
    int copyModeOf(const fs::path &file) {
        struct stat status;
        if (::stat(file.c_str(), &status) != 0) {
            return errno == ENOENT ? 0 : errno;
        }
        return ::fchmod(fd_, status.st_mode & 07777) == 0 ? 0 : errno;
    }
#endif

    const fs::path &path() const {
        return path_;
    }
    // To be called only after a successful rename; until then the destructor still has to remove
    // the file.
    void renamed() {
        path_.clear();
    }

  private:
    int close() {
        if (fd_ < 0) {
            return 0;
        }
#if defined(_WIN32)
        const int result = _close(fd_);
#else
        const int result = ::close(fd_);
#endif
        // Cleared even if closing failed: the number may be reused by another open, which a second
        // close would then hit.
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

    static std::atomic<uint64_t> counter_;
    int fd_ = -1;
    fs::path path_;
};

std::atomic<uint64_t> TempFile::counter_{0};

// Returns an empty text or what failed.
std::string replaceFile(const fs::path &from, const fs::path &to) {
#if defined(_WIN32)
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return "";
    }
    return std::system_category().message(static_cast<int>(GetLastError()));
#else
    if (::rename(from.c_str(), to.c_str()) == 0) {
        return "";
    }
    return reason(errno);
#endif
}

// The rename itself to disk. Best effort: the new file is in place whatever this reports, and
// some file systems refuse to sync a folder.
void syncFolder(const fs::path &folder) {
#if !defined(_WIN32)
    // A bare file name has an empty parent path, which stands for the current directory.
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    (void)folder;
#endif
}

}  // namespace

// Both tests are needed: programming 0xFF leaves the bytes unchanged but marks their units, and
// dropping such a chunk would lose the marks.
bool FlashArray::Chunk::blank() const {
    return std::all_of(programmed.begin(), programmed.end(), [](uint64_t w) { return w == 0; }) &&
           std::memcmp(bytes.data(), blankBytes().data(), kChunkSize) == 0;
}

FlashArray::FlashArray(uint64_t size) {
    // A power of two shares no bit with itself minus one: 0x30000 & 0x2FFFF is 0x20000, so 192 KiB
    // is refused. The test runs on the 64-bit value, before narrowing could turn 4 GiB into 0.
    if (size < kMinSize || size > kMaxSize || (size & (size - 1)) != 0) {
        throw std::invalid_argument("flash size " + std::to_string(size) +
                                    " is not a power of two from 64 KiB to 256 MiB");
    }
    size_ = static_cast<uint32_t>(size);
    chunks_.resize(size_ / kChunkSize);
}

std::unique_ptr<FlashArray::Chunk> FlashArray::blankChunk() {
    std::unique_ptr<Chunk> chunk(new Chunk);  // filled below, not zeroed first
    chunk->bytes.fill(kErased);
    chunk->programmed.fill(0);
    return chunk;
}

// Allocates on first use, so it is for writers only; read looks at the table directly and leaves
// null entries null.
FlashArray::Chunk &FlashArray::chunkFor(uint32_t address) {
    std::unique_ptr<Chunk> &chunk = chunks_[address >> kChunkShift];
    if (!chunk) {
        chunk = blankChunk();
    }
    return *chunk;
}

void FlashArray::freeIfBlank(uint32_t chunkIndex) {
    std::unique_ptr<Chunk> &chunk = chunks_[chunkIndex];
    if (chunk && chunk->blank()) {
        chunk.reset();
    }
}

void FlashArray::read(uint32_t address, uint8_t *out, size_t n) const {
    assert(static_cast<uint64_t>(address) + n <= size_);
    while (n > 0) {
        // Each pass stops at a chunk boundary. Reading 32 bytes at 0x1FFF0 takes 16 from chunk 1
        // and then 16 from chunk 2.
        const uint32_t offset = address & (kChunkSize - 1);
        const size_t part = std::min<size_t>(n, kChunkSize - offset);
        if (const Chunk *chunk = chunks_[address >> kChunkShift].get()) {
            std::memcpy(out, chunk->bytes.data() + offset, part);
        } else {
            std::memset(out, kErased, part);
        }
        address += static_cast<uint32_t>(part);
        out += part;
        n -= part;
    }
}

bool FlashArray::program(uint32_t address, const uint8_t *data, size_t n) {
    assert(static_cast<uint64_t>(address) + n <= size_);
    bool again = false;
    while (n > 0) {
        Chunk &chunk = chunkFor(address);
        const uint32_t offset = address & (kChunkSize - 1);
        const size_t part = std::min<size_t>(n, kChunkSize - offset);
        for (size_t i = 0; i < part; ++i) {
            chunk.bytes[offset + i] &= data[i];
        }
        // The last unit touched, inclusive: 10 bytes at offset 10 end at offset 19, so units 0 and
        // 1 are both marked.
        const uint32_t last = static_cast<uint32_t>((offset + part - 1) / kUnitSize);
        for (uint32_t unit = offset / kUnitSize; unit <= last; ++unit) {
            uint64_t &word = chunk.programmed[unit / 64];
            const uint64_t bit = uint64_t{1} << (unit % 64);
            // Must look at the bit before the next line sets it. Units are visited once per call,
            // so a single program does not count as its own repeat.
            again = again || (word & bit) != 0;
            word |= bit;
        }
        address += static_cast<uint32_t>(part);
        data += part;
        n -= part;
    }
    return again;
}

void FlashArray::erase(uint32_t begin, uint32_t length) {
    assert(static_cast<uint64_t>(begin) + length <= size_);
    assert(begin % kUnitSize == 0 && length % kUnitSize == 0);
    while (length > 0) {
        const uint32_t index = begin >> kChunkShift;
        const uint32_t offset = begin & (kChunkSize - 1);
        const uint32_t part = std::min(length, kChunkSize - offset);
        // A null entry is erased already and has no marks to clear.
        if (Chunk *chunk = chunks_[index].get()) {
            if (part == kChunkSize) {
                // The whole chunk is covered, so releasing it resets bytes and marks together
                // without touching them.
                chunks_[index].reset();
            } else {
                std::memset(chunk->bytes.data() + offset, kErased, part);
                // The exclusive end is exact only because begin and length are multiples of the
                // unit size; a partly covered unit would lose or keep its mark wrongly.
                for (uint32_t unit = offset / kUnitSize; unit < (offset + part) / kUnitSize;
                     ++unit) {
                    chunk->programmed[unit / 64] &= ~(uint64_t{1} << (unit % 64));
                }
                freeIfBlank(index);
            }
        }
        begin += part;
        length -= part;
    }
}

void FlashArray::eraseSome(uint32_t begin, uint32_t length, double fraction, uint64_t seed) {
    assert(static_cast<uint64_t>(begin) + length <= size_);
    if (fraction >= 1) {
        erase(begin, length);
        return;
    }
    // Written as a negation so that NaN also changes nothing. With 1 and above handled earlier,
    // the product below stays under 2^64 and fits; a fraction of 0.5 gives 2^63.
    if (!(fraction > 0)) {
        return;
    }
    // A byte is reached when its hash falls below this share of all 64-bit values.
    const uint64_t below = static_cast<uint64_t>(fraction * 18446744073709551616.0);
    const uint64_t end = static_cast<uint64_t>(begin) + length;
    for (uint64_t address = begin; address < end; ++address) {
        Chunk *chunk = chunks_[address >> kChunkShift].get();
        if (!chunk) {
            // Moves to the chunk's last address, and the loop's increment then steps into the
            // next: 0x10005 becomes 0x1FFFF, then 0x20000.
            address |= kChunkSize - 1;  // erased already; on to the next chunk
            continue;
        }
        if (mix(seed, static_cast<uint32_t>(address)) < below) {
            chunk->bytes[address & (kChunkSize - 1)] = kErased;
        }
    }
    for (uint64_t index = begin >> kChunkShift; index < (end + kChunkSize - 1) >> kChunkShift;
         ++index) {
        freeIfBlank(static_cast<uint32_t>(index));
    }
}

size_t FlashArray::residentBytes() const {
    const size_t used = static_cast<size_t>(std::count_if(
        chunks_.begin(), chunks_.end(), [](const std::unique_ptr<Chunk> &c) { return !!c; }));
    // Counts the table's capacity rather than its size, since that is what is allocated; allocator
    // overhead is not included.
    return chunks_.capacity() * sizeof(chunks_[0]) + used * sizeof(Chunk);
}

void FlashArray::load(const std::string &path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    if (!in) {
        throw std::runtime_error("flash file " + printablePath(path) + " cannot be read");
    }
    // Into a table of its own: a file that fails leaves the contents as they were.
    Table table(chunks_.size());
    std::unique_ptr<Chunk> spare;
    bool full = true;
    for (size_t index = 0; index < table.size() && full; ++index) {
        // The buffer is reused after a blank chunk and replaced only once the table has taken it,
        // so a mostly erased file needs few allocations.
        if (!spare) {
            spare.reset(new Chunk);
        }
        in.read(reinterpret_cast<char *>(spare->bytes.data()), kChunkSize);
        if (in.bad()) {
            throw std::runtime_error("flash file " + printablePath(path) + " cannot be read");
        }
        const size_t got = static_cast<size_t>(in.gcount());
        // A short read means the file has ended and stops the loop. A file of 100000 bytes fills
        // chunk 0, puts 34464 bytes in chunk 1 and leaves later entries null.
        full = got == kChunkSize;
        // The buffer is uninitialized or holds the previous chunk's data, so the part the file did
        // not supply must be filled.
        std::fill(spare->bytes.begin() + static_cast<std::ptrdiff_t>(got), spare->bytes.end(),
                  kErased);
        spare->programmed.fill(0);
        for (uint32_t unit = 0; unit < kUnitsPerChunk; ++unit) {
            const uint8_t *bytes = spare->bytes.data() + unit * kUnitSize;
            if (std::memcmp(bytes, blankBytes().data(), kUnitSize) != 0) {
                spare->programmed[unit / 64] |= uint64_t{1} << (unit % 64);
            }
        }
        if (!spare->blank()) {
            table[index] = std::move(spare);
        }
    }
    // Only a file that filled every chunk can have more to give; peeking tells an exact fit from
    // one that is too long.
    if (full && in.peek() != std::ifstream::traits_type::eof()) {
        throw std::invalid_argument("flash file " + printablePath(path) +
                                    " is longer than the flash");
    }
    chunks_ = std::move(table);
}

bool FlashArray::save(const std::string &path, std::string &error) const {
    const std::string name = "flash file " + printablePath(path);
    std::error_code code;
    const fs::path target = throughLinks(fs::path(path), code);
    if (code) {
        error = name + ": cannot follow its link: " + code.message();
        return false;
    }
    const fs::file_status status = fs::status(target, code);
    // A missing target passes this test and the next, so a first save can create it.
    if (fs::is_directory(status)) {
        error = name + " is a folder";
        return false;
    }
    // Renaming over a device or pipe would replace that node with a plain file instead of writing
    // to it.
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        error = name + " is not a regular file";
        return false;
    }
    TempFile temp;
    if (const int failed = temp.create(target)) {
        error = name + ": cannot make a new file in its folder: " + reason(failed);
        return false;
    }
#if !defined(_WIN32)
    if (const int failed = temp.copyModeOf(target)) {
        error = name + ": cannot give the new file the old one's permissions: " + reason(failed);
        return false;
    }
#endif
    for (const std::unique_ptr<Chunk> &chunk : chunks_) {
        // Null entries are written as 0xFF, so the file has the array's full size however sparse
        // the table is.
        const uint8_t *bytes = chunk ? chunk->bytes.data() : blankBytes().data();
        if (const int failed = temp.write(bytes, kChunkSize)) {
            error = name + ": cannot write the new contents: " + reason(failed);
            return false;
        }
    }
    if (const int failed = temp.flushAndClose()) {
        error = name + ": cannot write the new contents to disk: " + reason(failed);
        return false;
    }
    const std::string failed = replaceFile(temp.path(), target);
    if (!failed.empty()) {
        error = name + ": cannot put the new file in its place: " + failed;
        return false;
    }
    temp.renamed();
    syncFolder(target.parent_path());
    return true;
}
