// Where the levels of a channel's lines go as they change, for a waveform: the bus reports each
// moment its lines change, and a recorder (the waveform file's scope for the channel) keeps them.
// The bus knows only this, not the file.
#ifndef USBBRIDGE_SIM_BASE_LINE_RECORDER_H
#define USBBRIDGE_SIM_BASE_LINE_RECORDER_H

#include <cstddef>
#include <cstdint>

#include "base/sim_time.h"

// One recorded moment: the levels of the low and the high pin byte from time t on.
struct LineChange {
    SimTime t;
    uint8_t low;
    uint8_t high;
};

class LineRecorder {
  public:
    virtual ~LineRecorder() = default;

    // Several moments at once, in order. Levels equal to the last ones recorded change nothing;
    // a time earlier than the last one counts as that last time.
    virtual void record(const LineChange *changes, size_t n) = 0;

    void record(SimTime t, uint8_t low, uint8_t high) {
        const LineChange change{t, low, high};
        record(&change, 1);
    }
};

#endif  // USBBRIDGE_SIM_BASE_LINE_RECORDER_H
