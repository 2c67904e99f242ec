/*
 * Ties one configured device to its channel and maps type codes onto chip models. A nonzero handle
 * is what marks a device open, so opening and closing change handle, lock and channel together,
 * and the list record takes both its opened flag and its handle field from that one value.
 */
#include "driver/device.h"

#include <algorithm>
#include <cstring>

std::optional<ChipType> engineChipOf(uint32_t type) {
    switch (type) {
        case UB_DEVICE_DUAL_FULL_SPEED:
            return ChipType::DualFullSpeed;
        case UB_DEVICE_DUAL_HIGH_SPEED:
            return ChipType::DualHighSpeed;
        case UB_DEVICE_QUAD_HIGH_SPEED:
            return ChipType::QuadHighSpeed;
        case UB_DEVICE_SINGLE_HIGH_SPEED:
            return ChipType::SingleHighSpeed;
        default:
            return std::nullopt;
    }
}

ChipType chipTypeOf(uint32_t type) {
    return engineChipOf(type).value_or(ChipType::DualHighSpeed);
}

bool interfaceHasEngine(uint32_t type, uint32_t locationId) {
    const std::optional<ChipType> chip = engineChipOf(type);
    // The empty case is tested before the dereference. The mask keeps the interface number: 0x12
    // gives 2.
    return chip && hasEngineOn(chipModel(*chip), locationId & 0xF);
}

// config_ is declared before channel_, so it is initialised first; the channel must read config_,
// as the parameter has been moved from by then.
Device::Device(DeviceConfig config, Timing timing, std::chrono::milliseconds unlimitedWait)
    : config_(std::move(config)),
      channel_(std::make_shared<Channel>(
          config_, interfaceHasEngine(config_.type, config_.locationId), timing, unlimitedWait)) {}

void Device::open(uintptr_t handle, OpenLock lock) {
    handle_ = handle;
    lock_ = std::move(lock);
    channel_->open();
}

void Device::close() {
    handle_ = 0;
    channel_->close();
    // Assigning an empty lock releases the held one, last, so no other process can take the device
    // before its channel is closed.
    lock_ = OpenLock();
}

UbDeviceInfoNode Device::record() const {
    UbDeviceInfoNode r;
    // The copies below write no NUL; this zeroing supplies it.
    std::memset(&r, 0, sizeof r);
    r.flags = config_.flags | (isOpen() ? UB_FLAG_OPENED : 0);
    r.type = config_.type;
    r.id = config_.id;
    r.locationId = config_.locationId;
    // Cut to the fields, so the terminating NUL always fits (the configuration file is checked,
    // a configuration built in code is not).
    std::memcpy(r.serialNumber, config_.serialNumber.data(),
                std::min(config_.serialNumber.size(), sizeof r.serialNumber - 1));
    std::memcpy(r.description, config_.description.data(),
                std::min(config_.description.size(), sizeof r.description - 1));
    r.deviceHandle = reinterpret_cast<UbHandle>(handle_);
    return r;
}
