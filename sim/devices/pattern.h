// A device that answers a fixed byte sequence, from its start at every selection, whatever it is
// sent. Past the end it answers `fill` (0xFF unless set), or starts the sequence again when
// `repeat` is set. An empty sequence answers `fill` throughout.
#ifndef USBBRIDGE_SIM_DEVICES_PATTERN_H
#define USBBRIDGE_SIM_DEVICES_PATTERN_H

#include <cstddef>
#include <vector>

#include "bus/spi_device.h"
#include "devices/kinds.h"

struct PatternOptions {
    SpiDeviceOptions spi;
    std::vector<uint8_t> bytes;
    bool repeat = false;
    uint8_t fill = 0xFF;
};

class PatternDevice : public SpiDevice {
  public:
    explicit PatternDevice(const PatternOptions &options);

  protected:
    uint8_t onSelect(SimTime t) override;
    uint8_t onByte(uint8_t received, SimTime t) override;

  private:
    uint8_t next();

    std::vector<uint8_t> bytes_;
    bool repeat_;
    uint8_t fill_;
    size_t index_ = 0;
};

// "pattern": "bytes", "fill", "repeat".
extern const SpiDeviceKind kPatternKind;

#endif  // USBBRIDGE_SIM_DEVICES_PATTERN_H
