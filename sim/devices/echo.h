// A plain shift register on the bus: it answers each byte with the byte received before it. The
// first byte of a selection is answered with `firstAnswer` (0x00 unless set), so a master can
// tell a present device from a floating data-in line, which reads 0xFF.
#ifndef USBBRIDGE_SIM_DEVICES_ECHO_H
#define USBBRIDGE_SIM_DEVICES_ECHO_H

#include "bus/spi_device.h"
#include "devices/kinds.h"

struct EchoOptions {
    SpiDeviceOptions spi;
    uint8_t firstAnswer = 0x00;
};

class EchoDevice : public SpiDevice {
  public:
    explicit EchoDevice(const EchoOptions &options);

  protected:
    uint8_t onSelect(SimTime t) override;
    uint8_t onByte(uint8_t received, SimTime t) override;

  private:
    uint8_t firstAnswer_;
};

// "echo": "firstAnswer".
extern const SpiDeviceKind kEchoKind;

#endif  // USBBRIDGE_SIM_DEVICES_ECHO_H
