// The recovery file of a write: the bytes outside the data that the write's erases take, kept on
// the disk from before the first erase until the write has verified, so that no failure, signal
// or power cut loses them. The format (text lines, then the bytes, then a check line):
//
//   spiflash recovery 1
//   part <id, six hex digits> <size in bytes>
//   write <address, 0x hex> <length> <CRC-32 of the data, eight hex digits>
//   range <begin, 0x hex> <length>          one line a range, ascending, none overlapping
//   bytes
//   <the ranges' bytes, in the order of their lines>
//   crc32 <eight hex digits>                 of every byte of the file before this line
//
// Lines end with a single '\n'. The CRC is the common one (reflected 0xEDB88320, as zlib's).
#ifndef SPIFLASH_RECOVERY_H
#define SPIFLASH_RECOVERY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace spiflash {

struct KeptRange {
    uint64_t begin = 0;
    std::vector<uint8_t> bytes;
    uint64_t end() const { return begin + bytes.size(); }
};

struct Recovery {
    uint8_t id[3] = {0, 0, 0};  // the part's identification
    uint64_t size = 0;          // and its size
    uint64_t address = 0;       // the write the bytes were kept for
    uint64_t length = 0;
    uint32_t dataCrc = 0;
    std::vector<KeptRange> ranges;
};

uint32_t Crc32(const uint8_t *data, size_t length, uint32_t crc = 0);

// The file's bytes, and their reading back: false with `why` for anything but a whole file.
std::vector<uint8_t> EncodeRecovery(const Recovery &recovery);
bool DecodeRecovery(const std::vector<uint8_t> &file, Recovery *recovery, std::string *why);

// Writes `path` whole or not at all: a file beside it, flushed to the disk, renamed over it, the
// folder flushed (POSIX). `why`: the reason it could not.
bool SaveRecovery(const std::string &path, const Recovery &recovery, std::string *why);

// 1: read and whole; 0: there is no such file; -1: one that cannot be read or is not whole.
int LoadRecovery(const std::string &path, Recovery *recovery, std::string *why);

void RemoveRecovery(const std::string &path);

}  // namespace spiflash

#endif  // SPIFLASH_RECOVERY_H
