// The serial engine's command format: which bytes form one command. The framer is shared by the
// engine, which executes what it frames, and by the trace's decoder, which only names it.
#ifndef USBBRIDGE_SIM_CHIP_COMMANDS_H
#define USBBRIDGE_SIM_CHIP_COMMANDS_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "chip/chip_model.h"

namespace engine_cmd {
constexpr uint8_t kSetLowPins = 0x80;
constexpr uint8_t kGetLowPins = 0x81;
constexpr uint8_t kSetHighPins = 0x82;
constexpr uint8_t kGetHighPins = 0x83;
constexpr uint8_t kLoopbackOn = 0x84;
constexpr uint8_t kLoopbackOff = 0x85;
constexpr uint8_t kSetClockDivisor = 0x86;
constexpr uint8_t kFlushToHost = 0x87;
// Waits for the I/O line, low byte line 5 (ChipModel::waitOnLine).
constexpr uint8_t kWaitLineHigh = 0x88;
constexpr uint8_t kWaitLineLow = 0x89;
constexpr uint8_t kDivideBy5Off = 0x8A;
constexpr uint8_t kDivideBy5On = 0x8B;
// The high-speed chips' clocking modes and clocks without data (ChipModel::highSpeedCommands),
// 0x8C to 0x8F, 0x94 to 0x97 and 0x9C/0x9D.
constexpr uint8_t kThreePhaseOn = 0x8C;
constexpr uint8_t kThreePhaseOff = 0x8D;
constexpr uint8_t kClockBits = 0x8E;       // one length byte: 1 to 8 clocks
constexpr uint8_t kClockBytes = 0x8F;      // two length bytes: 1 to 65536 bytes of 8 clocks
constexpr uint8_t kClockUntilHigh = 0x94;  // clocks without data until the I/O line is high
constexpr uint8_t kClockUntilLow = 0x95;
constexpr uint8_t kAdaptiveOn = 0x96;  // each clock edge waits for the return clock, line 7
constexpr uint8_t kAdaptiveOff = 0x97;
// Bytes of clocks without data as 0x8F, ending early once the I/O line is high (or low).
constexpr uint8_t kClockBytesUntilHigh = 0x9C;
constexpr uint8_t kClockBytesUntilLow = 0x9D;
constexpr uint8_t kBadCommandAnswer = 0xFA;
}  // namespace engine_cmd

// What a data-shifting opcode does, read from its bits.
struct ShiftSpec {
    bool outFalling = false;  // bit 0: data out changes on the falling edge
    bool bitCount = false;    // bit 1: one length byte counting bits, else two counting bytes
    bool inFalling = false;   // bit 2: data in is sampled on the falling edge
    bool lsbFirst = false;    // bit 3
    bool out = false;         // bit 4: data out on line 1
    bool in = false;          // bit 5: data in from line 2
};

// The shifting meaning of an opcode. Opcodes at or above 0x80, opcodes with bit 6 set, and
// opcodes that move no data in either direction are not shifting commands.
std::optional<ShiftSpec> shiftSpecOf(uint8_t opcode);

// One framed command: its opcode and operand bytes (the data bytes come separately).
struct EngineCommand {
    uint8_t opcode = 0;
    uint8_t operands[2] = {0, 0};
    uint8_t operandCount = 0;
    bool known = false;
    std::optional<ShiftSpec> shift;

    // Shifting commands: the bytes or bits moved (1 to 65536, or 1 to 8); the clocking commands
    // with a length: the bytes or bits clocked.
    uint32_t length() const;
    // Data bytes that follow the operands in the stream.
    uint32_t dataBytes() const;
};

// Splits a byte stream into commands and data bytes, keeping its place across writes.
class CommandFramer {
  public:
    explicit CommandFramer(const ChipModel &model) : model_(&model) {}

    enum class Kind {
        None,     // the byte is part of a command not yet complete
        Command,  // the byte completed a command's opcode and operands
        Data,     // the byte is a data byte of the current shifting command
    };
    struct Event {
        Kind kind = Kind::None;
        EngineCommand command;   // Command and Data: the command concerned
        uint8_t data = 0;        // Data: the byte
        uint32_t dataIndex = 0;  // Data: its position, from 0
    };

    Event feed(uint8_t byte);

    // While the framer stands in a shifting command's data: that command, else null. Its data
    // bytes still wanted, and taking several at once (no more than are wanted).
    const EngineCommand *dataCommand() const { return state_ == State::Data ? &current_ : nullptr; }
    uint32_t dataLeft() const { return current_.dataBytes() - dataSeen_; }
    void takeData(uint32_t n) {
        dataSeen_ += n;
        if (dataSeen_ >= current_.dataBytes()) {
            state_ = State::Opcode;
        }
    }

    // True between an opcode and the last byte that belongs to it.
    bool midCommand() const { return state_ != State::Opcode; }
    void clear() { state_ = State::Opcode; }

  private:
    enum class State { Opcode, Operands, Data };
    const ChipModel *model_;
    State state_ = State::Opcode;
    EngineCommand current_;
    uint8_t operandsSeen_ = 0;
    uint32_t dataSeen_ = 0;
};

#endif  // USBBRIDGE_SIM_CHIP_COMMANDS_H
