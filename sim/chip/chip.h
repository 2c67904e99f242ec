// One interface's chip side, assembled: the serial engine, its host link (the chip's answer
// buffer, latency timer and flushes) and the SPI bus its pins are wired to, with the devices on
// it. The three live and die together: the engine drives the bus and answers through the link.
//
// Not thread-safe: the driver's channel serialises every call.
#ifndef USBBRIDGE_SIM_CHIP_CHIP_H
#define USBBRIDGE_SIM_CHIP_CHIP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bus/spi_bus.h"
#include "bus/spi_device.h"
#include "chip/chip_model.h"
#include "chip/engine_faults.h"
#include "chip/host_link.h"
#include "chip/serial_engine.h"

struct ChipOptions {
    ChipType chip = ChipType::DualHighSpeed;
    HostLinkTiming timing = HostLinkTiming::Real;
    uint8_t latencyMs = 16;          // the latency timer at power-up
    size_t hostBufferBytes = 65536;  // the driver's receive buffer the chip sends into
    EngineFaults faults;
    SpiBusOptions bus;  // levels of the lines nothing drives
};

class Chip {
  public:
    Chip(const ChipOptions &options, std::vector<std::unique_ptr<SpiDevice>> devices, HostTime now);

    // The host's bytes, offered from `from` on: in engine mode the command buffer takes them as
    // the engine makes room, until `deadline` (SerialEngine::take), and the engine executes
    // them; in reset mode the chip only counts them. `observer`, when given, is told of every
    // command executed.
    SerialEngine::Taken take(const uint8_t *data, size_t n, HostTime from, HostTime deadline,
                             const std::function<void(const EngineActivity &)> &observer = nullptr);
    // take() without a deadline; returns the count taken.
    size_t write(const uint8_t *data, size_t n, HostTime now,
                 const std::function<void(const EngineActivity &)> &observer = nullptr) {
        return take(data, n, now, HostTime::max(), observer).count;
    }
    // A read as the driver makes it (readWaiting): what it takes makes room in the answer path,
    // and a stalled engine goes on at once.
    size_t read(uint8_t *out, size_t count, std::chrono::milliseconds timeout,
                const HostWaiter &waiter);
    // The host made room at `now` some other way (a purge): a stalled engine goes on.
    void resume(HostTime now) { engine_.resume(now); }
    bool stalled() const { return engine_.stalled(); }

    // Answers waiting for the host, or reaching it by `now`.
    size_t queued(HostTime now) { return link_.queued(now); }
    HostLink &link() { return link_; }

    // Drops every answer, in the chip's buffer and on its way to the host.
    void dropAnswers(HostTime now) {
        link_.purge();
        engine_.resume(now);
    }
    // Drops a command not yet complete: the next byte written is an opcode.
    void dropInput();
    // Power-up state; everything in flight either way is dropped.
    void reset(HostTime now);
    // kBitModeEngine turns the engine on; any other mode leaves it off (written bytes are serial
    // data). Drops a partial command.
    void setBitMode(uint8_t mask, uint8_t mode);
    void setLatencyTimer(uint8_t ms, HostTime now) { link_.setLatencyTimer(ms, now); }

    // What the bus's devices keep in files, written now (SpiBus::save).
    bool save(std::string &error) { return bus_.save(error); }

    // Records the lines of the bus from now on into `scope`.
    void traceWaveform(std::shared_ptr<LineRecorder> scope) { bus_.trace(std::move(scope)); }
    const SpiBus &bus() const { return bus_; }
    uint8_t lowLevels() const { return bus_.lowLevels(); }
    uint8_t highLevels() const { return bus_.highLevels(); }

    bool engineMode() const { return engine_.engineMode(); }
    double clockHz() const { return engine_.clockHz(); }
    SimTime simTime() const { return engine_.simTime(); }
    // While the engine is in the middle of a command, the writes since it was last between
    // commands; empty otherwise.
    const std::vector<uint8_t> &partialInput() const { return partial_; }

  private:
    SpiBus bus_;
    HostLink link_;
    SerialEngine engine_;
    std::vector<uint8_t> partial_;
};

#endif  // USBBRIDGE_SIM_CHIP_CHIP_H
