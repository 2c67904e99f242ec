/*
 * Turns the raw byte stream of a channel into framed commands, and those into trace text.
 * CommandFramer::feed() takes one byte at a time, finds from the opcode how many operand and data
 * bytes follow, and keeps that place in its members, so a command may be cut anywhere between two
 * calls. CommandDecoder::decode() feeds a write through it, gathers data bytes into one line and
 * has describeCommand() name each command. Bytes must come in stream order, because both the
 * framer's place and the divide-by-5 setting carry over to later writes.
 */
#include "command_decoder.h"

#include <cmath>
#include <cstdio>

#include "usbbridge.h"

bool engineHasDivideBy5(uint32_t deviceType) {
    return deviceType == UB_DEVICE_DUAL_HIGH_SPEED || deviceType == UB_DEVICE_QUAD_HIGH_SPEED ||
           deviceType == UB_DEVICE_SINGLE_HIGH_SPEED;
}

std::optional<ShiftSpec> shiftSpecOf(uint8_t opcode) {
    // Example: 0x11 passes, since 0x11 & 0xC0 is 0 and 0x11 & 0x30 is 0x10; its bits 4 and 0 then
    // give bytes out on the falling edge, MSB first.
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
    if (!shift) {
        return 0;
    }
    // Length fields hold the count minus one. The mask drops the upper five bits of the operand,
    // so a bit count stays within 1 to 8 whatever the host sent.
    if (shift->bitCount) {
        return (operands[0] & 0x07u) + 1u;
    }
    // Low byte first: operands 05 00 give 6 bytes, and FF FF give 65536, which no longer fits 16
    // bits.
    return (static_cast<uint32_t>(operands[0]) | (static_cast<uint32_t>(operands[1]) << 8)) + 1u;
}

uint32_t EngineCommand::dataBytes() const {
    if (!shift || !shift->out) {
        return 0;
    }
    // Meaningful only once the operands are stored. A bit command carries one whole data byte even
    // when it shifts fewer than 8 bits.
    return shift->bitCount ? 1u : length();
}

namespace {

// Operand bytes of an opcode, or nothing when the chip does not know it.
std::optional<uint8_t> operandsOf(uint8_t opcode, uint32_t deviceType) {
    if (auto s = shiftSpecOf(opcode)) {
        return static_cast<uint8_t>(s->bitCount ? 1 : 2);
    }
    switch (opcode) {
        case engine_cmd::kSetLowPins:
        case engine_cmd::kSetHighPins:
        case engine_cmd::kSetClockDivisor:
            return 2;
        case engine_cmd::kGetLowPins:
        case engine_cmd::kGetHighPins:
        case engine_cmd::kLoopbackOn:
        case engine_cmd::kLoopbackOff:
        case engine_cmd::kFlushToHost:
            return 0;
        case engine_cmd::kDivideBy5Off:
        case engine_cmd::kDivideBy5On:
            // The same byte is a command on one chip and a bad command on another, so the framer
            // must be built with the right device type.
            if (engineHasDivideBy5(deviceType)) {
                return 0;
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

std::string hex2(uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

const char *edgeName(bool falling) {
    return falling ? "falling edge" : "rising edge";
}

std::string plural(uint32_t n, const char *unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

}  // namespace

CommandFramer::Event CommandFramer::feed(uint8_t byte) {
    Event ev;
    switch (state_) {
        case State::Opcode: {
            // Starts from a blank command, so no operand or shift setting of the previous one
            // survives.
            current_ = EngineCommand{};
            current_.opcode = byte;
            const auto operands = operandsOf(byte, deviceType_);
            current_.known = operands.has_value();
            // An unknown opcode gets no operands, so it is reported at once as a complete command
            // with known false, and the next byte is read as an opcode.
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
            // The index counts from 0, while dataSeen_ already includes this byte: the last byte
            // of a 6-byte command has index 5 and brings dataSeen_ to 6, which ends the command.
            ev.dataIndex = dataSeen_++;
            if (dataSeen_ == current_.dataBytes()) {
                state_ = State::Opcode;
            }
            return ev;
    }
    ev.kind = Kind::Command;
    ev.command = current_;
    // The data state is entered only when at least one byte is due; with none, the equality test
    // there would never match. For 11 05 00 the third byte yields the command and the next six are
    // data.
    state_ = current_.dataBytes() > 0 ? State::Data : State::Opcode;
    return ev;
}

double engineClockHz(bool divideBy5, uint16_t divisor) {
    // The sum is made in double, so divisor 65535 does not wrap to zero. Divisor 5 gives 5 MHz, or
    // 1 MHz with divide-by-5 on.
    return (divideBy5 ? 6'000'000.0 : 30'000'000.0) / (static_cast<double>(divisor) + 1.0);
}

std::string describeCommand(const EngineCommand &c, bool divideBy5) {
    if (!c.known) {
        return "bad command " + hex2(c.opcode);
    }
    if (c.shift) {
        const ShiftSpec &s = *c.shift;
        std::string text = s.bitCount ? "bits" : "bytes";
        if (s.out) {
            text += std::string(" out ") + edgeName(s.outFalling);
        }
        if (s.in) {
            text += std::string(" in ") + edgeName(s.inFalling);
        }
        text += s.lsbFirst ? " LSB first " : " MSB first ";
        return text + plural(c.length(), s.bitCount ? "bit" : "byte");
    }
    const uint8_t a = c.operands[0];
    const uint8_t b = c.operands[1];
    switch (c.opcode) {
        case engine_cmd::kSetLowPins:
            return "set low pins value " + hex2(a) + " direction " + hex2(b);
        case engine_cmd::kGetLowPins:
            return "get low pins";
        case engine_cmd::kSetHighPins:
            return "set high pins value " + hex2(a) + " direction " + hex2(b);
        case engine_cmd::kGetHighPins:
            return "get high pins";
        case engine_cmd::kLoopbackOn:
            return "loopback on";
        case engine_cmd::kLoopbackOff:
            return "loopback off";
        case engine_cmd::kSetClockDivisor: {
            const auto divisor = static_cast<uint16_t>(a | (b << 8));
            const double hz = engineClockHz(divideBy5, divisor);
            return "clock divisor " + std::to_string(divisor) + " (" +
                   std::to_string(static_cast<uint64_t>(std::llround(hz))) + " Hz)";
        }
        case engine_cmd::kFlushToHost:
            return "flush to host";
        case engine_cmd::kDivideBy5Off:
            return "divide by 5 off";
        case engine_cmd::kDivideBy5On:
            return "divide by 5 on";
        default:
            return "command " + hex2(c.opcode);
    }
}

CommandDecoder::CommandDecoder(uint32_t deviceType)
    : deviceType_(deviceType), framer_(deviceType), divideBy5_(engineHasDivideBy5(deviceType)) {}

void CommandDecoder::reset() {
    // Drops a partial command along with the clock setting, so the next byte decoded is an opcode.
    framer_.clear();
    divideBy5_ = engineHasDivideBy5(deviceType_);
}

std::vector<std::string> CommandDecoder::decode(const uint8_t *bytes, size_t count) {
    constexpr size_t kShownDataBytes = 16;
    std::vector<std::string> lines;
    std::string data;
    size_t dataCount = 0;
    // Closes the current run of data bytes as one line; does nothing without a run, so it can be
    // called before every command.
    auto endData = [&] {
        if (dataCount == 0) {
            return;
        }
        if (dataCount > kShownDataBytes) {
            data += " (" + std::to_string(dataCount) + " bytes)";
        }
        lines.push_back("data" + data);
        data.clear();
        dataCount = 0;
    };
    for (size_t i = 0; i < count; ++i) {
        const CommandFramer::Event ev = framer_.feed(bytes[i]);
        if (ev.kind == CommandFramer::Kind::Data) {
            // Every data byte is counted but only the first 16 are printed: a run of 20 shows 16
            // values and then "(20 bytes)".
            if (dataCount++ < kShownDataBytes) {
                char text[4];
                std::snprintf(text, sizeof text, " %02X", ev.data);
                data += text;
            }
            continue;
        }
        // Any byte that is not data ends the run, which puts the data line ahead of the command
        // that follows it.
        endData();
        if (ev.kind == CommandFramer::Kind::Command) {
            // Named before the setting below changes, so a divisor command is shown with the rate
            // in force when it arrives.
            lines.push_back(describeCommand(ev.command, divideBy5_));
            if (ev.command.known && ev.command.opcode == engine_cmd::kDivideBy5Off) {
                divideBy5_ = false;
            } else if (ev.command.known && ev.command.opcode == engine_cmd::kDivideBy5On) {
                divideBy5_ = true;
            }
        }
    }
    // A run still open at the end of this write is listed now; its remaining bytes get a line and
    // a count of their own in the next call.
    endData();
    return lines;
}
