// The operations on an identified part: read, verify, write, erase, unprotect, each with its
// range and protection checks, its progress, its stop points and its one-line messages.
#ifndef SPIFLASH_OPERATIONS_H
#define SPIFLASH_OPERATIONS_H

#include <cstdint>
#include <string>

#include "device.h"
#include "plan.h"
#include "spiflash.h"

// The state behind the C interface's handle.
struct SpiFlash {
    SpiFlash(DeviceHandle channel, uint32_t clockHz, const spiflash::Times &times)
        : device(channel, clockHz, times) {}

    spiflash::Device device;
    spiflash::Geometry geometry;
    StatusCode openStatus = 0;  // a failed open refuses every operation with it
    uint8_t status = 0;         // status register 1, at identification and after an unprotect
    std::string error;          // Flash_LastError
};

namespace spiflash {

// The caller's callback, and whether it has asked to stop (remembered until the next point
// where a stop may be honoured).
class Reporter {
  public:
    explicit Reporter(const FlashProgress *progress) : progress_(progress) {}
    void Report(const char *phase, uint64_t done, uint64_t total);
    bool stopAsked() const { return stopAsked_; }
    // A negative answer: stop after the transaction in flight, even inside a write's step.
    bool stopNow() const { return stopNow_; }

  private:
    const FlashProgress *progress_;
    bool stopAsked_ = false;
    bool stopNow_ = false;
};

StatusCode Identify(SpiFlash &flash);
StatusCode Read(SpiFlash &flash, uint64_t address, uint8_t *data, uint64_t length,
                Reporter &reporter);
StatusCode Verify(SpiFlash &flash, uint64_t address, const uint8_t *data, uint64_t length,
                  Reporter &reporter, uint64_t *firstDifference);
// recoveryFile: NULL, or where the kept bytes of the write's erases live until it verified.
StatusCode Write(SpiFlash &flash, uint64_t address, const uint8_t *data, uint64_t length,
                 const char *recoveryFile, bool verify, Reporter &reporter,
                 FlashWriteReport *report);
StatusCode Erase(SpiFlash &flash, uint64_t address, uint64_t length, Reporter &reporter,
                 uint32_t *erases);
StatusCode EraseChip(SpiFlash &flash, Reporter &reporter);
StatusCode Unprotect(SpiFlash &flash);
// The status registers read now (flash.status follows; status2 -1: none) and the area they
// guard, as GuardedArea tells it.
StatusCode ReadStatus(SpiFlash &flash, uint8_t *status, int *status2, uint64_t *begin,
                      uint64_t *end, bool *placed);

}  // namespace spiflash

#endif  // SPIFLASH_OPERATIONS_H
