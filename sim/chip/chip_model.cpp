#include "chip/chip_model.h"

namespace {

using std::chrono::nanoseconds;

// High-speed links run on 125 us micro-frames and move bulk data at about 40 MB/s; the
// full-speed link on 1 ms frames at about 1 MB/s.
constexpr nanoseconds kHighSpeedFrame{125'000};
constexpr nanoseconds kHighSpeedPerByte{25};
constexpr nanoseconds kFullSpeedFrame{1'000'000};
constexpr nanoseconds kFullSpeedPerByte{1000};

// The dual full-speed chip has no divide-by-5 stage and none of the high-speed clocking modes;
// its command set does list the waits for the I/O line. The quad chip's interfaces 3 and 4 are
// plain serial ports.
constexpr ChipModel kModels[] = {
    {"dual full-speed", 0x0002, 12'000'000, false, 384, 128, 64, 0x0F, false, true, kFullSpeedFrame,
     kFullSpeedPerByte},
    {"dual high-speed", 0x0006, 60'000'000, true, 4096, 4096, 512, 0xFF, true, true,
     kHighSpeedFrame, kHighSpeedPerByte},
    {"quad high-speed", 0x0006, 60'000'000, true, 2048, 2048, 512, 0x00, true, true,
     kHighSpeedFrame, kHighSpeedPerByte},
    {"single high-speed", 0xFFFF, 60'000'000, true, 1024, 1024, 512, 0xFF, true, true,
     kHighSpeedFrame, kHighSpeedPerByte},
};

// Simulated time counts periods of the fastest master clock, 60 MHz.
constexpr uint64_t kTickHz = 60'000'000;

}  // namespace

const ChipModel &chipModel(ChipType type) {
    return kModels[static_cast<int>(type)];
}

bool hasEngineOn(const ChipModel &model, uint32_t number) {
    return number < 16 && ((model.engineInterfaces >> number) & 1) != 0;
}

uint64_t masterPeriodTicks(const ChipModel &model, bool divideBy5) {
    const uint64_t ticks = kTickHz / model.masterClockHz;
    return divideBy5 && model.divideBy5 ? 5 * ticks : ticks;
}

double engineClockHz(const ChipModel &model, bool divideBy5, uint16_t divisor) {
    const double master =
        static_cast<double>(kTickHz) / static_cast<double>(masterPeriodTicks(model, divideBy5));
    return master / 2.0 / (static_cast<double>(divisor) + 1.0);
}
