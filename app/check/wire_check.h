// The checks of spibridge-check on one open channel with a wire from data out to data in: for
// each SPI mode and clock, the classic calls and transactions with random data, every byte that
// comes back compared with what went out, a 1-byte transaction's round trip timed and a large
// transaction's rate measured. Public API only.
#ifndef SPIBRIDGE_APP_CHECK_WIRE_CHECK_H
#define SPIBRIDGE_APP_CHECK_WIRE_CHECK_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "spibridge.h"

// How much each row clocks: a quick run clocks little, for tests and a first look.
struct CheckSizes {
    explicit CheckSizes(bool quickRun) : quick(quickRun) {}
    bool quick;
    uint32_t classicBytes(uint32_t clockHz) const;            // one SPI_ReadWrite
    uint32_t bulkBytes(uint32_t clockHz) const;               // the timed SPI_Transfer
    uint32_t levelBytes() const { return quick ? 64 : 256; }  // each SPI_Write, SPI_Read
    uint32_t roundTrips() const { return quick ? 5 : 50; }
};

// The figures of one row: one SPI mode at one clock.
struct RowFigures {
    uint32_t mode = 0;
    uint32_t clockHz = 0;       // as the divider makes it (SPI_GetClock); 0 if never set
    uint64_t checked = 0;       // bytes compared, and bytes that should have come back
    uint64_t errors = 0;        // of those, wrong or missing
    double roundTripUs = -1;    // median 1-byte transaction; negative: not measured
    double bulkBytesPerS = -1;  // negative: not measured
    std::string failedCall;     // the first call of the row that failed, with its status
};

class WireCheck {
  public:
    WireCheck(DeviceHandle handle, const CheckSizes &sizes, uint32_t seed);

    // Initialises the channel for `mode` at the highest rate the divider makes at or below
    // `clockHz` and runs every check there. False when the channel could not be set up, so
    // no later row can run either.
    bool runRow(uint32_t mode, uint32_t clockHz, RowFigures *row);

    // The high GPIO byte set after each initialisation (which resets it), so a line the board
    // needs held (a reset, a write protect) stays where the user put it through the check.
    void holdGpio(uint8_t direction, uint8_t value) {
        holdGpio_ = true;
        gpioDirection_ = direction;
        gpioValue_ = value;
    }

    // Over every row so far.
    uint64_t checked() const { return checked_; }
    uint64_t errors() const { return errors_; }
    uint32_t failedCalls() const { return failedCalls_; }
    // The first wrong byte or failed call, described in one line; empty while there is none.
    const std::string &firstProblem() const { return firstProblem_; }
    // Every byte that came back read high, or every one low, or every one the inverse of
    // what was expected (false before any byte came back).
    bool allHigh() const { return received_ > 0 && allHigh_; }
    bool allLow() const { return received_ > 0 && allLow_; }
    bool allInverted() const { return received_ > 0 && allInverted_; }

  private:
    void fill(std::vector<uint8_t> &bytes);
    // Records a failed call (status not 0) for the row; true if the call succeeded.
    bool succeeded(const char *call, StatusCode status);
    // Compares `got` with `expected`, bytes [0, n), only the bits of `lastMask` in the last
    // byte; `arrived` of them came back, the rest count as missing.
    void compare(const char *call, const uint8_t *expected, const uint8_t *got, size_t n,
                 size_t arrived, uint8_t lastMask = 0xFF);
    void problem(const std::string &text);

    void classicCalls();
    void transaction();
    void roundTrip();
    void bulk();

    DeviceHandle handle_;
    CheckSizes sizes_;
    std::mt19937 random_;
    RowFigures *row_ = nullptr;
    uint64_t checked_ = 0;
    uint64_t errors_ = 0;
    uint32_t failedCalls_ = 0;
    uint64_t received_ = 0;
    bool allHigh_ = true;
    bool allLow_ = true;
    bool allInverted_ = true;
    std::string firstProblem_;
    bool holdGpio_ = false;
    uint8_t gpioDirection_ = 0;
    uint8_t gpioValue_ = 0;
};

// "30.000 MHz", "100.0 kHz".
std::string ClockText(uint32_t clockHz);

#endif  // SPIBRIDGE_APP_CHECK_WIRE_CHECK_H
