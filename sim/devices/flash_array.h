// The memory array of a simulated serial NOR flash: its bytes, which 16-byte units were
// programmed since their last erase, and its file.
//
// Held sparse: the array is cut into chunks of 64 KiB, and only a chunk holding a byte other than
// 0xFF (or a unit programmed since its erase) has memory. A 256 MiB part nobody wrote costs its
// table of chunk pointers, 32 KiB. An erase that leaves a chunk blank frees it.
//
// Addresses and lengths are the caller's to keep inside the array: the device masks every
// address with the size, so a read or program never passes the end (asserted in debug builds).
#ifndef USBBRIDGE_SIM_DEVICES_FLASH_ARRAY_H
#define USBBRIDGE_SIM_DEVICES_FLASH_ARRAY_H

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FlashArray {
  public:
    static constexpr uint32_t kMinSize = 64 * 1024;
    static constexpr uint32_t kMaxSize = 256 * 1024 * 1024;
    static constexpr uint32_t kChunkSize = 64 * 1024;
    // Parts with on-die ECC compute a code over each aligned 16 bytes as they are programmed.
    static constexpr uint32_t kUnitSize = 16;

    // `size`: a power of two from kMinSize to kMaxSize, else std::invalid_argument. All erased.
    explicit FlashArray(uint64_t size);

    uint32_t size() const { return size_; }

    // The byte at `address`; the path of a long read, one call per byte, so a table look-up.
    uint8_t at(uint32_t address) const {
        assert(address < size_);
        const Chunk *chunk = chunks_[address >> kChunkShift].get();
        return chunk ? chunk->bytes[address & (kChunkSize - 1)] : kErased;
    }

    void read(uint32_t address, uint8_t *out, size_t n) const;

    // Whether the unit holding `address` was programmed since its last erase.
    bool programmedSinceErase(uint32_t address) const {
        assert(address < size_);
        const Chunk *chunk = chunks_[address >> kChunkShift].get();
        const uint32_t unit = (address & (kChunkSize - 1)) / kUnitSize;
        return chunk && (chunk->programmed[unit / 64] >> (unit % 64) & 1u);
    }

    // Programming only clears bits: each byte becomes the AND of what it held and `data`. Every
    // unit the program covers by at least one byte counts as programmed, whatever the bytes
    // (the device passes all the page program supplies, 0xFF bytes too, as the part's ECC logic
    // sees them). Returns whether any of those units had already been programmed since its
    // erase: a part with on-die ECC refuses, or corrupts, such a second program.
    //
    // A program cut short by a reset is this call with the first bytes only: the part shifts a
    // page in before it programs, but which cells were done when it stopped is unknown; a prefix
    // is the simple, deterministic guess.
    bool program(uint32_t address, const uint8_t *data, size_t n);

    // Bytes to 0xFF, their units no longer programmed. `begin` and `length` are multiples of
    // kUnitSize (erases work on sectors).
    void erase(uint32_t begin, uint32_t length);

    // An erase cut short by a reset. Real parts leave such a sector indeterminate; the guess
    // here: each byte is either erased (with likelihood `fraction`) or left as it was, picked by
    // a hash of `seed` and its address, so a run repeats. The units keep their programmed marks:
    // their codes are stale until an erase completes. `fraction` >= 1 is a whole erase.
    void eraseSome(uint32_t begin, uint32_t length, double fraction, uint64_t seed);

    // Memory held for the contents: the chunk table and the chunks in use.
    size_t residentBytes() const;

    // The file's bytes from address 0, the rest erased. Units holding a byte other than 0xFF
    // count as programmed (the file is what was programmed before). Throws
    // std::invalid_argument for a file longer than the array, std::runtime_error for one that
    // cannot be read; either way the contents are as they were.
    void load(const std::string &path);

    // Writes all `size()` bytes to `path` so that the file there is always whole, old or new:
    // into a new file beside it, flushed to disk, then renamed over it (and, on POSIX, the
    // folder synced, best effort: the rename is done by then). An existing file's permission
    // bits carry over (not its owner); a new file is made 0644 less the umask. A symlink is
    // written through: the file it names is replaced, the link stays. On failure the old file
    // is untouched, nothing is left behind, `error` says what failed in one line, and the
    // result is false. Exceeding a file-size limit fails the same way where SIGXFSZ is ignored
    // (left at its default, the signal ends the process before a write can report it).
    bool save(const std::string &path, std::string &error) const;

  private:
    static constexpr unsigned kChunkShift = 16;
    static_assert((1u << kChunkShift) == kChunkSize, "chunk size and shift agree");
    static constexpr uint32_t kUnitsPerChunk = kChunkSize / kUnitSize;
    static constexpr uint8_t kErased = 0xFF;

    struct Chunk {
        std::array<uint8_t, kChunkSize> bytes;
        std::array<uint64_t, kUnitsPerChunk / 64> programmed;  // a bit per unit
        bool blank() const;
    };
    using Table = std::vector<std::unique_ptr<Chunk>>;

    static std::unique_ptr<Chunk> blankChunk();
    Chunk &chunkFor(uint32_t address);
    void freeIfBlank(uint32_t chunkIndex);

    uint32_t size_;
    Table chunks_;
};

#endif  // USBBRIDGE_SIM_DEVICES_FLASH_ARRAY_H
