// What is wired to a channel's pins. The serial engine drives its output lines into the world
// and senses the levels of its input lines from it; the SPI bus with its devices is one such
// world, a set of fixed input levels another.
//
// The engine reports every change of what it drives, one call per change, with the simulated
// time of the change: a pin command is one change, and a data-shifting command makes one change
// per clock edge and per data-out change. The world finds clock edges and chip-select changes by
// comparing successive levels. At a sampling edge the engine senses data in just before it makes
// the edge, so a device that changes its output on that same edge is seen with its old level, as
// setup and hold times make it on real hardware.
#ifndef USBBRIDGE_SIM_BASE_PIN_WORLD_H
#define USBBRIDGE_SIM_BASE_PIN_WORLD_H

#include <cstddef>
#include <cstdint>

#include "base/sim_time.h"

// The chip's two pin bytes. Low: line 0 clock, 1 data out, 2 data in, 3 to 7 chip selects 0
// to 4 in SPI use. High: eight general-purpose lines.
enum class PinBank { Low, High };

// Bytes of a data-shifting command, most significant bit first, as the engine clocks them: per
// bit half a period to the leading edge and half to the trailing one, from the idle level, one
// byte right after the other.
struct ByteShift {
    bool idleHigh = false;      // the clock rests high
    bool outOnLeading = false;  // data out changes just after the leading edge; else at the
                                // start of its bit (the previous trailing edge)
    bool inOnLeading = false;   // data in is sampled just before the leading edge; else just
                                // before the trailing one
    bool out = false;           // the command drives data out; else line 1 keeps its level
    bool in = false;            // the engine samples line 2
    uint64_t startTicks = 0;    // bus time of the first byte's start, in master clock periods
    uint64_t halfTicks = 1;     // half a clock period
    // The time of edge k of byte j: the leading edge of bit i is edge 2i, its trailing edge
    // 2i + 1.
    SimTime edge(size_t j, int k) const {
        return ticksToNs(startTicks + (16 * j + static_cast<uint64_t>(k) + 1) * halfTicks);
    }
    SimTime start() const { return ticksToNs(startTicks); }
};

class PinWorld {
  public:
    virtual ~PinWorld() = default;

    // The chip now drives `value` on the lines of `bank` whose bit is set in `direction`; the
    // other lines are inputs and their value bits mean nothing.
    virtual void drive(PinBank bank, uint8_t value, uint8_t direction, SimTime t) = 0;

    // The levels the world puts on the bank's lines at time t. Only the bits of lines the chip
    // does not drive matter; a line nothing drives reads high.
    virtual uint8_t sense(PinBank bank, SimTime t) = 0;

    // `n` whole bytes at once, when the world can give exactly what the edges one by one would
    // (every edge, data-out change and sample in the order and at the times the engine makes
    // them). `out` holds the bytes to send (null when the shift sends none); `in`, when the
    // shift samples, receives the bytes sampled. Returns false, having done nothing, when it
    // cannot; the engine then makes the edges itself.
    virtual bool shiftBytes(const ByteShift & /*shift*/, const uint8_t * /*out*/, size_t /*n*/,
                            uint8_t * /*in*/) {
        return false;
    }
};

#endif  // USBBRIDGE_SIM_BASE_PIN_WORLD_H
