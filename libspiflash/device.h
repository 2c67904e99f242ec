// A serial NOR flash on one chip select of a channel: its commands and its waits, driven through
// transactions only.
//
// The host stays out of the per-page loop: pages go in transactions of many attempts, each a
// write enable, a status read, the page's program and a status read. An idle part takes the
// write enable and a busy one ignores it, so the first status read tells for certain whether
// the program after it was taken: pages whose attempt came while the part was busy are sent
// again in the next transaction, and none is ever sent twice (a second program of the same
// bytes is refused by parts with on-die ECC). After each attempt comes a wait made on the chip
// itself (bytes clocked with chip select released, which the flash ignores) sized from the
// part's page time and adapted from status reads at its half and 15/16. On a part whose times
// vary both ways about that wait, the attempts go back to back instead: each page then waits
// about half an attempt past its end, where an overrun of the wait costs a whole one.
//
// Refusals show three ways, each detected without guessing at the part's kind: a latch left set;
// a sticky error (busy held with status bits 5 or 6 that the idle part did not show, cleared
// with 0x30); a flag status register's error bits (read by 0x70 after every page and erase on
// a part whose 0x70 answers other than 0xFF, cleared with 0x50). A part that ignores what it
// was enabled for (locked blocks, a quiet refusal) says nothing: the first page of each batch
// and of each erased block is read back to tell.
#ifndef SPIFLASH_DEVICE_H
#define SPIFLASH_DEVICE_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "spibridge.h"

namespace spiflash {

constexpr uint32_t kPageSize = 256;
// Reads go in pieces of this size, one transaction each, and writes hand the part this many
// pages at a time; the operations stop between them when asked to. Each transaction costs a
// start-up; 2 MiB is about half a second of bus time at 30 MHz, 256 pages about 0.2 s of
// programming.
constexpr uint32_t kReadPiece = 2 * 1024 * 1024;
constexpr size_t kPageBatch = 256;
// Attempts at pages in one transaction, and the pages seen before the pace is chosen again.
constexpr size_t kAttemptsPerTransaction = 64;
constexpr uint32_t kPaceWindow = 64;
constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWriteEnabled = 0x02;
constexpr uint8_t kStatusProtect = 0x7C;  // the block-protect field of every layout
constexpr uint8_t kStatusErrors = 0x60;   // a sticky part's erase and program error bits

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
    int status2 = -1;               // status register 2 (0x35), -1: the part has none
    bool flagStatus = false;        // the part answers 0x70
    double waitedUs = 0;            // for a part left busy by an earlier program
    bool stillBusy = false;         // busy past the wait: nothing else read
    bool clearedError = false;      // a sticky error or error flags found and cleared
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
    No,         // the chip refused it (Device::refusal() says how)
    StillBusy,  // the part stayed busy past its maximum time
    Ignored,    // reported done, yet the page or block reads as before: locked or protected
    NotErased,  // after an overrun, a page neither erased nor holding its data
};

struct PageWrite {
    uint64_t address;     // page aligned
    const uint8_t *data;  // a page of bytes
};

// What Device::Program did.
struct Programmed {
    size_t pages = 0;   // programmed and seen running (or read back right)
    size_t failed = 0;  // with taken other than Yes or a failed transfer: the page that failed
    Taken taken = Taken::Yes;
};

// How the pages after their waits went, in one transaction or over a window of them.
struct Pace {
    uint32_t seen = 0;          // pages taken with an attempt after them
    uint32_t overruns = 0;      // still running at that attempt
    uint32_t byHalf = 0;        // done by half their wait
    uint32_t byLate = 0;        // done by 15/16 of it
    uint32_t overrunSlots = 0;  // the fewest further attempts an overrun page outlasted

    void Count(bool running, bool half, bool late) {
        ++seen;
        overruns += running ? 1 : 0;
        byHalf += half ? 1 : 0;
        byLate += late ? 1 : 0;
    }
    void Overran(size_t ignored) {
        const auto further = static_cast<uint32_t>(ignored - 1);
        overrunSlots = overruns <= 1 ? further : std::min(overrunSlots, further);
    }
};

// The area the protect bits guard, [*begin, *end), empty when none. In the common layout
// BP2..BP0 = n from 1 to 6 guard 1/2^(7-n) of the array at its top (at its bottom with bit 5 of
// register 1 or of register 2 set), 7 all of it. Bit 6 of register 1 (a fourth or fifth protect
// bit, a sector or top/bottom bit) or register 2's complement bit (6) mean a layout the bits
// alone do not name: the whole part counts as guarded and false is returned. status2 -1: none.
bool GuardedArea(uint8_t status, int status2, uint64_t size, uint64_t *begin, uint64_t *end);

// How the last refusal showed.
struct Refusal {
    enum class How { LatchKept, Sticky, Flags } how = How::LatchKept;
    uint8_t status = 0;  // status register 1 (Sticky, LatchKept) or the flag status (Flags)
};

// What Device::Unprotect found and did.
struct Unprotected {
    uint8_t status1Before = 0, status1 = 0;
    int status2Before = -1, status2 = -1;
    bool unlockTaken = false;  // the global unlock took the latch: the part has block locks
};

class Device {
  public:
    Device(DeviceHandle handle, uint32_t clockHz, const Times &times);

    // Wakes the part from power-down, waits until it is idle, reads its identification and its
    // parameter table. A status of the library, or 0; *identity is filled either way as far as
    // it got.
    StatusCode Identify(Identity *identity);
    const Identity &identity() const { return identity_; }

    StatusCode ReadStatus(uint8_t *status);
    // Status register 2 (-1 on a part without one).
    StatusCode ReadStatus2(int *status2);
    // The status registers read now, and the area they guard (GuardedArea's answer in *placed).
    StatusCode ProtectedArea(uint8_t *status, uint64_t *begin, uint64_t *end,
                             int *status2 = nullptr, bool *placed = nullptr);
    // Clears the protect bits of both registers (one two-byte status write where there is a
    // second), then a power-up lock (global unlock), each after its write enable, and reads back.
    StatusCode Unprotect(Unprotected *result);
    // At most 16 MiB at once.
    StatusCode Read(uint64_t address, uint8_t *data, uint32_t size);
    // One erase of `type` at an address aligned to its size, waited for.
    StatusCode Erase(uint64_t address, const EraseType &type, Taken *taken);
    StatusCode EraseChip(Taken *taken);
    // The pages, onto erased flash, in any order; none is sent twice. On return the part is
    // idle unless it failed. A status of the library (result->failed: the page being sent), or
    // 0 with result->taken telling how it ended (Yes: every page programmed).
    StatusCode Program(const std::vector<PageWrite> &pages, Programmed *result);
    // After Taken::No, how the part said so (its error already cleared).
    const Refusal &refusal() const { return refusal_; }
    // As last read (-1: the part has none).
    int status2() const { return status2_; }
    // The part ignored a program or erase since identification or the last unprotect.
    bool ignoredOne() const { return ignoredOne_; }
    // The last unprotect's global unlock took the latch.
    bool unlockTaken() const { return unlockTaken_; }

    // The wait after each page, and whether attempts go back to back instead.
    double pageWaitUs() const { return pageWaitUs_; }
    bool streaming() const { return streaming_; }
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
    // A sticky error ends the wait at once.
    StatusCode WaitIdle(double stepUs, double limitUs, uint8_t *status, uint32_t *polls);
    // Busy held with error bits the idle part did not show.
    bool StickyError(uint8_t status) const;
    // Sends 0x30 and notes the refusal; *status: read after.
    StatusCode ClearSticky(uint8_t shown, uint8_t *status);
    // Flags with error bits: noted as the refusal and cleared with 0x50. *refused: they had.
    StatusCode CheckFlags(uint8_t flags, bool *refused);
    // The page at `address` read back against `wanted` (NULL: erased): Yes, Ignored or
    // NotErased.
    StatusCode Check(uint64_t address, const uint8_t *wanted, Taken *taken);
    // The end of a program or erase from its last status and flags: a refusal noted and
    // cleared, a part still busy, or the page at `address` checked (Check).
    StatusCode Finished(uint8_t status, uint8_t flags, uint64_t address, const uint8_t *wanted,
                        Taken *taken);
    // The wait after each page from one transaction's pace, and the choice of back-to-back
    // attempts from a window of them; attemptBytes: what one attempt clocks.
    void Adapt(const Pace &pace, size_t attemptBytes);

    DeviceHandle handle_;
    uint32_t clockHz_;
    Times times_;
    Identity identity_;
    // From the part's table where it gives them, else 0 (the defaults count).
    double tablePageMaxUs_ = 0;
    double tableChipTypicalUs_ = 0;
    double tableChipMaxUs_ = 0;
    double pageWaitUs_;
    bool streaming_ = false;
    Pace window_;
    std::vector<double> eraseWaitUs_;        // per erase type, adapted
    uint8_t idleErrorBits_ = kStatusErrors;  // bits 5-6 of the idle status (all: not yet known)
    Refusal refusal_;
    int status2_ = -1;
    bool ignoredOne_ = false;
    bool unlockTaken_ = false;
};

}  // namespace spiflash

#endif  // SPIFLASH_DEVICE_H
