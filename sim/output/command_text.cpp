/*
 * Turns engine commands into the words a trace shows. The describing functions keep no state: what
 * a command's text depends on besides its own bytes, the chip model and the divide-by-5 setting,
 * is passed in or comes with the activity. The decoder starts from raw bytes instead, so it runs
 * its own framer and follows the divide-by-5 commands itself. It therefore has to be given the
 * bytes of successive writes in order, and a reset whenever the stream starts over.
 */
#include "output/command_text.h"

#include <cmath>
#include <cstdio>

namespace {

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

// The order of the tests matters: an unknown opcode is reported before its other members are
// looked at, and a data shift is described from its decoded settings, so the switch needs no case
// for the shift opcodes.
std::string describeCommand(const EngineCommand &c, const ChipModel &model, bool divideBy5) {
    if (!c.known) {
        return "bad command " + hex2(c.opcode);
    }
    // Each direction is named only if the shift uses it. Three bits going out on the falling edge
    // and in on the rising one, low bit first, read "bits out falling edge in rising edge LSB
    // first 3 bits".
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
            // The low byte comes first: operands 0x05 0x01 make 0x0105, divisor 261.
            const auto divisor = static_cast<uint16_t>(a | (b << 8));
            // The same divisor stands for different rates depending on the chip and its
            // divide-by-5 state, so the trace shows the resulting rate too, rounded to whole
            // hertz.
            const double hz = engineClockHz(model, divideBy5, divisor);
            return "clock divisor " + std::to_string(divisor) + " (" +
                   std::to_string(static_cast<uint64_t>(std::llround(hz))) + " Hz)";
        }
        case engine_cmd::kFlushToHost:
            return "flush to host";
        case engine_cmd::kDivideBy5Off:
            return "divide by 5 off";
        case engine_cmd::kDivideBy5On:
            return "divide by 5 on";
        case engine_cmd::kThreePhaseOn:
            return "three-phase clocking on";
        case engine_cmd::kThreePhaseOff:
            return "three-phase clocking off";
        case engine_cmd::kClockBits:
            return "clock " + plural(c.length(), "bit") + " without data";
        case engine_cmd::kClockBytes:
            return "clock " + plural(c.length(), "byte") + " without data";
        case engine_cmd::kWaitLineHigh:
            return "wait for I/O line high";
        case engine_cmd::kWaitLineLow:
            return "wait for I/O line low";
        case engine_cmd::kClockUntilHigh:
            return "clock until I/O line high";
        case engine_cmd::kClockUntilLow:
            return "clock until I/O line low";
        case engine_cmd::kAdaptiveOn:
            return "adaptive clocking on";
        case engine_cmd::kAdaptiveOff:
            return "adaptive clocking off";
        case engine_cmd::kClockBytesUntilHigh:
            return "clock up to " + plural(c.length(), "byte") + " until I/O line high";
        case engine_cmd::kClockBytesUntilLow:
            return "clock up to " + plural(c.length(), "byte") + " until I/O line low";
        default:
            // A known opcode that has no words here still gets a line, distinct from the "bad
            // command" of an unknown one.
            return "command " + hex2(c.opcode);
    }
}

std::string describeActivity(const EngineActivity &a) {
    // The model is dereferenced only when there is a command; serial data needs none.
    if (a.command) {
        return describeCommand(*a.command, *a.model, a.divideBy5);
    }
    return "serial data " + std::to_string(a.serialBytes) + " bytes";
}

// The framer and the flag are initialised from model_, which must therefore stay declared before
// them in the class.
CommandDecoder::CommandDecoder(ChipType chip)
    : model_(chipModel(chip)), framer_(model_), divideBy5_(model_.divideBy5) {}

void CommandDecoder::reset() {
    framer_.clear();
    divideBy5_ = model_.divideBy5;
}

// Framing and divide-by-5 state last from call to call, but the run of data bytes is local: data
// split over two writes gives a "data" line in each.
std::vector<std::string> CommandDecoder::decode(const uint8_t *bytes, size_t count) {
    constexpr size_t kShownDataBytes = 16;
    std::vector<std::string> lines;
    std::string data;
    size_t dataCount = 0;
    // Closes the current run of data bytes, if there is one. The count includes bytes not shown,
    // so a run of 20 lists the first 16 and then " (20 bytes)".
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
            // Counting goes on past the limit, as endData needs the full number.
            if (dataCount++ < kShownDataBytes) {
                char text[4];
                std::snprintf(text, sizeof text, " %02X", ev.data);
                data += text;
            }
            continue;
        }
        // Data received so far is listed first, which keeps the lines in the order of the bytes.
        endData();
        if (ev.kind == CommandFramer::Kind::Command) {
            // The command is described before its own effect is applied, so a divide-by-5 switch
            // changes the rate shown for later divisors, including those in the same write.
            lines.push_back(describeCommand(ev.command, model_, divideBy5_));
            if (ev.command.known && ev.command.opcode == engine_cmd::kDivideBy5Off) {
                divideBy5_ = false;
            } else if (ev.command.known && ev.command.opcode == engine_cmd::kDivideBy5On) {
                divideBy5_ = true;
            }
        }
    }
    endData();
    return lines;
}
