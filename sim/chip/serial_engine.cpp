#include "chip/serial_engine.h"

#include <algorithm>
#include <chrono>

SerialEngine::SerialEngine(EngineOptions options, PinWorld &world, HostLink &link, HostTime now)
    : options_(options),
      model_(chipModel(options.chip)),
      pins_(world),
      link_(link),
      framer_(model_),
      busyUntil_(now),
      anchorHost_(now) {
    powerUpState();
}

void SerialEngine::powerUpState() {
    engineMode_ = false;
    loopback_ = false;
    divideBy5_ = model_.divideBy5;
    divisor_ = 0;
    framer_.clear();
    pins_.set(PinBank::Low, PinBankState{}, simTime());
    pins_.set(PinBank::High, PinBankState{}, simTime());
}

SimTime SerialEngine::simTime() const {
    return ticksToNs(ticks_);
}

HostTime SerialEngine::hostTimeNow() const {
    return hostTimeAt(ticks_);
}

HostTime SerialEngine::hostTimeAt(uint64_t ticks) const {
    const auto busNs = ticksToNs(ticks - anchorTicks_);
    return anchorHost_ + std::chrono::duration_cast<HostClock::duration>(
                             std::chrono::nanoseconds(static_cast<int64_t>(busNs)));
}

uint64_t SerialEngine::halfPeriodTicks() const {
    return (static_cast<uint64_t>(divisor_) + 1) * masterPeriodTicks();
}

uint64_t SerialEngine::masterPeriodTicks() const {
    return ::masterPeriodTicks(model_, divideBy5_);
}

// Reading a command: one master clock period per byte, before it acts. The host's view moves
// with it (the anchor), so answers and flushes keep the host times of the clocking alone; in
// real timing the next idle time takes it back, so bus time keeps pace with the host's clock.
void SerialEngine::passCommandTime(const EngineCommand &c) {
    const uint64_t t = (1u + c.operandCount) * masterPeriodTicks();
    ticks_ += t;
    anchorTicks_ += t;
    commandLead_ += t;
}

void SerialEngine::write(const uint8_t *bytes, size_t count, HostTime now) {
    // With real timing the bus idles in real time, and what is wired to it sees that time pass:
    // a sensor sampling at its own rate has new data between transfers, as on the bench. With
    // instant timing only bus time counts.
    if (link_.timing() == HostLinkTiming::Real && now > busyUntil_) {
        const auto idleNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - busyUntil_).count();
        const uint64_t idle = nsToTicks(static_cast<uint64_t>(idleNs));
        // The bus went idle only once the engine had also read its commands.
        const uint64_t spent = std::min(idle, commandLead_);
        commandLead_ -= spent;
        ticks_ += idle - spent;
    }
    // The bus carries on from where the last write left it, or starts now if it went idle.
    anchorHost_ = std::max(now, busyUntil_);
    anchorTicks_ = ticks_;
    if (!engineMode_) {
        bytesWritten_ += count;
        serialBytes_ += count;
        if (count > 0 && observer_) {
            EngineActivity a;
            a.serialBytes = count;
            observer_(a);
        }
        busyUntil_ = anchorHost_;
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        // The data of a byte-counted command goes as one run, as far as this write holds it.
        if (const EngineCommand *c = framer_.dataCommand(); c && !c->shift->bitCount) {
            const ShiftSpec spec = *c->shift;
            const auto n = static_cast<uint32_t>(std::min<size_t>(count - i, framer_.dataLeft()));
            framer_.takeData(n);
            shiftBytes(spec, bytes + i, n);
            i += n - 1;
            continue;
        }
        ++bytesWritten_;
        const CommandFramer::Event ev = framer_.feed(bytes[i]);
        if (ev.kind == CommandFramer::Kind::Command) {
            if (observer_) {
                EngineActivity a;
                a.command = &ev.command;
                a.model = &model_;
                a.divideBy5 = divideBy5_;
                observer_(a);
            }
            passCommandTime(ev.command);
            execute(ev.command);
        } else if (ev.kind == CommandFramer::Kind::Data) {
            const ShiftSpec &spec = *ev.command.shift;
            const int bits = spec.bitCount ? static_cast<int>(ev.command.length()) : 8;
            const uint8_t in = shiftByte(spec, ev.data, bits);
            if (spec.in) {
                answer(in);
            }
        }
    }
    busyUntil_ = hostTimeNow();
}

void SerialEngine::execute(const EngineCommand &c) {
    if (!c.known) {
        answer(engine_cmd::kBadCommandAnswer);
        answer(c.opcode);
        return;
    }
    if (c.shift) {
        // Commands with data out clock each data byte as it arrives.
        if (!c.shift->out) {
            shiftData(*c.shift, c.length());
        }
        return;
    }
    const PinBankState operands{c.operands[0], c.operands[1]};
    switch (c.opcode) {
        case engine_cmd::kSetLowPins:
            pins_.set(PinBank::Low, operands, simTime());
            break;
        case engine_cmd::kSetHighPins:
            pins_.set(PinBank::High, operands, simTime());
            break;
        case engine_cmd::kGetLowPins:
            answer(pins_.sample(PinBank::Low, simTime()));
            break;
        case engine_cmd::kGetHighPins:
            answer(pins_.sample(PinBank::High, simTime()));
            break;
        case engine_cmd::kLoopbackOn:
            loopback_ = true;
            break;
        case engine_cmd::kLoopbackOff:
            loopback_ = false;
            break;
        case engine_cmd::kSetClockDivisor:
            divisor_ = static_cast<uint16_t>(c.operands[0] | (c.operands[1] << 8));
            break;
        case engine_cmd::kFlushToHost:
            link_.flush(hostTimeNow());
            break;
        case engine_cmd::kDivideBy5Off:
            divideBy5_ = false;
            break;
        case engine_cmd::kDivideBy5On:
            divideBy5_ = true;
            break;
        default:
            break;
    }
}

void SerialEngine::shiftData(const ShiftSpec &spec, uint32_t length) {
    if (spec.bitCount) {
        answer(shiftByte(spec, 0, static_cast<int>(length)));
        return;
    }
    shiftBytes(spec, nullptr, length);
}

bool SerialEngine::answersWhole() const {
    const EngineFaults &f = options_.faults;
    return !f.silent && f.dropEvery == 0 && answersProduced_ >= f.dropFirst &&
           bytesWritten_ > f.answerAfterBytes;
}

void SerialEngine::shiftBytes(const ShiftSpec &spec, const uint8_t *out, size_t n) {
    // Whole bytes where the pin world can take them so (and every answer goes to the host
    // unharmed); the same bytes edge by edge otherwise.
    if (!spec.lsbFirst && (!spec.in || answersWhole())) {
        const bool idle = pins_.lowLine(0);
        ByteShift whole;
        whole.idleHigh = idle;
        // Without data out the data-out edge bit means nothing: line 1 holds its level.
        whole.outOnLeading = spec.out && spec.outFalling == idle;
        whole.inOnLeading = spec.inFalling == idle;
        whole.out = spec.out;
        whole.in = spec.in && !loopback_;
        whole.startTicks = ticks_;
        whole.halfTicks = halfPeriodTicks();
        const bool mosi = pins_.lowLine(1);
        if (spec.in) {
            answers_.resize(n);
        }
        if (pins_.shiftBytes(whole, spec.out ? out : nullptr, n,
                             whole.in ? answers_.data() : nullptr)) {
            const uint64_t perByte = 16 * whole.halfTicks;
            ticks_ += n * perByte;
            if (spec.out) {
                bytesWritten_ += n;
            }
            if (spec.in) {
                // The loopback joins data out to data in: the bytes sent, or line 1's level.
                if (loopback_) {
                    for (size_t j = 0; j < n; ++j) {
                        answers_[j] = spec.out ? out[j] : (mosi ? 0xFF : 0x00);
                    }
                }
                answersProduced_ += n;
                if (link_.timing() == HostLinkTiming::Instant) {
                    link_.put(answers_.data(), n);
                } else {
                    for (size_t j = 0; j < n; ++j) {
                        link_.put(answers_[j], hostTimeAt(whole.startTicks + (j + 1) * perByte));
                    }
                }
            }
            return;
        }
    }
    for (size_t j = 0; j < n; ++j) {
        if (spec.out) {
            ++bytesWritten_;
        }
        const uint8_t in = shiftByte(spec, spec.out ? out[j] : 0, 8);
        if (spec.in) {
            answer(in);
        }
    }
}

// One clock cycle per bit, starting and ending at the clock's idle level: half a period to the
// leading edge, half a period to the trailing edge. Data out that changes on the trailing edge
// is put out at the start of its bit, which is the previous bit's trailing edge; data out that
// changes on the leading edge goes out right after that edge.
uint8_t SerialEngine::shiftByte(const ShiftSpec &spec, uint8_t out, int bits) {
    const bool idle = pins_.lowLine(0);
    const bool leadingFalls = idle;
    const bool outOnLeading = spec.outFalling == leadingFalls;
    const bool inOnLeading = spec.inFalling == leadingFalls;
    const uint64_t half = halfPeriodTicks();
    uint8_t in = 0;
    for (int i = 0; i < bits; ++i) {
        const int position = spec.lsbFirst ? i : 7 - i;
        const bool bit = ((out >> position) & 1u) != 0;
        // The loopback joins the bit the chip shifts out in this cycle to its input, so both
        // edges see the same bit; without data out it is whatever line 1 holds.
        const bool looped = spec.out ? bit : pins_.lowLine(1);
        bool got = false;
        if (spec.out && !outOnLeading) {
            pins_.setLowLine(1, bit, simTime());
        }
        ticks_ += half;
        if (spec.in && inOnLeading) {
            got = sampleDataIn(looped);
        }
        pins_.setLowLine(0, !idle, simTime());
        if (spec.out && outOnLeading) {
            pins_.setLowLine(1, bit, simTime());
        }
        ticks_ += half;
        if (spec.in && !inOnLeading) {
            got = sampleDataIn(looped);
        }
        pins_.setLowLine(0, idle, simTime());
        // One shift register: MSB first shifts left into bit 0, LSB first right into bit 7.
        if (spec.lsbFirst) {
            in = static_cast<uint8_t>((in >> 1) | (got ? 0x80 : 0));
        } else {
            in = static_cast<uint8_t>((in << 1) | (got ? 1 : 0));
        }
    }
    return in;
}

bool SerialEngine::sampleDataIn(bool loopbackBit) {
    if (loopback_) {
        return loopbackBit;
    }
    return ((pins_.sample(PinBank::Low, simTime()) >> 2) & 1u) != 0;
}

void SerialEngine::answer(uint8_t byte) {
    const EngineFaults &f = options_.faults;
    if (f.silent || bytesWritten_ <= f.answerAfterBytes) {
        return;
    }
    ++answersProduced_;
    if (answersProduced_ <= f.dropFirst) {
        return;
    }
    if (f.dropEvery != 0 && answersProduced_ % f.dropEvery == 0) {
        return;
    }
    link_.put(byte, hostTimeNow());
}

bool SerialEngine::setBitMode(uint8_t /*mask*/, uint8_t mode) {
    if (mode != kBitModeReset && mode != kBitModeEngine) {
        return false;
    }
    engineMode_ = mode == kBitModeEngine;
    framer_.clear();
    return true;
}

void SerialEngine::reset(HostTime now) {
    powerUpState();
    link_.reset(now);
    busyUntil_ = now;
    anchorHost_ = now;
    anchorTicks_ = ticks_;
}

void SerialEngine::dropPartialCommand() {
    framer_.clear();
}
