// The bridge chips that have a serial engine, and every fact in which they differ: which
// interfaces have the engine, the engine's master clock and divide-by-5 stage, the engine's
// buffers, the USB packet and frame, the high pin byte and the commands beyond the common set.
// The engine, the host link and the driver layer take these from here and nowhere else.
#ifndef USBBRIDGE_SIM_CHIP_CHIP_MODEL_H
#define USBBRIDGE_SIM_CHIP_CHIP_MODEL_H

#include <chrono>
#include <cstddef>
#include <cstdint>

enum class ChipType {
    DualFullSpeed,    // the older two-interface chip on a full-speed link (engine on interface 1)
    DualHighSpeed,    // two engine interfaces on a high-speed link
    QuadHighSpeed,    // four interfaces, engines on the first two
    SingleHighSpeed,  // one interface
};

struct ChipModel {
    const char *name;
    // Bit n set: the chip's interface n (numbered from 1 by the device's location) has the
    // engine; the single-interface chip has it whatever number its location gives.
    uint16_t engineInterfaces;
    // The engine's master clock with the divide-by-5 stage off (or on a chip without it); the
    // bus clock is half of it over divisor + 1.
    uint32_t masterClockHz;
    bool divideBy5;             // has the stage (commands 0x8A/0x8B); on at power-up
    size_t commandBufferBytes;  // written bytes the chip holds before the engine takes them
    size_t answerBufferBytes;   // answers the chip holds before it must send them
    size_t packetBytes;         // one USB packet to the host, its two modem-status bytes included
    uint8_t highLines;          // the high pin byte's lines that exist, as a mask
    // Three-phase and adaptive clocking, clocking without data and clocking until the I/O line
    // changes (0x8C to 0x8F, 0x94 to 0x97, 0x9C/0x9D).
    bool highSpeedCommands;
    bool waitOnLine;                      // the waits for the I/O line (0x88/0x89)
    std::chrono::nanoseconds usbFrame;    // the host controller's frame on this link
    std::chrono::nanoseconds usbPerByte;  // bulk data at the rate such a link sustains
};

// The two modem-status bytes that start every packet to the host; the driver strips them.
constexpr size_t kPacketStatusBytes = 2;

// One row per chip type.
const ChipModel &chipModel(ChipType type);

// Whether interface `number` of the chip has the serial engine.
bool hasEngineOn(const ChipModel &model, uint32_t number);

// One period of the engine's master clock in ticks of simulated time (sim_time.h), with the
// divide-by-5 stage as set.
uint64_t masterPeriodTicks(const ChipModel &model, bool divideBy5);

// The bus clock a divisor gives: half the master clock over divisor + 1.
double engineClockHz(const ChipModel &model, bool divideBy5, uint16_t divisor);

#endif  // USBBRIDGE_SIM_CHIP_CHIP_MODEL_H
