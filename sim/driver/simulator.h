// The simulated bridge driver: the attached devices, the open handles and the device list, with
// one method per driver entry point. The exported entry points are thin wrappers over one
// process-wide instance; tests build their own from a configuration.
//
// Every call first counts towards the fault rules (a call that a rule fails does nothing else),
// then checks its handle and out-pointers, acts, and writes one trace line.
#ifndef USBBRIDGE_SIM_DRIVER_SIMULATOR_H
#define USBBRIDGE_SIM_DRIVER_SIMULATOR_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/config.h"
#include "driver/device.h"
#include "driver/faults.h"
#include "driver/open_locks.h"
#include "output/trace.h"
#include "output/vcd_writer.h"

// What UB_GetLibraryVersion reports: 1.0.0, one byte per part.
constexpr uint32_t kSimulatorLibraryVersion = 0x00010000;

class Simulator {
  public:
    // `vcd`, when given, receives the waveform of every engine channel, one scope per serial
    // number, from the channel's first open on. `locks`, when given, keep a device open here
    // from other processes and show theirs as opened in the device list.
    explicit Simulator(SimConfig config, std::unique_ptr<Trace> trace = nullptr,
                       std::unique_ptr<VcdWriter> vcd = nullptr,
                       std::unique_ptr<OpenLocks> locks = nullptr);
    ~Simulator();

    UbStatus getLibraryVersion(uint32_t *version);
    UbStatus createDeviceInfoList(uint32_t *count);
    UbStatus getDeviceInfoList(UbDeviceInfoNode *list, uint32_t *count);
    UbStatus open(int32_t deviceIndex, UbHandle *handle);
    UbStatus close(UbHandle handle);
    UbStatus resetDevice(UbHandle handle);
    UbStatus purge(UbHandle handle, uint32_t mask);
    UbStatus setUsbParameters(UbHandle handle, uint32_t inTransferSize, uint32_t outTransferSize);
    UbStatus setChars(UbHandle handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                      uint8_t errorEnable);
    UbStatus setTimeouts(UbHandle handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs);
    UbStatus setLatencyTimer(UbHandle handle, uint8_t latencyMs);
    UbStatus setBitMode(UbHandle handle, uint8_t mask, uint8_t mode);
    UbStatus getQueueStatus(UbHandle handle, uint32_t *bytesQueued);
    UbStatus read(UbHandle handle, void *buffer, uint32_t bytesToRead, uint32_t *bytesRead);
    UbStatus write(UbHandle handle, const void *buffer, uint32_t bytesToWrite,
                   uint32_t *bytesWritten);
    UbStatus getDeviceInfo(UbHandle handle, uint32_t *type, uint32_t *id, char *serialNumber,
                           char *description, void *reserved);

    // --- For tests ---
    size_t deviceCount() const { return devices_.size(); }
    // The channel of the device at `index` in list order, open or not.
    std::shared_ptr<Channel> channel(size_t index) const;
    Timing timing() const { return timing_; }

  private:
    Device *findLocked(UbHandle handle);
    std::string serialLocked(UbHandle handle);
    // A trace line for `call` naming the handle's device; one that records nothing while no
    // trace is open, so no text is built for it.
    TraceLine startLine(EntryPoint call, UbHandle handle = nullptr);
    UbStatus finish(TraceLine &line, UbStatus status);
    // A wait the driver would have kept up without a limit (no timeouts set yet) that the
    // simulator ended: the trace says after how long.
    void endedWait(TraceLine &line, bool ended) const;

    // Looks up the handle, applies `act` to its device and traces; for calls that only record.
    template <typename Act>
    UbStatus onDevice(EntryPoint call, UbHandle handle, TraceLine &line, Act act);

    std::mutex mutex_;  // serialises calls; never held while a read waits
    // Declared before the devices, so it outlives their scopes and completes the file last.
    std::unique_ptr<VcdWriter> vcd_;
    std::vector<bool> waveformStarted_;  // per device
    std::vector<Device> devices_;
    const Timing timing_;
    const std::chrono::milliseconds unlimitedWait_;
    FaultInjector faults_;
    std::unique_ptr<Trace> trace_;
    const std::unique_ptr<OpenLocks> locks_;
    bool listCreated_ = false;
    std::vector<UbDeviceInfoNode> list_;   // as of the last UB_CreateDeviceInfoList
    std::map<uintptr_t, size_t> handles_;  // open handle to device index
    uintptr_t nextHandle_;
};

#endif  // USBBRIDGE_SIM_DRIVER_SIMULATOR_H
