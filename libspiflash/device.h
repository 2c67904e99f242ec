// A serial NOR flash on one chip select of a channel: its commands and its waits, driven through
// transactions only.
//
// The host stays out of the per-page loop: a batch of pages goes in one transaction, each page
// followed by a wait made on the chip itself (bytes clocked with chip select released, which the
// flash ignores) sized from the part's page time, then a status read. Each status answer,
// checked afterwards, proves whether that page had finished before the next one began: a page
// whose final status still shows busy made the chip ignore the next page's write enable, so
// every page after it is sent again, and the wait grows. Erases run the same way, with any
// further polling done from the host.
#ifndef SPIFLASH_DEVICE_H
#define SPIFLASH_DEVICE_H

#include <cstdint>
#include <vector>

#include "spibridge.h"

namespace spiflash {

constexpr uint32_t kPageSize = 256;
// Reads go in pieces of this size and pages in batches of this many: one transaction each,
// between which the operations stop when asked to. Each transaction costs a start-up; 2 MiB is
// about half a second of bus time at 30 MHz.
constexpr uint32_t kReadPiece = 2 * 1024 * 1024;
constexpr size_t kPageBatch = 32;
constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWriteEnabled = 0x02;
constexpr uint8_t kStatusProtect = 0x3C;  // the block-protect bits

struct EraseType {
    uint32_t size;   // bytes, a power of two
    uint8_t opcode;  // with the addressing the part is driven in
    double typicalUs;
    double maxUs;  // past it the part counts as hung
};

// A stretch of the array and the erase types (bit i: erases[i]) that work there. Each region
// holds whole blocks of its types.
struct Region {
    uint64_t begin;
    uint64_t size;
    uint32_t types;
};

// What identification found.
struct Identity {
    uint8_t id[3] = {0, 0, 0};
    uint64_t size = 0;
    bool sizeFromTable = false;
    bool fourByteAddresses = false;
    uint32_t pageSize = kPageSize;
    std::vector<EraseType> erases;  // smallest first
    std::vector<Region> regions;    // the sector map, covering the part; empty: uniform
    uint8_t status = 0;             // status register 1 as read at identification
    double waitedUs = 0;            // for a part left busy by an earlier program
};

// Typical times of the part, the start of each wait before it adapts.
struct Times {
    double pageUs = 700;
    double sector4kUs = 45000;
    double block32kUs = 120000;
    double block64kUs = 150000;
    double chipUsPerMiB = 2000000;
};

// The outcome of a program or an erase the chip was asked for.
enum class Taken {
    Yes,
    No,         // it finished with write enable still set: the chip refused it
    StillBusy,  // the part stayed busy past its maximum time
};

struct PageWrite {
    uint64_t address;     // page aligned
    const uint8_t *data;  // a page of bytes
};

// The area status register 1's block-protect bits guard in the common layout: BP2..BP0 = n from
// 1 to 6 guard 1/2^(7-n) of the array at its top (at its bottom with bit 5 set), 7 all of it.
// [*begin, *end), empty when none.
void GuardedArea(uint8_t status, uint64_t size, uint64_t *begin, uint64_t *end);

class Device {
  public:
    Device(DeviceHandle handle, uint32_t clockHz, const Times &times);

    // Wakes the part from power-down, waits until it is idle, reads its identification and its
    // parameter table. A status of the library, or 0; *identity is filled either way as far as
    // it got.
    StatusCode Identify(Identity *identity);
    const Identity &identity() const { return identity_; }

    StatusCode ReadStatus(uint8_t *status);
    // The status register read now, and the area it guards (GuardedArea).
    StatusCode ProtectedArea(uint8_t *status, uint64_t *begin, uint64_t *end);
    // Clears the block-protect bits and a power-up lock, each after its write enable; *status:
    // status register 1 read back.
    StatusCode Unprotect(uint8_t *status);
    // At most 16 MiB at once.
    StatusCode Read(uint64_t address, uint8_t *data, uint32_t size);
    // One erase of `type` at an address aligned to its size, waited for.
    StatusCode Erase(uint64_t address, const EraseType &type, Taken *taken);
    StatusCode EraseChip(Taken *taken);
    // The pages in one transaction, or more when a page was still busy; *done: the pages proven
    // programmed, in order. Stops at the first page refused.
    StatusCode Program(const std::vector<PageWrite> &pages, size_t *done, Taken *taken);

    double pageWaitUs() const { return pageWaitUs_; }
    const Times &times() const { return times_; }
    // The longest a page program and the chip erase may take before the part counts as hung.
    double pageMaxUs() const;
    double chipEraseTypicalUs() const;
    double chipEraseMaxUs() const;

  private:
    uint32_t WaitBytes(double us) const;
    void Header(uint8_t opcode, uint64_t address, std::vector<uint8_t> *out) const;
    // Polls the status, a wait of stepUs before each read, until the part is idle or limitUs
    // passed; *status: the last answer, *polls: the reads made.
    StatusCode WaitIdle(double stepUs, double limitUs, uint8_t *status, uint32_t *polls);

    DeviceHandle handle_;
    uint32_t clockHz_;
    Times times_;
    Identity identity_;
    // From the part's table where it gives them, else 0 (the defaults count).
    double tablePageMaxUs_ = 0;
    double tableChipTypicalUs_ = 0;
    double tableChipMaxUs_ = 0;
    double pageWaitUs_;
    std::vector<double> eraseWaitUs_;  // per erase type, adapted
};

}  // namespace spiflash

#endif  // SPIFLASH_DEVICE_H
