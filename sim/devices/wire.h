// The wire from data out to data in (bus/spi_wire.h) as a kind of bus device: no chip select,
// and one fault at a time.
#ifndef USBBRIDGE_SIM_DEVICES_WIRE_H
#define USBBRIDGE_SIM_DEVICES_WIRE_H

#include "devices/kinds.h"

// "wire": "fault" {"stuck": 0 or 1}, {"inverted": true} or {"flipEvery": n}.
extern const SpiDeviceKind kWireKind;

#endif  // USBBRIDGE_SIM_DEVICES_WIRE_H
