// Simulated time of a channel, in nanoseconds since the channel was opened. It advances by the
// time of each engine command (reading it, one master clock period per command byte, and the
// clock periods it shifts at the programmed rate), whatever the timing mode, so waveforms and
// rates are exact even when the host never waits. With real timing the time the bus lies idle
// between writes counts too, as it does for the devices on a real bus.
#ifndef USBBRIDGE_SIM_BASE_SIM_TIME_H
#define USBBRIDGE_SIM_BASE_SIM_TIME_H

#include <cstdint>

using SimTime = uint64_t;

// Bus time is counted in periods of the 60 MHz master clock, which every clock rate divides
// evenly; 3 periods make 50 ns.
inline SimTime ticksToNs(uint64_t ticks) {
    return ticks * 50 / 3;
}

inline uint64_t nsToTicks(uint64_t ns) {
    return ns * 3 / 50;
}

#endif  // USBBRIDGE_SIM_BASE_SIM_TIME_H
