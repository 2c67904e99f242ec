// The chip's pin registers, and two simple worlds to wire them to: fixed input levels for tests
// and for channels with nothing on their bus, and a recorder of everything the chip drives.
#ifndef USBBRIDGE_SIM_CHIP_PINS_H
#define USBBRIDGE_SIM_CHIP_PINS_H

#include <cstdint>
#include <vector>

#include "base/pin_world.h"
#include "base/sim_time.h"

// Value and direction of one pin byte as the chip holds them.
struct PinBankState {
    uint8_t value = 0;
    uint8_t direction = 0;  // set bit: output
};

inline bool operator==(const PinBankState &a, const PinBankState &b) {
    return a.value == b.value && a.direction == b.direction;
}

// The chip's two pin bytes. Every change is driven into the world at once, with its time; a
// sample gives the chip's own level on its outputs and the world's level on its inputs.
class EnginePins {
  public:
    explicit EnginePins(PinWorld &world) : world_(world) {}

    PinBankState state(PinBank bank) const { return bank == PinBank::Low ? low_ : high_; }

    // Sets value and direction; drives the world only when something changed.
    void set(PinBank bank, PinBankState next, SimTime t);

    // Sets one line of the low byte to a level, keeping its direction.
    void setLowLine(int line, bool level, SimTime t);
    bool lowLine(int line) const { return (low_.value >> line) & 1u; }

    uint8_t sample(PinBank bank, SimTime t);

    // Whole bytes through the world, when it can take them (PinWorld::shiftBytes): the clock
    // ends where it started and data out holds the last bit sent, as after the edges.
    bool shiftBytes(const ByteShift &shift, const uint8_t *out, size_t n, uint8_t *in);

  private:
    PinWorld &world_;
    PinBankState low_;
    PinBankState high_;
};

// A world that puts fixed levels on the chip's inputs; by default every line reads high, as an
// undriven line does.
class FixedLevelWorld : public PinWorld {
  public:
    explicit FixedLevelWorld(uint8_t lowLevels = 0xFF, uint8_t highLevels = 0xFF)
        : low_(lowLevels), high_(highLevels) {}

    void setLevels(PinBank bank, uint8_t levels) { (bank == PinBank::Low ? low_ : high_) = levels; }

    void drive(PinBank, uint8_t, uint8_t, SimTime) override {}
    uint8_t sense(PinBank bank, SimTime) override { return bank == PinBank::Low ? low_ : high_; }

  private:
    uint8_t low_;
    uint8_t high_;
};

// One drive call as the world received it.
struct PinDrive {
    PinBank bank;
    uint8_t value;
    uint8_t direction;
    SimTime time;
};

inline bool operator==(const PinDrive &a, const PinDrive &b) {
    return a.bank == b.bank && a.value == b.value && a.direction == b.direction && a.time == b.time;
}

// Records every drive call and passes drives and senses on to another world (fixed high
// levels when none is given).
class RecordingPinWorld : public PinWorld {
  public:
    RecordingPinWorld() : inner_(&fallback_) {}
    explicit RecordingPinWorld(PinWorld &inner) : inner_(&inner) {}

    void drive(PinBank bank, uint8_t value, uint8_t direction, SimTime t) override;
    uint8_t sense(PinBank bank, SimTime t) override { return inner_->sense(bank, t); }

    const std::vector<PinDrive> &drives() const { return drives_; }
    void clear() { drives_.clear(); }

  private:
    FixedLevelWorld fallback_;
    PinWorld *inner_;
    std::vector<PinDrive> drives_;
};

#endif  // USBBRIDGE_SIM_CHIP_PINS_H
