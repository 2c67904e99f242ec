// The chip's side of one channel: the bit mode, the command interpreter of the serial engine,
// its clock, its pins and the answers it queues for the host.
//
// The interpreter takes any byte stream and keeps its place across writes: an opcode, its
// operands and the data of a shifting command may arrive split over any number of writes. The
// engine clocks data bit by bit into its pin world and advances its simulated time by the time
// of every command (below); answers go to the host link stamped with the host time at which the
// bus produced them.
//
// Written bytes wait in the chip's command buffer until the engine takes them, so the host can
// hand over no more than the buffer holds ahead of the engine: take() accepts bytes only as the
// engine makes room, at the engine's pace. The engine makes an answer only while the answer path
// has room for it (HostLink::answerRoom); otherwise it stalls before the command that needs the
// room, with its clock stopped, until a read makes room (resume()). The engine runs ahead of the
// host's clock: a command is executed when its bytes are taken, with the host times at which
// the bus would reach it.
//
// Time of a command, in both timings: the engine reads it one byte per period of its master
// clock (60 MHz, or 12 MHz with divide-by-5 on and on the full-speed chip), opcode and operands,
// and then acts. So a pin
// command takes 3 periods (50 ns, or 250 ns with divide-by-5), a flush or a pin sample 1, an
// unknown byte 1, and a shifting command or clocks without data their 2 or 3 header periods
// and then one clock period per bit at the programmed rate (data bytes are clocked as they come
// and add nothing); with three-phase clocking a bit takes one and a half clock periods.
// No two commands change the pins at the same instant. The host does not see the reading
// time: answers and flushes reach it as if only the clocking took time, and in real timing
// the bus's next idle time absorbs it again.
//
// How this chip behaves where the command format leaves room:
// - Opcodes below 0x80 shift data by their bits, but one with bit 6 set, or with neither data
//   out (bit 4) nor data in (bit 5), is not a command: it is answered 0xFA and the byte, and
//   the next byte is an opcode. Above 0x80 only 0x80 to 0x87 are known, and on the high-speed
//   types 0x88 to 0x8F (waits for the I/O line, divide-by-5, three-phase clocking, clocks
//   without data), 0x94 to 0x97 (clocking until the I/O line, adaptive clocking) and 0x9C/0x9D
//   (bytes of clocks until the I/O line); everything else is answered the same way. The dual
//   full-speed chip knows none of these (that it has no waits either is a guess:
//   chip_model.cpp).
// - Three-phase clocking adds a third half period at idle after each bit's trailing edge, data
//   out holding the bit; clocking without data toggles the clock and leaves line 1 as it is,
//   sampling nothing. Clocks without data go to the bus in whole bytes where a shift's would;
//   three-phase bits always go edge by edge (the bus takes only two-phase bytes whole).
// - The I/O line is low-byte line 5, chip select 2's. The waits and clocking until its level
//   sense it once as they start: nothing on the bus changes it meanwhile (an input at its fixed
//   level, or the chip's own output), so a level already there ends them at once, before any
//   clock, and a level that is not never comes. A wait or a clocking without end is a stall
//   (stall()) that only dropping the command ends; 0x9C/0x9D clock all their bytes or none.
// - Adaptive clocking waits at each clock edge for the return clock on low-byte line 7 to take
//   the clock's level; following adds no time. With the line fixed (an input at its level, or
//   the chip's output) the engine stalls at the first edge it does not follow, the clock left at
//   that edge's level, and the rest of the command is not clocked: its answer does not come.
//   Adaptive bits, like three-phase ones, go edge by edge.
// - Bits-in answers: MSB first fills the low end (last bit in bit 0), LSB first the high end
//   (last bit in bit 7), as one shift register does. Bytes are the same either way.
// - Loopback feeds the bit the chip shifts out in that cycle back as data in, whatever the
//   edges; without data out it feeds back the level of line 1. Pin samples are not looped.
// - Data out that changes on the trailing edge is put out at the start of its bit; after a
//   command, line 1 keeps the last bit shifted and the clock is back at its idle level.
// - Power-up and device reset: engine off (reset mode), loopback off, divisor 0 with
//   divide-by-5 on where the chip has it (6 MHz; 6 MHz too on the full-speed type, whose master
//   clock is a fixed 12 MHz), both pin bytes inputs. Switching the bit mode keeps clock,
//   loopback and pins.
// - The high pin byte has the lines the chip model gives (eight, four on the dual full-speed
//   chip, none on the quad chip, whose engine answers 0x82 and 0x83 as bad commands): the
//   others are never driven and read low.
// - In reset mode written bytes count as serial data and drive nothing.
#ifndef USBBRIDGE_SIM_CHIP_SERIAL_ENGINE_H
#define USBBRIDGE_SIM_CHIP_SERIAL_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/pin_world.h"
#include "base/sim_time.h"
#include "chip/chip_model.h"
#include "chip/commands.h"
#include "chip/engine_faults.h"
#include "chip/host_link.h"
#include "chip/pins.h"

// The chip's bit modes, as the mode byte the chip receives codes them.
constexpr uint8_t kBitModeReset = 0;   // the interface's serial port; the engine is off
constexpr uint8_t kBitModeEngine = 2;  // written bytes are serial engine commands

// What the engine did, for a trace: a command it executed, with the divide-by-5 setting the
// command found (`command` set), or bytes it took as serial data in reset mode.
struct EngineActivity {
    const EngineCommand *command = nullptr;
    const ChipModel *model = nullptr;
    bool divideBy5 = false;
    size_t serialBytes = 0;
};

// Why the engine stands still.
enum class EngineStall {
    None,
    AnswerRoom,   // before a command that needs room in the answer path; a read ends it
    IoLine,       // a wait for the I/O line, or clocking until it, that never ends
    ReturnClock,  // adaptive clocking: the return clock did not follow an edge
};

struct EngineOptions {
    ChipType chip = ChipType::DualHighSpeed;
    EngineFaults faults;
};

class SerialEngine {
  public:
    SerialEngine(EngineOptions options, PinWorld &world, HostLink &link, HostTime now);

    // What take() did: the bytes the command buffer took, the host time at which it took the
    // last of them, and whether it stopped because the engine is stalled (only a read that makes
    // room, or a purge, lets it go on).
    struct Taken {
        size_t count = 0;
        HostTime at;
        bool stalled = false;
    };

    // The host's bytes, offered from host time `from` on: in reset mode they leave as serial
    // data, all at once; in engine mode the command buffer takes each as soon as it has room
    // for it, but not after `deadline`, and the interpreter executes them. Answers reach the
    // host through the link. In instant timing room comes only from the engine, never from time.
    Taken take(const uint8_t *bytes, size_t count, HostTime from,
               HostTime deadline = HostTime::max());
    // take() from `now` without a deadline, for callers that only feed streams; returns the
    // count taken.
    size_t write(const uint8_t *bytes, size_t count, HostTime now) {
        return take(bytes, count, now).count;
    }
    // The host made room in the answer path at `now`: an engine stalled for room goes on.
    void resume(HostTime now);
    // Whether the engine stands still, and why. A stall on a line level is for good: nothing
    // changes the line while the engine waits, so only dropping the command (a purge of the
    // partial command, a reset, a bit-mode change) ends it.
    EngineStall stall() const;
    bool stalled() const { return stall() != EngineStall::None; }

    // kBitModeReset switches the engine off, kBitModeEngine on; every switch drops a partial
    // command. Other modes are not modelled: returns false and changes nothing.
    bool setBitMode(uint8_t mask, uint8_t mode);

    // Device reset: the state after power-up (engine off, loopback off, clock at its reset
    // rate, all pins inputs), both buffers emptied (the answers through the link's own reset).
    void reset(HostTime now);

    // Drops the bytes of a command not yet complete: the next byte is an opcode.
    void dropPartialCommand();

    bool engineMode() const { return engineMode_; }
    bool loopback() const { return loopback_; }
    bool threePhase() const { return threePhase_; }
    bool adaptive() const { return adaptive_; }
    bool divideBy5() const { return divideBy5_; }
    uint16_t divisor() const { return divisor_; }
    double clockHz() const { return engineClockHz(model_, divideBy5_, divisor_); }
    const ChipModel &model() const { return model_; }
    // True while a command is not complete or written bytes wait to be executed.
    bool midCommand() const { return framer_.midCommand() || inputPos_ < input_.size(); }
    PinBankState pins(PinBank bank) const { return pins_.state(bank); }

    // Simulated time of the channel: nanoseconds of bus time since it was created.
    SimTime simTime() const;

    // Host time at which the bus finishes clocking what has been written (reading time left
    // out); in real timing an answer is not produced before its command has been clocked.
    HostTime busyUntil() const { return busyUntil_; }

    uint64_t bytesWritten() const { return bytesWritten_; }
    uint64_t serialBytesSent() const { return serialBytes_; }  // written in reset mode

    // Told of every command executed and of serial data taken; none by default, so an engine
    // nobody watches describes nothing.
    void setObserver(std::function<void(const EngineActivity &)> observer) {
        observer_ = std::move(observer);
    }

  private:
    // Bytes in the command buffer at host time t: taken and not yet executed by then.
    size_t commandRoom(HostTime t);
    // The next host time after t at which the engine takes a byte it already executed.
    std::optional<HostTime> roomAfter(HostTime t) const;
    void run(HostTime now);
    bool step();  // one step of the interpreter; false when it must stop (no input, stalled)
    void consumed(uint64_t bytes);
    size_t answersOf(const EngineCommand &command) const;
    void execute(const EngineCommand &command);
    // The bits sampled, or nothing when the return clock stalled the engine on the way.
    std::optional<uint8_t> shiftByte(const ShiftSpec &spec, uint8_t out, int bits);
    // n bytes of a byte-counted command; `out` the data sent (null for a command without).
    // Returns the bytes begun: fewer than n when the return clock stalled the engine.
    size_t shiftBytes(const ShiftSpec &spec, const uint8_t *out, size_t n);
    // A clock edge to `level`; false when adaptive clocking stalls there.
    bool clockEdge(bool level);
    bool sensedLowLine(int line);
    // Whether the answers to come reach the host as they are (no answer fault in effect).
    bool answersWhole() const;
    HostTime hostTimeAt(uint64_t ticks) const;
    bool sampleDataIn(bool loopbackBit);
    void answer(uint8_t byte);
    HostTime hostTimeNow() const;
    uint64_t halfPeriodTicks() const;
    uint64_t masterPeriodTicks() const;
    void passCommandTime(const EngineCommand &command);
    void powerUpState();

    EngineOptions options_;
    const ChipModel &model_;
    EnginePins pins_;
    HostLink &link_;
    CommandFramer framer_;

    bool engineMode_ = false;
    bool loopback_ = false;
    bool threePhase_ = false;  // each bit three half periods, data held across the third
    bool adaptive_ = false;    // each clock edge waits for the return clock on line 7
    bool divideBy5_ = false;
    uint16_t divisor_ = 0;

    uint64_t ticks_ = 0;  // bus time in periods of the 60 MHz master clock
    HostTime busyUntil_;
    // Host time at which bus time anchorTicks_ was reached; reading time moves anchorTicks_
    // on with the bus, as the host does not see it.
    HostTime anchorHost_;
    uint64_t anchorTicks_ = 0;
    uint64_t commandLead_ = 0;  // command time the bus is ahead of the host's clock by

    // The command buffer: bytes taken and not yet executed, from inputPos_ on; and, for the
    // bytes executed ahead of the host's clock, when the engine took them (stream position
    // reached, host time), so the buffer's room at any instant is known.
    std::vector<uint8_t> input_;
    size_t inputPos_ = 0;
    uint64_t taken_ = 0;        // bytes taken into the buffer since power-up
    uint64_t executed_ = 0;     // of those, executed
    uint64_t takenBefore_ = 0;  // executed at or before the oldest mark
    std::deque<std::pair<uint64_t, HostTime>> marks_;
    bool stalled_ = false;
    std::optional<EngineCommand> held_;  // framed, waiting for answer room to execute
    ShiftSpec clockSpec_;                // a bytes-in command being clocked
    uint32_t clockLeft_ = 0;             // its bytes still to clock
    uint64_t runStartTicks_ = 0;         // where the data run being counted began
    // A stall on a line level, for good until the command is dropped; stalled_ is the stall for
    // answer room, which every run looks at again.
    EngineStall lineStall_ = EngineStall::None;

    uint64_t bytesWritten_ = 0;
    uint64_t serialBytes_ = 0;
    uint64_t answersProduced_ = 0;
    std::function<void(const EngineActivity &)> observer_;
    std::vector<uint8_t> answers_;  // scratch of shiftBytes
};

#endif  // USBBRIDGE_SIM_CHIP_SERIAL_ENGINE_H
