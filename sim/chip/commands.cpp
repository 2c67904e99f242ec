/*
 * Frames the engine's input one byte at a time. The opcode and the chip model fix the number of
 * operands, and the operands of a shifting command then fix how many data bytes follow. feed()
 * reports a command as soon as its operands are in, before its data, and then reports each data
 * byte with its position.
 */
#include "chip/commands.h"

std::optional<ShiftSpec> shiftSpecOf(uint8_t opcode) {
    // Bits 7 and 6 must be clear and a direction bit set: 0x31 passes (out on the falling edge, in
    // on the rising), while 0x41 and 0x01 do not.
    if ((opcode & 0xC0) != 0 || (opcode & 0x30) == 0) {
        return std::nullopt;
    }
    ShiftSpec s;
    s.outFalling = (opcode & 0x01) != 0;
    s.bitCount = (opcode & 0x02) != 0;
    s.inFalling = (opcode & 0x04) != 0;
    s.lsbFirst = (opcode & 0x08) != 0;
    s.out = (opcode & 0x10) != 0;
    s.in = (opcode & 0x20) != 0;
    return s;
}

uint32_t EngineCommand::length() const {
    // Lengths arrive as the count minus one, low byte first: operands 0xFF 0x01 give 0x01FF + 1 =
    // 512 bytes. A bit count uses three bits only, so 0xFF gives 8.
    const uint32_t bits = (operands[0] & 0x07u) + 1u;
    const uint32_t bytes =
        (static_cast<uint32_t>(operands[0]) | (static_cast<uint32_t>(operands[1]) << 8)) + 1u;
    if (shift) {
        return shift->bitCount ? bits : bytes;
    }
    // Without this, a clocking opcode the chip lacks would get length 1 from its zeroed operands.
    if (!known) {
        return 0;
    }
    switch (opcode) {
        case engine_cmd::kClockBits:
            return bits;
        case engine_cmd::kClockBytes:
        case engine_cmd::kClockBytesUntilHigh:
        case engine_cmd::kClockBytesUntilLow:
            return bytes;
        default:
            return 0;
    }
}

uint32_t EngineCommand::dataBytes() const {
    // A shift that only reads has a length but no data bytes in the stream.
    if (!shift || !shift->out) {
        return 0;
    }
    // At most 8 bits are moved, so one byte holds them whatever the count.
    return shift->bitCount ? 1u : length();
}

namespace {

// Operand bytes of an opcode, or nothing when the chip does not know it.
std::optional<uint8_t> operandsOf(uint8_t opcode, const ChipModel &model) {
    if (auto s = shiftSpecOf(opcode)) {
        return static_cast<uint8_t>(s->bitCount ? 1 : 2);
    }
    switch (opcode) {
        case engine_cmd::kSetHighPins:
            // A chip whose engine has no high pin byte does not know its commands.
            return model.highLines != 0 ? std::optional<uint8_t>(2) : std::nullopt;
        case engine_cmd::kGetHighPins:
            return model.highLines != 0 ? std::optional<uint8_t>(0) : std::nullopt;
        case engine_cmd::kSetLowPins:
        case engine_cmd::kSetClockDivisor:
            return 2;
        case engine_cmd::kGetLowPins:
        case engine_cmd::kLoopbackOn:
        case engine_cmd::kLoopbackOff:
        case engine_cmd::kFlushToHost:
            return 0;
        case engine_cmd::kDivideBy5Off:
        case engine_cmd::kDivideBy5On:
            if (model.divideBy5) {
                return 0;
            }
            return std::nullopt;
        case engine_cmd::kWaitLineHigh:
        case engine_cmd::kWaitLineLow:
            return model.waitOnLine ? std::optional<uint8_t>(0) : std::nullopt;
        case engine_cmd::kThreePhaseOn:
        case engine_cmd::kThreePhaseOff:
        case engine_cmd::kClockUntilHigh:
        case engine_cmd::kClockUntilLow:
        case engine_cmd::kAdaptiveOn:
        case engine_cmd::kAdaptiveOff:
            return model.highSpeedCommands ? std::optional<uint8_t>(0) : std::nullopt;
        case engine_cmd::kClockBits:
            return model.highSpeedCommands ? std::optional<uint8_t>(1) : std::nullopt;
        case engine_cmd::kClockBytes:
        case engine_cmd::kClockBytesUntilHigh:
        case engine_cmd::kClockBytesUntilLow:
            return model.highSpeedCommands ? std::optional<uint8_t>(2) : std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace

CommandFramer::Event CommandFramer::feed(uint8_t byte) {
    Event ev;
    switch (state_) {
        case State::Opcode: {
            current_ = EngineCommand{};
            current_.opcode = byte;
            const auto operands = operandsOf(byte, *model_);
            current_.known = operands.has_value();
            // An unknown opcode takes no operands: it is reported at once with known false, and
            // the next byte is read as an opcode.
            current_.operandCount = operands.value_or(0);
            current_.shift = current_.known ? shiftSpecOf(byte) : std::nullopt;
            operandsSeen_ = 0;
            dataSeen_ = 0;
            if (current_.operandCount > 0) {
                state_ = State::Operands;
                return ev;
            }
            break;
        }
        case State::Operands:
            current_.operands[operandsSeen_++] = byte;
            if (operandsSeen_ < current_.operandCount) {
                return ev;
            }
            break;
        case State::Data:
            ev.kind = Kind::Data;
            ev.command = current_;
            ev.data = byte;
            ev.dataIndex = dataSeen_++;
            // The data state is entered only with at least one byte due, so the count meets this
            // equality on the last one.
            if (dataSeen_ == current_.dataBytes()) {
                state_ = State::Opcode;
            }
            return ev;
    }
    ev.kind = Kind::Command;
    ev.command = current_;
    // With 0x11 0x01 0x00 the command is reported on the third byte and two data bytes follow; a
    // command without data makes the next byte an opcode.
    state_ = current_.dataBytes() > 0 ? State::Data : State::Opcode;
    return ev;
}
