// The driver's sixteen entry points, each a thin wrapper over one process-wide simulator. The
// simulator is built on the first call from the environment (USBBRIDGE_SIM_CONFIG,
// USBBRIDGE_SIM_TRACE, USBBRIDGE_SIM_VCD, USBBRIDGE_SIM_LOCKS) and destroyed when the library is
// unloaded (or the process exits), so unloading and loading the library again reads the environment
// afresh.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "driver/config.h"
#include "driver/open_locks.h"
#include "driver/simulator.h"
#include "output/trace.h"
#include "output/vcd_writer.h"
#include "usbbridge.h"

namespace {

struct Instance {
    std::mutex mutex;
    bool built = false;
    std::unique_ptr<Simulator> simulator;  // null after a configuration fault
};

Instance &instance() {
    static Instance i;
    return i;
}

// The waveform file USBBRIDGE_SIM_VCD names, or null when it is unset or empty. The simulator
// completes the file when it is destroyed: at unload, or at process exit with the static
// instance, so a program that ends through exit() without closing its channel leaves it whole.
std::unique_ptr<VcdWriter> waveformFromEnvironment() {
    const char *path = std::getenv("USBBRIDGE_SIM_VCD");
    if (!path || !*path) {
        return nullptr;
    }
    return std::make_unique<VcdWriter>(path);
}

// The simulator, or null when the environment names an unusable configuration, trace or waveform
// file; then every entry point fails, and the fault is reported once.
Simulator *simulator() {
    Instance &i = instance();
    std::lock_guard<std::mutex> lock(i.mutex);
    if (!i.built) {
        i.built = true;
        try {
            SimConfig config = loadConfigFromEnvironment();
            std::unique_ptr<Trace> trace = Trace::fromEnvironment();
            std::unique_ptr<OpenLocks> locks = OpenLocks::fromEnvironment(config.machine);
            i.simulator = std::make_unique<Simulator>(std::move(config), std::move(trace),
                                                      waveformFromEnvironment(), std::move(locks));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "usbbridge simulator: %s\n", e.what());
            std::fflush(stderr);
        }
    }
    return i.simulator.get();
}

// Nothing may leave an entry point but a status.
template <typename Call>
UbStatus guarded(Call call) noexcept {
    try {
        Simulator *s = simulator();
        return s ? call(*s) : static_cast<UbStatus>(UB_OTHER_ERROR);
    } catch (...) {
        return UB_OTHER_ERROR;
    }
}

}  // namespace

extern "C" {

UB_EXPORT UbStatus UB_API UB_GetLibraryVersion(uint32_t *version) {
    return guarded([&](Simulator &s) { return s.getLibraryVersion(version); });
}

UB_EXPORT UbStatus UB_API UB_CreateDeviceInfoList(uint32_t *count) {
    return guarded([&](Simulator &s) { return s.createDeviceInfoList(count); });
}

UB_EXPORT UbStatus UB_API UB_GetDeviceInfoList(UbDeviceInfoNode *list, uint32_t *count) {
    return guarded([&](Simulator &s) { return s.getDeviceInfoList(list, count); });
}

UB_EXPORT UbStatus UB_API UB_Open(int32_t deviceIndex, UbHandle *handle) {
    return guarded([&](Simulator &s) { return s.open(deviceIndex, handle); });
}

UB_EXPORT UbStatus UB_API UB_Close(UbHandle handle) {
    return guarded([&](Simulator &s) { return s.close(handle); });
}

UB_EXPORT UbStatus UB_API UB_ResetDevice(UbHandle handle) {
    return guarded([&](Simulator &s) { return s.resetDevice(handle); });
}

UB_EXPORT UbStatus UB_API UB_Purge(UbHandle handle, uint32_t mask) {
    return guarded([&](Simulator &s) { return s.purge(handle, mask); });
}

UB_EXPORT UbStatus UB_API UB_SetUSBParameters(UbHandle handle, uint32_t inTransferSize,
                                              uint32_t outTransferSize) {
    return guarded(
        [&](Simulator &s) { return s.setUsbParameters(handle, inTransferSize, outTransferSize); });
}

UB_EXPORT UbStatus UB_API UB_SetChars(UbHandle handle, uint8_t eventChar, uint8_t eventEnable,
                                      uint8_t errorChar, uint8_t errorEnable) {
    return guarded([&](Simulator &s) {
        return s.setChars(handle, eventChar, eventEnable, errorChar, errorEnable);
    });
}

UB_EXPORT UbStatus UB_API UB_SetTimeouts(UbHandle handle, uint32_t readTimeoutMs,
                                         uint32_t writeTimeoutMs) {
    return guarded(
        [&](Simulator &s) { return s.setTimeouts(handle, readTimeoutMs, writeTimeoutMs); });
}

UB_EXPORT UbStatus UB_API UB_SetLatencyTimer(UbHandle handle, uint8_t latencyMs) {
    return guarded([&](Simulator &s) { return s.setLatencyTimer(handle, latencyMs); });
}

UB_EXPORT UbStatus UB_API UB_SetBitMode(UbHandle handle, uint8_t mask, uint8_t mode) {
    return guarded([&](Simulator &s) { return s.setBitMode(handle, mask, mode); });
}

UB_EXPORT UbStatus UB_API UB_GetQueueStatus(UbHandle handle, uint32_t *bytesQueued) {
    return guarded([&](Simulator &s) { return s.getQueueStatus(handle, bytesQueued); });
}

UB_EXPORT UbStatus UB_API UB_Read(UbHandle handle, void *buffer, uint32_t bytesToRead,
                                  uint32_t *bytesRead) {
    return guarded([&](Simulator &s) { return s.read(handle, buffer, bytesToRead, bytesRead); });
}

UB_EXPORT UbStatus UB_API UB_Write(UbHandle handle, const void *buffer, uint32_t bytesToWrite,
                                   uint32_t *bytesWritten) {
    return guarded(
        [&](Simulator &s) { return s.write(handle, buffer, bytesToWrite, bytesWritten); });
}

UB_EXPORT UbStatus UB_API UB_GetDeviceInfo(UbHandle handle, uint32_t *type, uint32_t *id,
                                           char *serialNumber, char *description, void *reserved) {
    return guarded([&](Simulator &s) {
        return s.getDeviceInfo(handle, type, id, serialNumber, description, reserved);
    });
}

}  // extern "C"
