#include "driver/simulator.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// Handles are counted up from here in steps of two and never reused. They are only ever compared,
// never dereferenced; odd values make a caller that dereferences one fault at once.
constexpr uintptr_t kFirstHandle = 0xB10001;

// Gives the integer that handles_ is keyed by, so a lookup works on the handle's value alone.
uintptr_t key(UbHandle h) {
    return reinterpret_cast<uintptr_t>(h);
}

// Copies a text into a caller's buffer of UB_DEVICE_INFO_TEXT_SIZE bytes.
void copyText(char *out, const std::string &text) {
    // One byte is kept for the NUL: a text of exactly UB_DEVICE_INFO_TEXT_SIZE characters loses
    // its last one.
    const size_t n = std::min(text.size(), static_cast<size_t>(UB_DEVICE_INFO_TEXT_SIZE - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

Simulator::Simulator(SimConfig config, std::unique_ptr<Trace> trace, std::unique_ptr<VcdWriter> vcd,
                     std::unique_ptr<OpenLocks> locks)
    : vcd_(std::move(vcd)),
      timing_(config.timing),
      unlimitedWait_(config.unlimitedWait),
      faults_(std::move(config.faults)),
      trace_(std::move(trace)),
      locks_(std::move(locks)),
      nextHandle_(kFirstHandle) {
    devices_.reserve(config.devices.size());
    for (DeviceConfig &d : config.devices) {
        devices_.emplace_back(std::move(d), timing_, config.unlimitedWait);
    }
    waveformStarted_.assign(devices_.size(), false);
}

Simulator::~Simulator() {
    // Members are destroyed after this body, so the devices and their channels still exist while
    // the waveform is completed.
    if (vcd_) {
        vcd_->finish();
    }
}

// Takes no lock and relies on devices_ staying as the constructor built it. An index past the end
// gives null.
std::shared_ptr<Channel> Simulator::channel(size_t index) const {
    return index < devices_.size() ? devices_[index].channel() : nullptr;
}

// The caller must hold mutex_, since open and close change handles_. Null means the handle was not
// given out or has been closed.
Device *Simulator::findLocked(UbHandle handle) {
    auto it = handles_.find(key(handle));
    return it == handles_.end() ? nullptr : &devices_[it->second];
}

// The caller holds mutex_ here too. A handle that matches no open device is traced as "-".
std::string Simulator::serialLocked(UbHandle handle) {
    const Device *d = findLocked(handle);
    return d ? d->config().serialNumber : "-";
}

TraceLine Simulator::startLine(EntryPoint call, UbHandle handle) {
    if (!trace_) {
        return TraceLine::off();
    }
    return TraceLine(entryPointName(call), serialLocked(handle));
}

// Marks a wait that the simulator's own limit ended, and adds nothing otherwise. Read and write
// call this without mutex_, so unlimitedWait_ must stay as constructed.
void Simulator::endedWait(TraceLine &line, bool ended) const {
    if (ended) {
        line.field("waitEndedMs", static_cast<uint64_t>(unlimitedWait_.count()));
    }
}

// Failures return through here as well as successes, so the trace shows refused and injected calls
// with their status. Read and write reach it after releasing mutex_, so it must not touch devices_
// or handles_.
UbStatus Simulator::finish(TraceLine &line, UbStatus status) {
    if (trace_) {
        trace_->write(line.status(status));
    }
    return status;
}

// The shared path of calls that only need an open device's channel. The caller holds mutex_
// throughout, so act must not lock it again. act may still add fields to the line, because finish
// writes it only after act has returned.
template <typename Act>
UbStatus Simulator::onDevice(EntryPoint call, UbHandle handle, TraceLine &line, Act act) {
    // The call is counted before the handle is looked up, so one with a bad handle still moves a
    // rule towards its nth call.
    if (auto fault = faults_.onCall(call)) {
        return finish(line, *fault);
    }
    Device *d = findLocked(handle);
    if (!d) {
        return finish(line, UB_INVALID_HANDLE);
    }
    return finish(line, act(*d->channel()));
}

UbStatus Simulator::getLibraryVersion(uint32_t *version) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::GetLibraryVersion);
    if (auto fault = faults_.onCall(EntryPoint::GetLibraryVersion)) {
        return finish(line, *fault);
    }
    if (!version) {
        return finish(line, UB_INVALID_PARAMETER);
    }
    *version = kSimulatorLibraryVersion;
    line.hexField("version", *version);
    return finish(line, UB_OK);
}

UbStatus Simulator::createDeviceInfoList(uint32_t *count) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::CreateDeviceInfoList);
    if (auto fault = faults_.onCall(EntryPoint::CreateDeviceInfoList)) {
        return finish(line, *fault);
    }
    if (!count) {
        return finish(line, UB_INVALID_PARAMETER);
    }
    list_.clear();
    for (const Device &d : devices_) {
        list_.push_back(d.record());
        // Held by another process: opened, with no handle of this one's.
        if (!d.isOpen() && locks_ && locks_->heldElsewhere(d.config().serialNumber)) {
            list_.back().flags |= UB_FLAG_OPENED;
        }
    }
    listCreated_ = true;
    *count = static_cast<uint32_t>(list_.size());
    line.field("count", *count);
    return finish(line, UB_OK);
}

UbStatus Simulator::getDeviceInfoList(UbDeviceInfoNode *list, uint32_t *count) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::GetDeviceInfoList);
    if (auto fault = faults_.onCall(EntryPoint::GetDeviceInfoList)) {
        return finish(line, *fault);
    }
    if (!list || !count) {
        return finish(line, UB_INVALID_PARAMETER);
    }
    if (!listCreated_) {
        return finish(line, UB_DEVICE_LIST_NOT_READY);
    }
    // Like the driver, this fills every record of the list it built: the caller sizes the array
    // by the count UB_CreateDeviceInfoList reported.
    std::copy(list_.begin(), list_.end(), list);
    *count = static_cast<uint32_t>(list_.size());
    line.field("count", *count);
    return finish(line, UB_OK);
}

UbStatus Simulator::open(int32_t deviceIndex, UbHandle *handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool inRange = deviceIndex >= 0 && static_cast<size_t>(deviceIndex) < devices_.size();
    TraceLine line = startLine(EntryPoint::Open);
    if (trace_ && inRange) {
        line.serial(devices_[deviceIndex].config().serialNumber);
    }
    line.signedField("index", deviceIndex);
    if (auto fault = faults_.onCall(EntryPoint::Open)) {
        return finish(line, *fault);
    }
    if (!handle) {
        return finish(line, UB_INVALID_PARAMETER);
    }
    if (!inRange) {
        return finish(line, UB_DEVICE_NOT_FOUND);
    }
    Device &d = devices_[deviceIndex];
    if (d.isOpen()) {
        return finish(line, UB_DEVICE_NOT_OPENED);
    }
    OpenLock held;
    if (locks_) {
        try {
            if (!locks_->take(d.config().serialNumber, held)) {
                return finish(line, UB_DEVICE_NOT_OPENED);
            }
        } catch (const OpenLockError &) {
            return finish(line, UB_OTHER_ERROR);
        }
    }
    // A scope per channel that is used, so a session on one channel streams its waveform. It is
    // made before the device opens: a scope that cannot be made fails the open and leaves the
    // device closed, to be tried again by the next open.
    if (vcd_ && d.channel()->hasEngine() && !waveformStarted_[deviceIndex]) {
        try {
            d.channel()->traceWaveform(*vcd_, d.config().serialNumber);
        } catch (const std::exception &) {
            return finish(line, UB_OTHER_ERROR);
        }
        waveformStarted_[deviceIndex] = true;
    }
    const uintptr_t h = nextHandle_;
    nextHandle_ += 2;
    handles_[h] = static_cast<size_t>(deviceIndex);
    d.open(h, std::move(held));
    *handle = reinterpret_cast<UbHandle>(h);
    line.hexField("handle", h);
    return finish(line, UB_OK);
}

UbStatus Simulator::close(UbHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::Close, handle);
    line.hexField("handle", key(handle));
    if (auto fault = faults_.onCall(EntryPoint::Close)) {
        return finish(line, *fault);
    }
    auto it = handles_.find(key(handle));
    if (it == handles_.end()) {
        return finish(line, UB_INVALID_HANDLE);
    }
    // What the channel's devices keep in files goes there before the handle ends; a write that
    // fails keeps the handle open, so the caller sees it and may close again.
    std::string error;
    if (!devices_[it->second].channel()->save(error)) {
        std::fprintf(stderr, "usbbridge simulator: %s\n", error.c_str());
        return finish(line, UB_IO_ERROR);
    }
    devices_[it->second].close();
    handles_.erase(it);
    return finish(line, UB_OK);
}

UbStatus Simulator::resetDevice(UbHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::ResetDevice, handle);
    return onDevice(EntryPoint::ResetDevice, handle, line, [](Channel &c) {
        c.reset();
        return UB_OK;
    });
}

UbStatus Simulator::purge(UbHandle handle, uint32_t mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::Purge, handle);
    line.field("mask", mask);
    return onDevice(EntryPoint::Purge, handle, line, [&](Channel &c) {
        c.purge(mask);
        return UB_OK;
    });
}

UbStatus Simulator::setUsbParameters(UbHandle handle, uint32_t inTransferSize,
                                     uint32_t outTransferSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::SetUSBParameters, handle);
    line.field("in", inTransferSize).field("out", outTransferSize);
    return onDevice(EntryPoint::SetUSBParameters, handle, line, [&](Channel &c) -> UbStatus {
        // The chip moves data in whole 64-byte packets, up to 64 KiB per transfer.
        if (inTransferSize < 64 || inTransferSize > 65536 || inTransferSize % 64 != 0) {
            return UB_INVALID_PARAMETER;
        }
        c.setUsbParameters(inTransferSize, outTransferSize);
        return UB_OK;
    });
}

UbStatus Simulator::setChars(UbHandle handle, uint8_t eventChar, uint8_t eventEnable,
                             uint8_t errorChar, uint8_t errorEnable) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::SetChars, handle);
    line.field("event", eventChar)
        .field("eventEnable", eventEnable)
        .field("error", errorChar)
        .field("errorEnable", errorEnable);
    return onDevice(EntryPoint::SetChars, handle, line, [&](Channel &c) {
        c.setChars(eventChar, eventEnable, errorChar, errorEnable);
        return UB_OK;
    });
}

UbStatus Simulator::setTimeouts(UbHandle handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::SetTimeouts, handle);
    line.field("read", readTimeoutMs).field("write", writeTimeoutMs);
    return onDevice(EntryPoint::SetTimeouts, handle, line, [&](Channel &c) {
        c.setTimeouts(readTimeoutMs, writeTimeoutMs);
        return UB_OK;
    });
}

UbStatus Simulator::setLatencyTimer(UbHandle handle, uint8_t latencyMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::SetLatencyTimer, handle);
    line.field("latency", latencyMs);
    return onDevice(EntryPoint::SetLatencyTimer, handle, line, [&](Channel &c) {
        c.setLatencyTimer(latencyMs);
        return UB_OK;
    });
}

UbStatus Simulator::setBitMode(UbHandle handle, uint8_t mask, uint8_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::SetBitMode, handle);
    line.field("mask", mask).field("mode", mode);
    return onDevice(EntryPoint::SetBitMode, handle, line, [&](Channel &c) {
        c.setBitMode(mask, mode);
        return UB_OK;
    });
}

UbStatus Simulator::getQueueStatus(UbHandle handle, uint32_t *bytesQueued) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::GetQueueStatus, handle);
    return onDevice(EntryPoint::GetQueueStatus, handle, line, [&](Channel &c) -> UbStatus {
        if (!bytesQueued) {
            return UB_INVALID_PARAMETER;
        }
        *bytesQueued = static_cast<uint32_t>(c.queued());
        line.field("queued", *bytesQueued);
        return UB_OK;
    });
}

UbStatus Simulator::read(UbHandle handle, void *buffer, uint32_t bytesToRead, uint32_t *bytesRead) {
    std::unique_lock<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::Read, handle);
    line.field("n", bytesToRead);
    if (auto fault = faults_.onCall(EntryPoint::Read, bytesToRead)) {
        return finish(line, *fault);
    }
    Device *d = findLocked(handle);
    if (!d) {
        return finish(line, UB_INVALID_HANDLE);
    }
    if (!bytesRead || (!buffer && bytesToRead > 0)) {
        return finish(line, UB_INVALID_PARAMETER);
    }
    // The wait is the channel's own: other handles carry on meanwhile, and a close from another
    // thread ends it.
    const std::shared_ptr<Channel> channel = d->channel();
    lock.unlock();
    auto *out = static_cast<uint8_t *>(buffer);
    const Moved got = bytesToRead > 0 ? channel->read(out, bytesToRead) : Moved{};
    *bytesRead = static_cast<uint32_t>(got.bytes);
    line.field("got", got.bytes).bytes("data", out, got.bytes);
    endedWait(line, got.waitEnded);
    return finish(line, UB_OK);
}

UbStatus Simulator::write(UbHandle handle, const void *buffer, uint32_t bytesToWrite,
                          uint32_t *bytesWritten) {
    std::unique_lock<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::Write, handle);
    line.field("n", bytesToWrite);
    if (auto fault = faults_.onCall(EntryPoint::Write, bytesToWrite)) {
        return finish(line, *fault);
    }
    Device *d = findLocked(handle);
    if (!d) {
        return finish(line, UB_INVALID_HANDLE);
    }
    if (!bytesWritten || (!buffer && bytesToWrite > 0)) {
        return finish(line, UB_INVALID_PARAMETER);
    }
    // The link's time is the channel's own, as a read's wait is: other handles carry on.
    const std::shared_ptr<Channel> channel = d->channel();
    lock.unlock();
    const auto *in = static_cast<const uint8_t *>(buffer);
    std::vector<std::string> commands;
    const Moved sent =
        bytesToWrite > 0 ? channel->write(in, bytesToWrite, trace_ ? &commands : nullptr) : Moved{};
    *bytesWritten = static_cast<uint32_t>(sent.bytes);
    line.field("sent", sent.bytes).bytes("data", in, sent.bytes);
    endedWait(line, sent.waitEnded);
    line.commands(commands);
    return finish(line, UB_OK);
}

UbStatus Simulator::getDeviceInfo(UbHandle handle, uint32_t *type, uint32_t *id, char *serialNumber,
                                  char *description, void * /*reserved*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine line = startLine(EntryPoint::GetDeviceInfo, handle);
    if (auto fault = faults_.onCall(EntryPoint::GetDeviceInfo)) {
        return finish(line, *fault);
    }
    const Device *d = findLocked(handle);
    if (!d) {
        return finish(line, UB_INVALID_HANDLE);
    }
    if (!type || !id || !serialNumber || !description) {
        return finish(line, UB_INVALID_PARAMETER);
    }
    *type = d->config().type;
    *id = d->config().id;
    copyText(serialNumber, d->config().serialNumber);
    copyText(description, d->config().description);
    line.field("type", *type).hexField("id", *id);
    return finish(line, UB_OK);
}
