// Faults of the chip's answer path that a configuration can ask for.
#ifndef USBBRIDGE_SIM_CHIP_ENGINE_FAULTS_H
#define USBBRIDGE_SIM_CHIP_ENGINE_FAULTS_H

#include <cstdint>

// Misbehaviour of the chip's answer path. For dropEvery and dropFirst, answer bytes are counted
// from 1 in the order the chip produces them (bad-command answers included), starting with the
// first one not lost to answerAfterBytes.
struct EngineFaults {
    bool silent = false;            // no answer ever reaches the host
    uint64_t answerAfterBytes = 0;  // answers are lost until more bytes than this were written
    uint64_t dropEvery = 0;         // every dropEvery-th answer byte is lost (0: none)
    uint64_t dropFirst = 0;         // the first dropFirst answer bytes are lost
};

#endif  // USBBRIDGE_SIM_CHIP_ENGINE_FAULTS_H
