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
    threePhase_ = false;
    adaptive_ = false;
    divideBy5_ = model_.divideBy5;
    divisor_ = 0;
    dropPartialCommand();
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

namespace {

// Marks of when the engine took the bytes of a long data run, so that the command buffer's room
// grows as the run goes rather than all at its end.
constexpr uint64_t kMarkEvery = 512;

// Clocks without data: neither data out nor data in, so line 1 holds and nothing is sampled.
constexpr ShiftSpec kNoData{};

// Low-byte lines the engine senses beyond data in: the I/O line of the waits and of clocking
// until a level, and the return clock of adaptive clocking.
constexpr int kIoLine = 5;
constexpr int kReturnClockLine = 7;

}  // namespace

SerialEngine::Taken SerialEngine::take(const uint8_t *bytes, size_t count, HostTime from,
                                       HostTime deadline) {
    Taken r;
    r.at = from;
    if (!engineMode_) {
        run(from);
        bytesWritten_ += count;
        serialBytes_ += count;
        if (count > 0 && observer_) {
            EngineActivity a;
            a.serialBytes = count;
            observer_(a);
        }
        r.count = count;
        return r;
    }
    HostTime t = from;
    while (r.count < count) {
        const size_t room = commandRoom(t);
        if (room == 0) {
            const std::optional<HostTime> next = roomAfter(t);
            if (!next) {
                r.stalled = true;
                break;
            }
            if (*next > deadline) {
                break;
            }
            t = *next;
            continue;
        }
        const size_t k = std::min(room, count - r.count);
        input_.insert(input_.end(), bytes + r.count, bytes + r.count + k);
        taken_ += k;
        r.count += k;
        r.at = t;
        run(t);
    }
    return r;
}

size_t SerialEngine::commandRoom(HostTime t) {
    // Marks up to t are past for every later question: take() asks with times that only grow.
    while (!marks_.empty() && marks_.front().second <= t) {
        takenBefore_ = marks_.front().first;
        marks_.pop_front();
    }
    // In instant timing the engine takes a byte the moment it executes it.
    const uint64_t gone = link_.timing() == HostLinkTiming::Instant ? executed_ : takenBefore_;
    const uint64_t held = taken_ - gone;
    const size_t size = model_.commandBufferBytes;
    return held < size ? static_cast<size_t>(size - held) : 0;
}

std::optional<HostTime> SerialEngine::roomAfter(HostTime t) const {
    if (link_.timing() == HostLinkTiming::Instant) {
        return std::nullopt;
    }
    for (const auto &m : marks_) {
        if (m.second > t) {
            return m.second;
        }
    }
    return std::nullopt;
}

void SerialEngine::resume(HostTime now) {
    if (engineMode_ && (stalled_ || held_ || clockLeft_ > 0 || inputPos_ < input_.size())) {
        run(now);
    }
}

void SerialEngine::run(HostTime now) {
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
    // The bus carries on from where it stopped, or starts now if it went idle.
    anchorHost_ = std::max(now, busyUntil_);
    anchorTicks_ = ticks_;
    stalled_ = false;
    if (engineMode_) {
        while (step()) {
        }
    }
    if (inputPos_ == input_.size()) {
        input_.clear();
        inputPos_ = 0;
    }
    busyUntil_ = hostTimeNow();
}

void SerialEngine::consumed(uint64_t bytes) {
    const uint64_t first = executed_;
    executed_ += bytes;
    if (link_.timing() == HostLinkTiming::Instant) {
        return;
    }
    auto mark = [this](uint64_t position, HostTime t) {
        if (!marks_.empty() && marks_.back().second >= t) {
            marks_.back().first = position;
        } else {
            marks_.emplace_back(position, t);
        }
    };
    if (bytes > kMarkEvery) {
        // A run clocks its bytes evenly from where it started.
        const HostTime end = hostTimeNow();
        const HostTime start = hostTimeAt(runStartTicks_);
        for (uint64_t j = kMarkEvery; j < bytes; j += kMarkEvery) {
            mark(first + j,
                 start + (end - start) * static_cast<int64_t>(j) / static_cast<int64_t>(bytes));
        }
    }
    mark(executed_, hostTimeNow());
}

size_t SerialEngine::answersOf(const EngineCommand &c) const {
    if (!c.known) {
        return 2;  // the bad-command answer and the byte
    }
    if (c.shift) {
        return c.shift->bitCount && c.shift->in && !c.shift->out ? 1 : 0;
    }
    return c.opcode == engine_cmd::kGetLowPins || c.opcode == engine_cmd::kGetHighPins ? 1 : 0;
}

EngineStall SerialEngine::stall() const {
    if (lineStall_ != EngineStall::None) {
        return lineStall_;
    }
    return stalled_ ? EngineStall::AnswerRoom : EngineStall::None;
}

bool SerialEngine::step() {
    if (lineStall_ != EngineStall::None) {
        return false;  // for good, until the command is dropped
    }
    if (held_) {
        if (link_.answerRoom() < answersOf(*held_)) {
            stalled_ = true;
            return false;
        }
        const EngineCommand c = *held_;
        held_.reset();
        execute(c);
        return true;
    }
    if (clockLeft_ > 0) {
        const size_t room = link_.answerRoom();
        if (room == 0) {
            stalled_ = true;
            return false;
        }
        const auto n = static_cast<uint32_t>(std::min<size_t>(clockLeft_, room));
        clockLeft_ -= n;
        shiftBytes(clockSpec_, nullptr, n);
        return true;
    }
    if (inputPos_ == input_.size()) {
        return false;
    }
    const EngineCommand *data = framer_.dataCommand();
    if (data && data->shift->in && link_.answerRoom() == 0) {
        stalled_ = true;
        return false;
    }
    if (data && !data->shift->bitCount) {
        // The data of a byte-counted command goes as one run, as far as the buffer holds it and
        // the answer path has room.
        const ShiftSpec spec = *data->shift;
        size_t n = std::min<size_t>(input_.size() - inputPos_, framer_.dataLeft());
        if (spec.in) {
            n = std::min(n, link_.answerRoom());
        }
        framer_.takeData(static_cast<uint32_t>(n));
        runStartTicks_ = ticks_;
        // A stall on the return clock leaves the bytes after it in the buffer.
        n = shiftBytes(spec, input_.data() + inputPos_, n);
        inputPos_ += n;
        consumed(n);
        return true;
    }
    ++bytesWritten_;
    const CommandFramer::Event ev = framer_.feed(input_[inputPos_++]);
    if (ev.kind == CommandFramer::Kind::Command) {
        if (observer_) {
            EngineActivity a;
            a.command = &ev.command;
            a.model = &model_;
            a.divideBy5 = divideBy5_;
            observer_(a);
        }
        passCommandTime(ev.command);
        consumed(1);
        if (link_.answerRoom() < answersOf(ev.command)) {
            held_ = ev.command;
            stalled_ = true;
            return false;
        }
        execute(ev.command);
    } else if (ev.kind == CommandFramer::Kind::Data) {
        const ShiftSpec &spec = *ev.command.shift;
        const int bits = spec.bitCount ? static_cast<int>(ev.command.length()) : 8;
        const std::optional<uint8_t> in = shiftByte(spec, ev.data, bits);
        consumed(1);
        if (spec.in && in) {
            answer(*in);
        }
    } else {
        consumed(1);
    }
    return true;
}

void SerialEngine::execute(const EngineCommand &c) {
    if (!c.known) {
        answer(engine_cmd::kBadCommandAnswer);
        answer(c.opcode);
        return;
    }
    if (c.shift) {
        // Commands with data out clock each data byte as it arrives; bytes in are clocked as
        // the answer path has room for them.
        if (!c.shift->out) {
            if (c.shift->bitCount) {
                if (const auto in = shiftByte(*c.shift, 0, static_cast<int>(c.length()))) {
                    answer(*in);
                }
            } else {
                clockSpec_ = *c.shift;
                clockLeft_ = c.length();
            }
        }
        return;
    }
    const PinBankState operands{c.operands[0], c.operands[1]};
    switch (c.opcode) {
        case engine_cmd::kSetLowPins:
            pins_.set(PinBank::Low, operands, simTime());
            break;
        case engine_cmd::kSetHighPins: {
            // Only the lines the chip has are driven; the others stay inputs.
            const uint8_t lines = model_.highLines;
            pins_.set(PinBank::High,
                      PinBankState{static_cast<uint8_t>(operands.value & lines),
                                   static_cast<uint8_t>(operands.direction & lines)},
                      simTime());
            break;
        }
        case engine_cmd::kGetLowPins:
            answer(pins_.sample(PinBank::Low, simTime()));
            break;
        case engine_cmd::kGetHighPins:
            // Lines the chip does not have read low.
            answer(static_cast<uint8_t>(pins_.sample(PinBank::High, simTime()) & model_.highLines));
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
        case engine_cmd::kThreePhaseOn:
            threePhase_ = true;
            break;
        case engine_cmd::kThreePhaseOff:
            threePhase_ = false;
            break;
        case engine_cmd::kClockBits:
            shiftByte(kNoData, 0, static_cast<int>(c.length()));
            break;
        case engine_cmd::kClockBytes:
            shiftBytes(kNoData, nullptr, c.length());
            break;
        case engine_cmd::kAdaptiveOn:
            adaptive_ = true;
            break;
        case engine_cmd::kAdaptiveOff:
            adaptive_ = false;
            break;
        case engine_cmd::kWaitLineHigh:
        case engine_cmd::kWaitLineLow:
        case engine_cmd::kClockUntilHigh:
        case engine_cmd::kClockUntilLow: {
            // Nothing on the bus moves the I/O line while the engine waits or clocks (it is an
            // input at a fixed level, or the chip's own output), so the level is there now or
            // never; clocking that never ends stands for a stall too.
            const bool high =
                c.opcode == engine_cmd::kWaitLineHigh || c.opcode == engine_cmd::kClockUntilHigh;
            if (sensedLowLine(kIoLine) != high) {
                lineStall_ = EngineStall::IoLine;
            }
            break;
        }
        case engine_cmd::kClockBytesUntilHigh:
        case engine_cmd::kClockBytesUntilLow:
            // As above: all the bytes of clocks, or none when the level is there already.
            if (sensedLowLine(kIoLine) != (c.opcode == engine_cmd::kClockBytesUntilHigh)) {
                shiftBytes(kNoData, nullptr, c.length());
            }
            break;
        default:
            break;
    }
}

bool SerialEngine::answersWhole() const {
    const EngineFaults &f = options_.faults;
    return !f.silent && f.dropEvery == 0 && answersProduced_ >= f.dropFirst &&
           bytesWritten_ > f.answerAfterBytes;
}

size_t SerialEngine::shiftBytes(const ShiftSpec &spec, const uint8_t *out, size_t n) {
    // Whole bytes where the pin world can take them so (two-phase bytes without waits for the
    // return clock, every answer going to the host unharmed); the same bytes edge by edge
    // otherwise.
    if (!spec.lsbFirst && !threePhase_ && !adaptive_ && (!spec.in || answersWhole())) {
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
            return n;
        }
    }
    for (size_t j = 0; j < n; ++j) {
        if (spec.out) {
            ++bytesWritten_;
        }
        const std::optional<uint8_t> in = shiftByte(spec, spec.out ? out[j] : 0, 8);
        if (!in) {
            return j + 1;
        }
        if (spec.in) {
            answer(*in);
        }
    }
    return n;
}

// One clock cycle per bit, starting and ending at the clock's idle level: half a period to the
// leading edge, half a period to the trailing edge, and with three-phase clocking a third half
// period at idle. Data out that changes on the trailing edge is put out at the start of its bit,
// which is the previous bit's trailing edge (or its third phase's end); data out that changes on
// the leading edge goes out right after that edge. A spec with neither data out nor data in
// only clocks: line 1 holds its level. Nothing comes back when the return clock stalls it.
std::optional<uint8_t> SerialEngine::shiftByte(const ShiftSpec &spec, uint8_t out, int bits) {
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
        if (!clockEdge(!idle)) {
            return std::nullopt;
        }
        if (spec.out && outOnLeading) {
            pins_.setLowLine(1, bit, simTime());
        }
        ticks_ += half;
        if (spec.in && !inOnLeading) {
            got = sampleDataIn(looped);
        }
        if (!clockEdge(idle)) {
            return std::nullopt;
        }
        if (threePhase_) {
            // The third phase: the clock rests at idle and data out holds the bit.
            ticks_ += half;
        }
        // One shift register: MSB first shifts left into bit 0, LSB first right into bit 7.
        if (spec.lsbFirst) {
            in = static_cast<uint8_t>((in >> 1) | (got ? 0x80 : 0));
        } else {
            in = static_cast<uint8_t>((in << 1) | (got ? 1 : 0));
        }
    }
    return in;
}

// With adaptive clocking the engine waits at each edge for the return clock to follow; a
// return clock that does follow adds no time. One that does not never will (it is an input at
// a fixed level, or the chip's own output), so the engine stalls there, the clock left at the
// edge's level.
bool SerialEngine::clockEdge(bool level) {
    pins_.setLowLine(0, level, simTime());
    if (adaptive_ && sensedLowLine(kReturnClockLine) != level) {
        lineStall_ = EngineStall::ReturnClock;
        return false;
    }
    return true;
}

bool SerialEngine::sensedLowLine(int line) {
    return ((pins_.sample(PinBank::Low, simTime()) >> line) & 1u) != 0;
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
    dropPartialCommand();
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
    // The command buffer empties: what waited in it, and a command waiting for answer room.
    input_.clear();
    inputPos_ = 0;
    taken_ = executed_;
    takenBefore_ = executed_;
    marks_.clear();
    held_.reset();
    clockLeft_ = 0;
    stalled_ = false;
    lineStall_ = EngineStall::None;
}
