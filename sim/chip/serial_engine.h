// The chip's side of one channel: the bit mode, the command interpreter of the serial engine,
// its clock, its pins and the answers it queues for the host.
//
// The interpreter takes any byte stream and keeps its place across writes: an opcode, its
// operands and the data of a shifting command may arrive split over any number of writes. The
// engine clocks data bit by bit into its pin world and advances its simulated time by the time
// of every command (below); answers go to the host link stamped with the host time at which the
// bus produced them.
//
// Time of a command, in both timings: the engine reads it one byte per period of its master
// clock (60 MHz, or 12 MHz with divide-by-5 on and on the full-speed chip), opcode and operands,
// and then acts. So a pin
// command takes 3 periods (50 ns, or 250 ns with divide-by-5), a flush or a pin sample 1, an
// unknown byte 1, and a shifting command its 2 or 3 header periods and then one clock period
// per bit at the programmed rate (its data bytes are clocked as they come and add nothing).
// No two commands change the pins at the same instant. The host does not see the reading
// time: answers and flushes reach it as if only the clocking took time, and in real timing
// the bus's next idle time absorbs it again.
//
// How this chip behaves where the command format leaves room:
// - Opcodes below 0x80 shift data by their bits, but one with bit 6 set, or with neither data
//   out (bit 4) nor data in (bit 5), is not a command: it is answered 0xFA and the byte, and
//   the next byte is an opcode. Above 0x80 only 0x80 to 0x87 are known, and 0x8A/0x8B on the
//   high-speed types; everything else is answered the same way.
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
// - In reset mode written bytes count as serial data and drive nothing.
#ifndef USBBRIDGE_SIM_CHIP_SERIAL_ENGINE_H
#define USBBRIDGE_SIM_CHIP_SERIAL_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "chip/chip_model.h"
#include "chip/commands.h"
#include "chip/engine_faults.h"
#include "chip/host_link.h"
#include "chip/pin_world.h"
#include "chip/pins.h"
#include "chip/sim_time.h"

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

struct EngineOptions {
    ChipType chip = ChipType::DualHighSpeed;
    EngineFaults faults;
};

class SerialEngine {
  public:
    SerialEngine(EngineOptions options, PinWorld &world, HostLink &link, HostTime now);

    // The host's write: in reset mode the bytes leave as serial data, in engine mode the
    // interpreter executes them. Returns at once; answers reach the host through the link.
    void write(const uint8_t *bytes, size_t count, HostTime now);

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
    bool divideBy5() const { return divideBy5_; }
    uint16_t divisor() const { return divisor_; }
    double clockHz() const { return engineClockHz(model_, divideBy5_, divisor_); }
    const ChipModel &model() const { return model_; }
    bool midCommand() const { return framer_.midCommand(); }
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
    void execute(const EngineCommand &command);
    void shiftData(const ShiftSpec &spec, uint32_t length);  // commands without data out
    uint8_t shiftByte(const ShiftSpec &spec, uint8_t out, int bits);
    // n bytes of a byte-counted command; `out` the data sent (null for a command without).
    void shiftBytes(const ShiftSpec &spec, const uint8_t *out, size_t n);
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
    bool divideBy5_ = false;
    uint16_t divisor_ = 0;

    uint64_t ticks_ = 0;  // bus time in periods of the 60 MHz master clock
    HostTime busyUntil_;
    // Host time at which bus time anchorTicks_ was reached; reading time moves anchorTicks_
    // on with the bus, as the host does not see it.
    HostTime anchorHost_;
    uint64_t anchorTicks_ = 0;
    uint64_t commandLead_ = 0;  // command time the bus is ahead of the host's clock by

    uint64_t bytesWritten_ = 0;
    uint64_t serialBytes_ = 0;
    uint64_t answersProduced_ = 0;
    std::function<void(const EngineActivity &)> observer_;
    std::vector<uint8_t> answers_;  // scratch of shiftBytes
};

#endif  // USBBRIDGE_SIM_CHIP_SERIAL_ENGINE_H
