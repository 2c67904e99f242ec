// A wire from data out to data in, as a user solders one to check an adapter: data in follows
// data out at all times. It has no chip select of its own: it is not selected, it is connected,
// so the bus never selects it and takes its level whatever the chip selects lines show. Beside
// selected devices it meets their outputs as a wired AND, as they meet each other.
//
// A fault spoils it: data in stuck low or high, inverted, or one bit flipped in every n bytes.
// A wire cannot see bytes, only the clock, so the flip counts clock edges from power-up, sixteen
// to a byte: data in reads inverted while 16n - 16 or 16n - 15 edges (modulo 16n) are done,
// which is the first bit of every n-th byte for a master that clocks whole bytes from power-up,
// sampling on either edge. A clock edge outside a byte (a reset, a change of the idle level) or
// a bit-counted command moves the flipped bit within its byte, never adds or drops one: one
// sampled bit in every 16n edges.
#ifndef USBBRIDGE_SIM_BUS_SPI_WIRE_H
#define USBBRIDGE_SIM_BUS_SPI_WIRE_H

#include <cstdint>

#include "bus/spi_device.h"

struct SpiWireOptions {
    enum class Fault { None, StuckLow, StuckHigh, Inverted, FlipEvery };
    Fault fault = Fault::None;
    uint64_t flipEvery = 0;  // FlipEvery: bytes per flipped bit, 1 to 2^32 - 1
};

class SpiWire : public SpiDevice {
  public:
    // Throws std::invalid_argument for FlipEvery outside 1 to 2^32 - 1.
    explicit SpiWire(const SpiWireOptions &options);

    SpiWire *wire() override { return this; }
    const SpiWireOptions &wireOptions() const { return options_; }

    // Data in for data out at `mosi`, once `edgesAhead` more clock edges are done (0: now).
    bool dataIn(bool mosi, unsigned edgesAhead = 0) const;
    // Data in over the next sixteen edges for data out held at `mosi`: bit e is the level once
    // e more edges are done, e from 0 to 16.
    uint32_t dataInOverByte(bool mosi) const;
    // A whole byte as a master sampling data in just before edge 2i + `sampleEdge` of each bit
    // i reads it (0: the leading edges, 1: the trailing ones), where `seen` holds data out at
    // those instants, first bit in bit 7. Counts nothing: countEdges(16) follows.
    uint8_t sampleByte(uint8_t seen, int sampleEdge) const;
    void countEdges(uint64_t n);
    // Edges counted, modulo 16n (0 without a flip), for tests that compare two ways of clocking.
    uint64_t edges() const { return edges_; }

  protected:
    // Never selected: the bus takes its level instead.
    uint8_t onSelect(SimTime) override { return 0xFF; }
    uint8_t onByte(uint8_t, SimTime) override { return 0xFF; }

  private:
    // Bit e set where data in reads inverted once e more edges are done, e from 0 to 16.
    uint32_t flipsOverByte() const;

    SpiWireOptions options_;
    uint64_t period_ = 0;  // 16n edges; 0 without a flip
    uint64_t edges_ = 0;   // modulo period_
};

#endif  // USBBRIDGE_SIM_BUS_SPI_WIRE_H
