/*
 * Turns the "fault" object of a wire's configuration into SpiWireOptions, and rejects an object
 * that holds no fault or more than one.
 */
#include "devices/wire.h"

#include "bus/spi_wire.h"

namespace {

// One fault at a time: a wire stuck at a level, inverted, or flipping a bit now and then.
std::any readWire(ConfigKeys &keys, const SpiDeviceOptions &) {
    SpiWireOptions w;
    const std::unique_ptr<ConfigKeys> fault =
        keys.object("fault", {"stuck", "inverted", "flipEvery"});
    if (!fault) {
        return w;
    }
    if (fault->size() != 1) {
        fault->fail(nullptr, "expected one key: \"stuck\", \"inverted\" or \"flipEvery\"");
    }
    if (fault->has("stuck")) {
        const bool high = fault->integer("stuck", 0, 1) != 0;
        w.fault = high ? SpiWireOptions::Fault::StuckHigh : SpiWireOptions::Fault::StuckLow;
    } else if (fault->has("inverted")) {
        // An explicit false is accepted and leaves the default fault setting.
        if (fault->boolean("inverted", false)) {
            w.fault = SpiWireOptions::Fault::Inverted;
        }
    } else {
        // The size check and the allowed names leave only "flipEvery" here, so the fallback of 0
        // does not come into play and a 0 reaching the test below was written in the
        // configuration.
        w.flipEvery = fault->integer("flipEvery", 0, UINT32_MAX);
        if (w.flipEvery == 0) {
            fault->fail("flipEvery", "bytes count from 1");
        }
        w.fault = SpiWireOptions::Fault::FlipEvery;
    }
    return w;
}

}  // namespace

const SpiDeviceKind kWireKind = {
    "wire", false, {"fault"}, readWire, makeDeviceOf<SpiWire, SpiWireOptions>};
