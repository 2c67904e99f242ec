// The serial engine's command format: which bytes form one command, and how a command reads in
// a trace. The framer is shared by the engine, which executes what it frames, and by the
// decoder, which only names it.
#ifndef USBBRIDGE_SIM_COMMAND_DECODER_H
#define USBBRIDGE_SIM_COMMAND_DECODER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace engine_cmd {
constexpr uint8_t kSetLowPins = 0x80;
constexpr uint8_t kGetLowPins = 0x81;
constexpr uint8_t kSetHighPins = 0x82;
constexpr uint8_t kGetHighPins = 0x83;
constexpr uint8_t kLoopbackOn = 0x84;
constexpr uint8_t kLoopbackOff = 0x85;
constexpr uint8_t kSetClockDivisor = 0x86;
constexpr uint8_t kFlushToHost = 0x87;
constexpr uint8_t kDivideBy5Off = 0x8A;
constexpr uint8_t kDivideBy5On = 0x8B;
constexpr uint8_t kBadCommandAnswer = 0xFA;
}  // namespace engine_cmd

// Only the high-speed chips have the divide-by-5 stage.
bool engineHasDivideBy5(uint32_t deviceType);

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

    // Shifting commands: the bytes or bits moved (1 to 65536, or 1 to 8).
    uint32_t length() const;
    // Data bytes that follow the operands in the stream.
    uint32_t dataBytes() const;
};

// Splits a byte stream into commands and data bytes, keeping its place across writes.
class CommandFramer {
  public:
    explicit CommandFramer(uint32_t deviceType) : deviceType_(deviceType) {}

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

    // True between an opcode and the last byte that belongs to it.
    bool midCommand() const { return state_ != State::Opcode; }
    void clear() { state_ = State::Opcode; }

  private:
    enum class State { Opcode, Operands, Data };
    uint32_t deviceType_;
    State state_ = State::Opcode;
    EngineCommand current_;
    uint8_t operandsSeen_ = 0;
    uint32_t dataSeen_ = 0;
};

// The clock rate a divisor gives: 30 MHz, or 6 MHz with divide-by-5 on, over divisor + 1.
double engineClockHz(bool divideBy5, uint16_t divisor);

// A command's trace text, e.g. "set low pins value 0x08 direction 0x0B", "clock divisor 5
// (1000000 Hz)", "bytes out falling edge MSB first 6 bytes", "bad command 0xAA". `divideBy5`
// is the state the divisor command finds.
std::string describeCommand(const EngineCommand &command, bool divideBy5);

// Names the commands of each write, keeping state across writes like the engine does: a
// command split over writes is named in the write that completes its operands, and data bytes
// are listed in the write that carries them.
class CommandDecoder {
  public:
    // Starts from the chip's state after a reset (divide-by-5 on where the chip has it).
    explicit CommandDecoder(uint32_t deviceType);

    std::vector<std::string> decode(const uint8_t *bytes, size_t count);
    void reset();

  private:
    uint32_t deviceType_;
    CommandFramer framer_;
    bool divideBy5_;
};

#endif  // USBBRIDGE_SIM_COMMAND_DECODER_H
