// What keeps a device open in one process from being opened by another, as a driver refuses a
// device another program holds. Each device has a lock file in a per-user folder, locked while
// the device is open; the kernel drops the lock when the process ends, however it ends, so a
// killed program leaves nothing stale. The file's name joins the machine (which configuration
// the devices come from) and the serial number: the same serial in another configuration is
// another device.
#ifndef USBBRIDGE_SIM_DRIVER_OPEN_LOCKS_H
#define USBBRIDGE_SIM_DRIVER_OPEN_LOCKS_H

#include <memory>
#include <stdexcept>
#include <string>

// A device's lock, held from its open to its close.
class OpenLock {
  public:
    OpenLock() = default;
    ~OpenLock();
    OpenLock(OpenLock &&other) noexcept;
    OpenLock &operator=(OpenLock &&other) noexcept;
    OpenLock(const OpenLock &) = delete;
    OpenLock &operator=(const OpenLock &) = delete;

  private:
    friend class OpenLocks;
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// A lock file that cannot be made or locked in a folder that is fit for them.
class OpenLockError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class OpenLocks {
  public:
    // The locks of `machine`'s devices in the folder USBBRIDGE_SIM_LOCKS names, else
    // $XDG_RUNTIME_DIR/usbbridge-sim, else usbbridge-sim-<user id> in the temporary folder; the
    // last part is made when missing. Null, after one line on standard error, when that folder
    // cannot be made or opened, is a symbolic link, or another user owns it or may write to it:
    // then devices are not kept from other processes.
    static std::unique_ptr<OpenLocks> fromEnvironment(const std::string &machine);

    ~OpenLocks();
    OpenLocks(const OpenLocks &) = delete;
    OpenLocks &operator=(const OpenLocks &) = delete;

    // Locks the device `serial` into `lock`; false when another process holds it. Throws
    // OpenLockError when its file cannot be made or locked.
    bool take(const std::string &serial, OpenLock &lock) const;
    // Whether another process holds the device `serial` open now.
    bool heldElsewhere(const std::string &serial) const;

  private:
    OpenLocks(std::string folder, std::string machine);
    std::string fileName(const std::string &serial) const;

    std::string folder_;
    std::string machineTag_;  // the machine as a short name
#ifndef _WIN32
    int folderFd_ = -1;  // every lock file is reached through it, never by the path again
#endif
};

#endif  // USBBRIDGE_SIM_DRIVER_OPEN_LOCKS_H
