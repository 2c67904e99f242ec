// One device of the driver's list: one interface of a bridge chip, with its channel.
#ifndef USBBRIDGE_SIM_DRIVER_DEVICE_H
#define USBBRIDGE_SIM_DRIVER_DEVICE_H

#include <cstdint>
#include <memory>
#include <optional>

#include "chip/chip_model.h"
#include "driver/channel.h"
#include "driver/config.h"
#include "driver/open_locks.h"

// The chip behind a device type with a serial engine; none for a type without one. The one map
// of the driver's type codes onto the chip model's rows.
std::optional<ChipType> engineChipOf(uint32_t type);

// As engineChipOf, but a type without an engine, which carries only serial data, is costed as
// the dual high-speed chip's link.
ChipType chipTypeOf(uint32_t type);

// Whether an interface of a chip of `type` has a serial engine (the chip model says which);
// locationId's low four bits number the interface from 1.
bool interfaceHasEngine(uint32_t type, uint32_t locationId);

class Device {
  public:
    Device(DeviceConfig config, Timing timing, std::chrono::milliseconds unlimitedWait);

    const DeviceConfig &config() const { return config_; }
    // Shared so that a read waiting on the channel outlives a close from another thread.
    const std::shared_ptr<Channel> &channel() const { return channel_; }

    bool isOpen() const { return handle_ != 0; }
    uintptr_t handle() const { return handle_; }
    // `lock` keeps the device from other processes until the close.
    void open(uintptr_t handle, OpenLock lock);
    void close();

    // The device-list record as of now.
    UbDeviceInfoNode record() const;

  private:
    DeviceConfig config_;
    std::shared_ptr<Channel> channel_;
    uintptr_t handle_ = 0;
    OpenLock lock_;
};

#endif  // USBBRIDGE_SIM_DRIVER_DEVICE_H
