// The SPI devices a configuration wires to a channel's bus, built from their descriptions.
#ifndef USBBRIDGE_SIM_DRIVER_BUS_DEVICES_H
#define USBBRIDGE_SIM_DRIVER_BUS_DEVICES_H

#include <memory>
#include <vector>

#include "bus/spi_device.h"
#include "driver/config.h"

// One device per description, in order. Throws std::invalid_argument where a device refuses its
// options (the configuration file is checked before, a configuration built in code is not).
std::vector<std::unique_ptr<SpiDevice>> makeBusDevices(const std::vector<SpiDeviceConfig> &spi);

#endif  // USBBRIDGE_SIM_DRIVER_BUS_DEVICES_H
