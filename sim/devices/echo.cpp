#include "devices/echo.h"

EchoDevice::EchoDevice(const EchoOptions &options)
    : SpiDevice(options.spi), firstAnswer_(options.firstAnswer) {}

uint8_t EchoDevice::onSelect(SimTime) {
    return firstAnswer_;
}

uint8_t EchoDevice::onByte(uint8_t received, SimTime) {
    return received;
}
