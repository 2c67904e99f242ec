// A simulated flash on chip select 0 of a bus, clocked by a mode-0 master at 1 MHz, for the
// tests of the flash device.
#ifndef USBBRIDGE_SIM_TESTS_FLASH_BENCH_H
#define USBBRIDGE_SIM_TESTS_FLASH_BENCH_H

#include <cstdint>
#include <vector>

#include "bus/spi_bus.h"
#include "bus_driver.h"
#include "devices/flash.h"
#include "driver_engine_fixture.h"

// The smallest part; instant timing unless asked for real timing.
inline FlashOptions smallFlash(bool instant = true) {
    FlashOptions o;
    o.size = FlashOptions::kMinSize;
    o.instant = instant;
    return o;
}

struct FlashBench {
    explicit FlashBench(const FlashOptions &options = smallFlash())
        : flash(bus.emplace<FlashDevice>(options)), driver(bus, 0) {}

    Bytes frame(const Bytes &out) { return driver.frame(0, out); }
    uint8_t status() { return frame({0x05, 0x00})[1]; }
    // The bytes at `address` (3-byte address).
    Bytes read(uint32_t address, size_t n) {
        Bytes out{0x03, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                  static_cast<uint8_t>(address)};
        out.resize(4 + n, 0x00);
        const Bytes in = frame(out);
        return Bytes(in.begin() + 4, in.end());
    }
    // A frame whose last byte is cut after `bits` bits.
    void cutFrame(const Bytes &whole, uint8_t last, int bits) {
        driver.select(0);
        driver.bytes(whole);
        driver.bits(last, bits);
        driver.release(0);
    }

    SpiBus bus;
    FlashDevice &flash;
    BusDriver driver;
};

#endif  // USBBRIDGE_SIM_TESTS_FLASH_BENCH_H
