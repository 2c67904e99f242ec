// A channel's chip side for tests: an engine in engine mode wired to a pin world and a host
// link, with time injected from a fixed origin.
#ifndef USBBRIDGE_SIM_TESTS_ENGINE_TEST_SUPPORT_H
#define USBBRIDGE_SIM_TESTS_ENGINE_TEST_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <vector>

#include "chip/host_link.h"
#include "chip/pins.h"
#include "chip/serial_engine.h"
#include "driver/device.h"
#include "usbbridge.h"

using Bytes = std::vector<uint8_t>;

inline HostTime at(std::chrono::microseconds sinceStart) {
    return HostTime{} + std::chrono::hours(1) + sinceStart;
}
inline HostTime atMs(int64_t ms) {
    return at(std::chrono::milliseconds(ms));
}

struct TestChip {
    explicit TestChip(PinWorld &w, EngineOptions options = {},
                      HostLinkTiming timing = HostLinkTiming::Instant)
        : link(HostLinkOptions{timing, 4096, 16}, atMs(0)), engine(options, w, link, atMs(0)) {
        engine.setBitMode(0, UB_BITMODE_ENGINE);
    }

    void write(const Bytes &bytes, HostTime now = atMs(0)) {
        engine.write(bytes.data(), bytes.size(), now);
    }

    // Everything that has reached the host by `now`, read as often as reading lets more in.
    Bytes readAll(HostTime now = atMs(0)) {
        Bytes out;
        while (const size_t n = link.queued(now)) {
            const size_t at = out.size();
            out.resize(at + n);
            out.resize(at + link.read(out.data() + at, n, now));
            engine.resume(now);
        }
        return out;
    }

    HostLink link;
    SerialEngine engine;
};

#endif  // USBBRIDGE_SIM_TESTS_ENGINE_TEST_SUPPORT_H
