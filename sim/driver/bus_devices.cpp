/*
 * Builds the bus devices a configuration describes, in the order given, by copying each
 * description's fields into the options of its kind, and hands their ownership to the caller.
 */
#include "driver/bus_devices.h"

#include "bus/spi_wire.h"
#include "devices/echo.h"
#include "devices/gyro.h"
#include "devices/pattern.h"

namespace {

// Only fields that belong to the kind are copied; other options keep their defaults, such as the
// gyro's temperature byte of 25.
std::unique_ptr<SpiDevice> makeSpiDevice(const SpiDeviceConfig &c) {
    switch (c.kind) {
        case SpiDeviceConfig::Kind::Gyro: {
            GyroOptions o;
            o.spi = c.spi;
            o.rate = c.rate;
            o.seed = c.seed;
            return std::make_unique<GyroDevice>(o);
        }
        case SpiDeviceConfig::Kind::Echo: {
            EchoOptions o;
            o.spi = c.spi;
            o.firstAnswer = c.firstAnswer;
            return std::make_unique<EchoDevice>(o);
        }
        case SpiDeviceConfig::Kind::Pattern: {
            PatternOptions o;
            o.spi = c.spi;
            o.bytes = c.bytes;
            o.repeat = c.repeat;
            o.fill = c.fill;
            return std::make_unique<PatternDevice>(o);
        }
        case SpiDeviceConfig::Kind::Wire:
            return std::make_unique<SpiWire>(c.wire);
    }
    // Reached only when the kind is none of the four values above; makeBusDevices then stores the
    // null as that device's entry.
    return nullptr;
}

}  // namespace

std::vector<std::unique_ptr<SpiDevice>> makeBusDevices(const std::vector<SpiDeviceConfig> &spi) {
    std::vector<std::unique_ptr<SpiDevice>> devices;
    for (const SpiDeviceConfig &d : spi) {
        devices.push_back(makeSpiDevice(d));
    }
    return devices;
}
