// Clocks bytes through a PinWorld the way the chip's serial engine does in each SPI mode, for the
// tests of the bus and its devices.
//
// Between commands the clock rests at its idle level (low in modes 0 and 1, high in 2 and 3).
// Each bit is one clock cycle from the idle level: half a period to the leading edge, half a
// period to the trailing edge. Modes 0 and 2 put the bit on data out at the start of its cycle
// and sample data in just before the leading edge; modes 1 and 3 put it out right after the
// leading edge, in a call of its own at the same instant, and sample just before the trailing
// edge.
#ifndef USBBRIDGE_SIM_TESTS_BUS_DRIVER_H
#define USBBRIDGE_SIM_TESTS_BUS_DRIVER_H

#include <cstdint>
#include <vector>

#include "base/pin_world.h"

class BusDriver {
  public:
    // Lines 0, 1 and every chip select are outputs, line 2 an input; chip selects start
    // released for active-low devices (high).
    BusDriver(PinWorld &world, int mode, SimTime halfPeriod = 500)
        : world_(world), mode_(mode), half_(halfPeriod) {
        value_ = static_cast<uint8_t>(0xF8 | (idleHigh() ? 0x01 : 0x00));
        direction_ = 0xFB;
        drive();
    }

    SimTime now() const { return now_; }
    void wait(SimTime ns) { now_ += ns; }
    uint8_t value() const { return value_; }

    void pins(uint8_t value, uint8_t direction) {
        value_ = value;
        direction_ = direction;
        drive();
        now_ += 2 * half_;
    }
    void setCs(int line, bool high) {
        uint8_t mask = static_cast<uint8_t>(0x08 << line);
        pins(static_cast<uint8_t>(high ? value_ | mask : value_ & ~mask), direction_);
    }
    void select(int line, bool activeLow = true) { setCs(line, !activeLow); }
    void release(int line, bool activeLow = true) { setCs(line, activeLow); }

    // Clocks `count` bits of `out` (from bit 7 down) and returns the bits read, the last one in
    // bit 0.
    uint8_t bits(uint8_t out, int count) {
        uint8_t in = 0;
        bool outOnLeading = mode_ == 1 || mode_ == 3;
        for (int i = 0; i < count; ++i) {
            bool bit = ((out >> (7 - i)) & 1) != 0;
            bool got = false;
            if (!outOnLeading) {
                setData(bit);
            }
            now_ += half_;
            if (!outOnLeading) {
                got = senseDataIn();
            }
            toggleClock();
            if (outOnLeading) {
                setData(bit);
            }
            now_ += half_;
            if (outOnLeading) {
                got = senseDataIn();
            }
            toggleClock();
            in = static_cast<uint8_t>((in << 1) | (got ? 1 : 0));
        }
        return in;
    }
    uint8_t byte(uint8_t out) { return bits(out, 8); }
    std::vector<uint8_t> bytes(const std::vector<uint8_t> &out) {
        std::vector<uint8_t> in;
        for (uint8_t b : out) {
            in.push_back(byte(b));
        }
        return in;
    }
    // One frame framed by its chip select.
    std::vector<uint8_t> frame(int line, const std::vector<uint8_t> &out, bool activeLow = true) {
        select(line, activeLow);
        std::vector<uint8_t> in = bytes(out);
        release(line, activeLow);
        return in;
    }

  private:
    bool idleHigh() const { return mode_ >= 2; }
    void drive() { world_.drive(PinBank::Low, value_, direction_, now_); }
    void setData(bool bit) {
        uint8_t next = static_cast<uint8_t>(bit ? value_ | 0x02 : value_ & ~0x02);
        if (next != value_) {
            value_ = next;
            drive();
        }
    }
    void toggleClock() {
        value_ ^= 0x01;
        drive();
    }
    bool senseDataIn() { return ((world_.sense(PinBank::Low, now_) >> 2) & 1) != 0; }

    PinWorld &world_;
    int mode_;
    SimTime half_;
    SimTime now_ = 0;
    uint8_t value_;
    uint8_t direction_;
};

#endif  // USBBRIDGE_SIM_TESTS_BUS_DRIVER_H
