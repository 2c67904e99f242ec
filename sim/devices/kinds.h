// The kinds of device a configuration may wire to a channel's SPI bus: one row each, naming the
// kind, the keys its object in the configuration file takes, how they are read and how the
// device is made. A kind is one file (the device and its row) and one entry of the table in
// kinds.cpp; the configuration parser, the factory and the error messages take everything from
// the rows.
#ifndef USBBRIDGE_SIM_DEVICES_KINDS_H
#define USBBRIDGE_SIM_DEVICES_KINDS_H

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/spi_device.h"

// The keys of one object of the configuration file, as a device kind reads them. The reader
// behind it (driver/config.cpp, the one place that reads JSON) checks every value and fails
// with the key's path in the file: a wrong type, a value out of range, a missing key.
class ConfigKeys {
  public:
    virtual ~ConfigKeys() = default;

    virtual bool has(const char *key) = 0;
    // The number of keys the object holds.
    virtual size_t size() const = 0;
    // An integer from 0 to `max`, or a string "0x..."; `fallback` when the key is absent.
    virtual uint64_t integer(const char *key, uint64_t fallback, uint64_t max) = 0;
    virtual uint64_t requiredInteger(const char *key, uint64_t max) = 0;
    uint8_t byte(const char *key, uint8_t fallback) {
        return static_cast<uint8_t>(integer(key, fallback, 0xFF));
    }
    virtual bool boolean(const char *key, bool fallback) = 0;
    // An array of `count` finite numbers; anything else fails as "expected <expected>".
    virtual std::optional<std::vector<double>> numbers(const char *key, size_t count,
                                                       const char *expected) = 0;
    // An array of bytes.
    virtual std::optional<std::vector<uint8_t>> bytes(const char *key) = 0;
    virtual std::optional<std::string> text(const char *key) = 0;
    // The object under `key`, which may hold `keys` and no others; null when absent.
    virtual std::unique_ptr<ConfigKeys> object(const char *key, std::vector<const char *> keys) = 0;
    // The objects of the array under `key`, each holding `keys` and no others; none when absent.
    virtual std::vector<std::unique_ptr<ConfigKeys>> objects(const char *key,
                                                             std::vector<const char *> keys) = 0;
    // Fails naming `key`, or the object itself when `key` is null.
    [[noreturn]] virtual void fail(const char *key, const std::string &what) = 0;
};

// What a device learns of the simulator it is made for.
struct BusSetting {
    // Instant timing: simulated time is bus time only and the host never waits, so what takes a
    // part time (a flash's program or erase) is done at once.
    bool instant = false;
};

struct SpiDeviceKind {
    const char *name;  // the value of "device"
    // Takes "cs" (required), "mode" and "activeLow" into its SpiDeviceOptions; a kind without
    // a chip select (the wire) refuses them.
    bool chipSelect;
    std::vector<const char *> keys;  // its own keys besides those
    // Its options record from its keys; `spi` holds the chip-select keys, already read.
    std::any (*read)(ConfigKeys &keys, const SpiDeviceOptions &spi);
    // The device, from an options record of the kind. Throws std::invalid_argument where the
    // device refuses its options (a record built in code is not checked before).
    std::unique_ptr<SpiDevice> (*make)(const std::any &options, const BusSetting &setting);
};

// A row's factory for a device built from its options record alone.
template <class Device, class Options>
std::unique_ptr<SpiDevice> makeDeviceOf(const std::any &options, const BusSetting &) {
    return std::make_unique<Device>(std::any_cast<const Options &>(options));
}

// For a kind that takes its clock phase from the clock's level at selection, and so clocks in
// modes 0 and 3 only: fails on "mode" 1 or 2, as "a <name> works in mode 0 or 3".
void refuseModesOneAndTwo(ConfigKeys &keys, const SpiDeviceOptions &spi, const char *name);

// One device on a channel's SPI bus, as the configuration names it.
struct SpiDeviceConfig {
    const SpiDeviceKind *kind = nullptr;
    std::any options;  // the kind's options record: GyroOptions for a gyro, and so on

    // The options record, or null when the device is of another kind.
    template <class Options>
    const Options *as() const {
        return std::any_cast<Options>(&options);
    }
};

// The kind named so, or null.
const SpiDeviceKind *spiDeviceKind(const std::string &name);
// The names for a message: "gyro", "echo", "pattern", "flash" or "wire".
std::string spiDeviceKindNames();
// Every key a device object may hold besides "device": the chip-select keys, then each kind's.
const std::vector<const char *> &spiDeviceKeys();

// A device object of `kind`: a key of another kind fails first, then its keys are read.
SpiDeviceConfig readSpiDevice(const SpiDeviceKind &kind, ConfigKeys &keys);

// One device per description, in order. Throws std::invalid_argument where a device refuses its
// options.
std::vector<std::unique_ptr<SpiDevice>> makeBusDevices(const std::vector<SpiDeviceConfig> &spi,
                                                       const BusSetting &setting);

#endif  // USBBRIDGE_SIM_DEVICES_KINDS_H
