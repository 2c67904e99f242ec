// Waveforms of the simulated channels as a Value Change Dump, timescale 1 ns. Each channel gets a
// scope named by its serial number with one-bit wires SCLK, MOSI, MISO, CS0 to CS4 (the low pin
// byte) and GPIOH0 to GPIOH7 (the high byte).
//
// Channels open at different moments and each counts its own simulated time from its opening,
// so their changes cannot simply go to the file as they happen. Each scope keeps its changes in
// its spool, a temporary file of its own, compactly coded. While the file has a single scope, as
// when one channel is in use, that scope's changes also go straight to the file as text, so a
// process killed before finish() still leaves a waveform a viewer opens, up to its last flush
// (every millisecond of simulated time). A second scope ends the streaming, and finish() (or the
// writer's destructor) writes the file anew from the spools alone: the header with every scope,
// the initial values and all changes merged in time order.
#ifndef USBBRIDGE_SIM_OUTPUT_VCD_WRITER_H
#define USBBRIDGE_SIM_OUTPUT_VCD_WRITER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/line_recorder.h"
#include "base/sim_time.h"

class VcdWriter;

class VcdScope : public LineRecorder {
  public:
    const std::string &name() const { return name_; }

    // The levels of the sixteen lines. Only changes are kept; a time earlier than the last one
    // recorded counts as that last time, so the scope's times never go back. Records after the
    // writer finished are dropped.
    using LineRecorder::record;
    void record(const LineChange *changes, size_t n) override;

    // The text of the clock and data lines' changes in one record, by which of them changed
    // (bits 3 to 5 of the index) and their levels after it (bits 0 to 2).
    struct BusText {
        std::array<char, 15> text;
        uint8_t length;
    };

    ~VcdScope() override;
    VcdScope(const VcdScope &) = delete;
    VcdScope &operator=(const VcdScope &) = delete;

  private:
    friend class VcdWriter;
    struct Shared;
    static constexpr size_t kSpoolChunk = 1 << 16;

    VcdScope(std::shared_ptr<Shared> shared, std::string name, size_t index, uint8_t low,
             uint8_t high);

    std::shared_ptr<Shared> shared_;
    std::string name_;
    size_t index_;
    uint8_t initialLow_, initialHigh_;
    uint8_t low_, high_;
    SimTime last_ = 0;
    std::FILE *spool_ = nullptr;
    // Changes not yet in the spool file, coded as it holds them: the first spooledBytes_.
    std::vector<uint8_t> spooled_ = std::vector<uint8_t>(kSpoolChunk);
    size_t spooledBytes_ = 0;
    SimTime spooledUpTo_ = 0;  // the time of the last change spooled
    uint8_t spooledHigh_;      // the high byte's levels it left
    // While streaming, the changes of the last time line, not yet spooled: the levels after
    // them and the wires they changed.
    uint16_t keptLevels_ = 0;
    uint16_t keptChanged_ = 0;
    std::array<std::string, 16> ids_;  // the wires' identifier codes
    std::array<BusText, 64> busText_{};

    void startLocked();
    void spoolKept(SimTime at);
    void drainSpool();
};

class VcdWriter {
  public:
    // Creates (truncates) `path` at once. Throws std::runtime_error naming it if it cannot.
    explicit VcdWriter(const std::string &path);
    ~VcdWriter();
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    // A new scope whose lines start at the given levels at time 0. A name already taken gets a
    // suffix "_2", "_3", ...; characters a scope name cannot hold become '_'. Throws
    // std::runtime_error if its spool file cannot be made.
    std::shared_ptr<VcdScope> addScope(const std::string &name, uint8_t low = 0xFF,
                                       uint8_t high = 0xFF);

    // Completes the file and closes it; later records are dropped. Safe to call twice.
    void finish();

  private:
    std::shared_ptr<VcdScope::Shared> shared_;
    std::vector<std::shared_ptr<VcdScope>> scopes_;
};

#endif  // USBBRIDGE_SIM_OUTPUT_VCD_WRITER_H
