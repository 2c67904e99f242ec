/*
 * The value a hook returns is the byte shifted out next, so returning the byte just received gives
 * an echo one byte late, with no state beyond the first answer.
 */
#include "devices/echo.h"

EchoDevice::EchoDevice(const EchoOptions &options)
    : SpiDevice(options.spi), firstAnswer_(options.firstAnswer) {}

uint8_t EchoDevice::onSelect(SimTime) {
    return firstAnswer_;
}

uint8_t EchoDevice::onByte(uint8_t received, SimTime) {
    return received;
}

namespace {

std::any readEcho(ConfigKeys &keys, const SpiDeviceOptions &spi) {
    EchoOptions o;
    o.spi = spi;
    o.firstAnswer = keys.byte("firstAnswer", o.firstAnswer);
    return o;
}

}  // namespace

const SpiDeviceKind kEchoKind = {
    "echo", true, {"firstAnswer"}, readEcho, makeDeviceOf<EchoDevice, EchoOptions>};
