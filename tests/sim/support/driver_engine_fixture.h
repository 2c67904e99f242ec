// A simulator built from a JSON configuration, driven through its entry points the way a host
// program drives the chip: SPI frames as engine command bytes, answers read back.
#ifndef USBBRIDGE_SIM_TESTS_DRIVER_ENGINE_FIXTURE_H
#define USBBRIDGE_SIM_TESTS_DRIVER_ENGINE_FIXTURE_H

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/config_json.h"
#include "driver/simulator.h"

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Command bytes of SPI frames on the low pin byte: line 0 clock, 1 data out, 2 data in, 3 to 7
// chip selects 0 to 4 (active low here). Modes 0 and 3 change data on the falling edge and sample
// on the rising one, modes 1 and 2 the other way round; modes 2 and 3 idle the clock high.
struct SpiFrames {
    int mode = 0;
    int cs = 0;
    bool dataOutHigh = false;  // the level of data out between commands

    uint8_t idleClock() const { return mode >= 2 ? 0x01 : 0x00; }
    uint8_t direction() const { return static_cast<uint8_t>(0x03 | (0x08 << cs)); }
    uint8_t released() const {
        return static_cast<uint8_t>(0xF8 | idleClock() | (dataOutHigh ? 0x02 : 0x00));
    }
    uint8_t asserted() const { return static_cast<uint8_t>(released() & ~(0x08 << cs)); }
    uint8_t duplexOpcode() const { return mode == 0 || mode == 3 ? 0x31 : 0x34; }

    Bytes release() const { return {0x80, released(), direction()}; }
    Bytes assert_() const { return {0x80, asserted(), direction()}; }
    // One full-duplex command of data.size() bytes (1 to 65536).
    Bytes duplex(const Bytes &data) const {
        const size_t n = data.size() - 1;
        return Bytes{duplexOpcode(), static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)} + data;
    }
    // A whole frame: select, exchange, release, and a flush so the answer leaves at once.
    Bytes frame(const Bytes &data) const {
        return assert_() + duplex(data) + release() + Bytes{0x87};
    }
};

class DriverEngine : public ::testing::Test {
  protected:
    void build(const nlohmann::json &config, std::unique_ptr<Trace> trace = nullptr,
               std::unique_ptr<VcdWriter> vcd = nullptr) {
        sim = std::make_unique<Simulator>(parseConfig(config), std::move(trace), std::move(vcd));
    }

    // Opens the device at `index` and puts it into engine mode with the read timeout given.
    UbHandle engineAt(int32_t index, uint32_t readTimeoutMs = 1000) {
        UbHandle h = nullptr;
        EXPECT_EQ(sim->open(index, &h), UB_OK);
        EXPECT_EQ(sim->setTimeouts(h, readTimeoutMs, 1000), UB_OK);
        EXPECT_EQ(sim->setBitMode(h, 0, UB_BITMODE_RESET), UB_OK);
        EXPECT_EQ(sim->setBitMode(h, 0, UB_BITMODE_ENGINE), UB_OK);
        return h;
    }

    void write(UbHandle h, const Bytes &bytes) {
        uint32_t sent = 0;
        ASSERT_EQ(sim->write(h, bytes.data(), static_cast<uint32_t>(bytes.size()), &sent), UB_OK);
        EXPECT_EQ(sent, bytes.size());
    }

    Bytes read(UbHandle h, size_t n) {
        Bytes out(n);
        uint32_t got = 0;
        EXPECT_EQ(sim->read(h, out.data(), static_cast<uint32_t>(n), &got), UB_OK);
        out.resize(got);
        return out;
    }

    uint32_t queued(UbHandle h) {
        uint32_t n = 0;
        EXPECT_EQ(sim->getQueueStatus(h, &n), UB_OK);
        return n;
    }

    // One full-duplex frame written and its answer read back.
    Bytes exchange(UbHandle h, const SpiFrames &spi, const Bytes &data) {
        write(h, spi.release());
        write(h, spi.frame(data));
        return read(h, data.size());
    }

    std::unique_ptr<Simulator> sim;
};

// One dual high-speed interface with an engine, the given extra keys merged in.
inline nlohmann::json oneChannel(const nlohmann::json &extra = nlohmann::json::object(),
                                 const char *timing = "instant") {
    nlohmann::json device = {{"type", 6}, {"locationId", 0x21}, {"serialNumber", "TS6A001"}};
    device.update(extra);
    return {{"timing", timing}, {"devices", nlohmann::json::array({device})}};
}

#endif  // USBBRIDGE_SIM_TESTS_DRIVER_ENGINE_FIXTURE_H
