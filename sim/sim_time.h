// Simulated time of a channel, in nanoseconds since the channel was opened. It advances by the
// bus time of each engine command (clock periods at the programmed rate), whatever the timing
// mode, so waveforms and rates are exact even when the host never waits.
#ifndef USBBRIDGE_SIM_SIM_TIME_H
#define USBBRIDGE_SIM_SIM_TIME_H

#include <cstdint>

using SimTime = uint64_t;

#endif  // USBBRIDGE_SIM_SIM_TIME_H
