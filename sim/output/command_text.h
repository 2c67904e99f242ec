// How the engine's commands read in a trace: one text per command, e.g. "set low pins value 0x08
// direction 0x0B", and a decoder that names the commands of each write as the engine frames
// them.
#ifndef USBBRIDGE_SIM_OUTPUT_COMMAND_TEXT_H
#define USBBRIDGE_SIM_OUTPUT_COMMAND_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chip/commands.h"
#include "chip/serial_engine.h"

// A command's trace text, e.g. "set low pins value 0x08 direction 0x0B", "clock divisor 5
// (1000000 Hz)", "bytes out falling edge MSB first 6 bytes", "bad command 0xAA". `divideBy5`
// is the state the divisor command finds on a chip of `model`.
std::string describeCommand(const EngineCommand &command, const ChipModel &model, bool divideBy5);

// What the engine reported, in the same words: a command's text, or "serial data N bytes".
std::string describeActivity(const EngineActivity &activity);

// Names the commands of each write, keeping state across writes like the engine does: a
// command split over writes is named in the write that completes its operands, and data bytes
// are listed in the write that carries them.
class CommandDecoder {
  public:
    // Starts from the chip's state after a reset (divide-by-5 on where the chip has it).
    explicit CommandDecoder(ChipType chip);

    std::vector<std::string> decode(const uint8_t *bytes, size_t count);
    void reset();

  private:
    const ChipModel &model_;
    CommandFramer framer_;
    bool divideBy5_;
};

#endif  // USBBRIDGE_SIM_OUTPUT_COMMAND_TEXT_H
