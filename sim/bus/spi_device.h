// The bit mechanics every device on the simulated SPI bus shares: it watches its chip select and
// the clock edges, samples data in and shifts its answer out most significant bit first, on the
// edges of its own SPI mode. Device kinds see only whole bytes.
//
// Mode 0 samples on the rising edge and shifts on the falling one, its first bit presented at
// selection; mode 1 shifts on the leading (rising) edge and samples on the trailing one; modes 2
// and 3 are 0 and 1 with the clock idling high. A master clocking in another mode gets data
// shifted by a bit, as on real hardware: the device is one shift register whose output, once its
// byte is out, is the bits it has taken in.
#ifndef USBBRIDGE_SIM_BUS_SPI_DEVICE_H
#define USBBRIDGE_SIM_BUS_SPI_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/sim_time.h"

class SpiWire;

struct SpiDeviceOptions {
    int mode = 0;           // SPI mode 0 to 3
    int csLine = 0;         // chip-select line 0 to 4 (low-byte line 3 + csLine)
    bool activeLow = true;  // selected while its line is driven low
};

class SpiDevice {
  public:
    // How a device finds its clock phase. Fixed: from its mode alone. FromIdleClock: from the
    // clock level at selection, as parts that accept modes 0 and 3 alike do; the sampling edge
    // stays the one of its mode.
    enum class Phase { Fixed, FromIdleClock };

    // Throws std::invalid_argument for a mode outside 0 to 3 or a line outside 0 to 4.
    explicit SpiDevice(const SpiDeviceOptions &options, Phase phase = Phase::Fixed);
    virtual ~SpiDevice() = default;
    SpiDevice(const SpiDevice &) = delete;
    SpiDevice &operator=(const SpiDevice &) = delete;

    const SpiDeviceOptions &options() const { return options_; }
    // A wire (bus/spi_wire.h) has no chip select: the bus never selects it and takes its data in
    // at all times. Null for every device with a chip select.
    virtual SpiWire *wire() { return nullptr; }
    // Whether it samples data in on the rising clock edge (modes 0 and 3), else on the falling.
    bool samplesRising() const { return sampleRising_; }
    bool selected() const { return selected_; }
    // The level the device drives on data in while selected.
    bool miso() const { return miso_; }
    // The first bytes received whole in the present selection, or in the last one once
    // released: at most kKeptReceived of them, so a device held selected for hours stays the
    // size it was. receivedCount() counts them all.
    static constexpr size_t kKeptReceived = 4096;
    const std::vector<uint8_t> &received() const { return received_; }
    uint64_t receivedCount() const { return receivedCount_; }

    // Writes what the device keeps in files (a flash's contents) now; false, with the reason in
    // `error`, when it cannot, the old files left as they were.
    virtual bool save(std::string &error) {
        (void)error;
        return true;
    }

    // Called by the bus. `sclk` is the clock level at the moment of selection; `mosi` is the data
    // level as it stood just before the edge.
    void select(bool sclk, SimTime t);
    void release(SimTime t);
    void clockEdge(bool rising, bool mosi, SimTime t);

    // A whole byte at once, for the bus's fast path. A device can take one when it sits at a
    // byte boundary and its sampling and shifting edges meet the master's so that all eight
    // bits pass unshifted: it samples on the leading edge while the master puts data out at the
    // start of each bit and samples on that leading edge too, or it samples on the trailing
    // edge while the master samples on the trailing edge. `leadingRising` is the clock's
    // leading edge, `in` whether the master samples data in at all.
    bool takesWholeByte(bool leadingRising, bool outOnLeading, bool in, bool inOnLeading) const;
    // Exchanges one byte as the sixteen edges would: returns the byte it shifted out, takes
    // `mosi` as received at `last` (the time of its eighth sampling edge; `first`, that of its
    // first). Only after takesWholeByte() said yes.
    uint8_t exchangeByte(uint8_t mosi, SimTime first, SimTime last);

    // The bit machinery's state, for tests that compare two ways of clocking a device.
    struct Mechanics {
        bool selected;
        bool miso;
        uint8_t tx;
        uint8_t rx;
        int rxBits;
        int position;
        SimTime byteSpan;
        bool operator==(const Mechanics &o) const {
            return selected == o.selected && miso == o.miso && tx == o.tx && rx == o.rx &&
                   rxBits == o.rxBits && position == o.position && byteSpan == o.byteSpan;
        }
    };
    Mechanics mechanics() const {
        return {selected_, miso_, tx_, rx_, rxBits_, position_, byteSpan_};
    }

  protected:
    // The first byte to answer in a selection.
    virtual uint8_t onSelect(SimTime t) = 0;
    // A whole byte came in; returns the byte to answer next.
    virtual uint8_t onByte(uint8_t received, SimTime t) = 0;
    // The selection ended; a byte cut short is dropped.
    virtual void onRelease(SimTime) {}
    // Whether the byte just received came faster than `hz`: its first and eighth sampling edges
    // less than seven periods of `hz` apart. A part's output needs time to settle after each
    // shift, so this is how a device learns it is overclocked, the same on both paths.
    bool clockedAbove(uint32_t hz) const;

  private:
    bool bitAt(int position) const;

    SpiDeviceOptions options_;
    Phase phase_;
    bool sampleRising_;
    bool selected_ = false;
    bool miso_ = true;
    uint8_t tx_ = 0xFF;  // the byte being shifted out
    uint8_t rx_ = 0;     // the bits of the byte coming in
    int rxBits_ = 0;
    // Position in the output of the current byte: 0 to 7 its bits, 8 on the bits taken in; -1
    // before the leading edge of a mode that shifts first.
    int position_ = 0;
    SimTime firstSampleAt_ = 0;  // the first sampling edge of the byte coming in
    SimTime byteSpan_ = 0;       // first to eighth sampling edge of the last byte received
    void keep(uint8_t byte);

    std::vector<uint8_t> received_;
    uint64_t receivedCount_ = 0;
};

#endif  // USBBRIDGE_SIM_BUS_SPI_DEVICE_H
