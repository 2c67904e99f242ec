// The SPI bus of one channel, wired to the chip's low pin byte: line 0 clock, line 1 data out
// (MOSI), line 2 data in (MISO, an input of the chip), lines 3 to 7 chip selects 0 to 4. The high
// byte is only recorded; nothing is wired to it.
//
// A line the chip does not drive floats at the level the options give it (high by default), and
// a chip-select line left floating selects nothing: every device's select is pulled to its
// released level on the board, so only a line the chip drives to the active level selects.
// MISO reads high when no selected device drives it; several selected devices driving it at
// once give the wired AND of their levels. A wire from MOSI to MISO (bus/spi_wire.h) is never
// selected: its level joins that AND at all times.
//
// Devices see clock edges while selected only, and sample data out as it stood just before the
// edge, so a master that changes data on the same edge hands over its previous bit.
//
// The engine's bytes usually meet devices that sample and shift on the master's own edges; the
// bus then hands each selected device its byte whole instead of sixteen edges (shiftBytes), with
// the same outcome, the waveform's records included. Anything else (a device in another mode,
// mid-byte) goes edge by edge.
//
// A channel's simulated time starts again at zero when it is reopened, while the bus and its
// devices stay as they were, powered, as real ones would. The bus keeps one time line: a time
// earlier than the last one seen continues from that last one, so devices and the waveform see
// time go on.
#ifndef USBBRIDGE_SIM_BUS_SPI_BUS_H
#define USBBRIDGE_SIM_BUS_SPI_BUS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/line_recorder.h"
#include "base/pin_world.h"
#include "bus/spi_device.h"
#include "bus/spi_wire.h"

struct SpiBusOptions {
    uint8_t lowFloat = 0xFF;   // levels of undriven low lines; MISO's bit is not used
    uint8_t highFloat = 0xFF;  // levels of undriven high lines
    // Take bytes whole where every selected device meets the master's edges (shiftBytes); off,
    // every edge is made one by one. Both give the same lines, answers and device states.
    bool wholeBytes = true;
};

class SpiBus : public PinWorld {
  public:
    static constexpr uint8_t kSclk = 0x01;
    static constexpr uint8_t kMosi = 0x02;
    static constexpr uint8_t kMiso = 0x04;
    static constexpr uint8_t csMask(int line) { return static_cast<uint8_t>(0x08 << line); }

    explicit SpiBus(const SpiBusOptions &options = {});

    // Wires a device, or a wire, to the bus; the bus owns it. Several may share the bus.
    SpiDevice &attach(std::unique_ptr<SpiDevice> device);
    template <class Device, class... Args>
    Device &emplace(Args &&...args) {
        auto device = std::make_unique<Device>(std::forward<Args>(args)...);
        Device &ref = *device;
        attach(std::move(device));
        return ref;
    }

    // Every device's save (SpiDevice::save); the first failure's reason in `error`.
    bool save(std::string &error);

    // Records every line change from now on into `scope` (null stops recording).
    void trace(std::shared_ptr<LineRecorder> scope);

    void drive(PinBank bank, uint8_t value, uint8_t direction, SimTime t) override;
    uint8_t sense(PinBank bank, SimTime t) override;
    bool shiftBytes(const ByteShift &shift, const uint8_t *out, size_t n, uint8_t *in) override;

    // Bytes handed over whole so far, for tests that check the fast path is taken.
    uint64_t wholeBytes() const { return wholeBytes_; }

    // The present levels of the lines, driven or floating, MISO included.
    uint8_t lowLevels() const;
    uint8_t highLevels() const;

  private:
    uint8_t lowWithoutMiso() const;
    bool misoLevel() const;
    bool wantsSelected(const SpiDevice &device) const;
    void record(SimTime t);
    SimTime busTime(SimTime t);

    SpiBusOptions options_;
    std::vector<std::unique_ptr<SpiDevice>> devices_;  // those with a chip select
    std::vector<std::unique_ptr<SpiWire>> wires_;
    std::shared_ptr<LineRecorder> scope_;
    uint8_t lowValue_ = 0xFF;
    uint8_t lowDirection_ = 0;  // the chip starts with every line an input
    uint8_t highValue_ = 0xFF;
    uint8_t highDirection_ = 0;
    bool mosiBefore_ = true;  // data out as it stood before the changes at mosiChangedAt_
    SimTime mosiChangedAt_ = 0;
    bool mosiChanged_ = false;
    SimTime lastTime_ = 0;
    SimTime offset_ = 0;  // added to the channel's time since it last started again
    uint64_t wholeBytes_ = 0;
    struct Taker {
        SpiDevice *device;
        int edge;                // the edge of a byte at which it takes it
        uint8_t before = 0;      // the byte it shifted out last
        bool misoBefore = true;  // its data out before that byte
    };
    void recordByte(const ByteShift &shift, size_t j, uint8_t sent, SimTime offset);
    void passChanges();
    static constexpr size_t kChangeBatch = 4096;   // waveform records passed on together
    static constexpr size_t kChangesPerByte = 32;  // at most, four a bit
    std::vector<Taker> takers_;                    // scratch of shiftBytes
    // Waveform records of shiftBytes not yet passed on: the first changeCount_.
    std::vector<LineChange> changes_;
    size_t changeCount_ = 0;
};

#endif  // USBBRIDGE_SIM_BUS_SPI_BUS_H
