// The simulator's configuration: the devices attached, the faults to inject and the timing mode.
// It comes from the JSON file named by USBBRIDGE_SIM_CONFIG, or is the default set without it.
#ifndef USBBRIDGE_SIM_DRIVER_CONFIG_H
#define USBBRIDGE_SIM_DRIVER_CONFIG_H

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "chip/engine_faults.h"
#include "devices/kinds.h"
#include "driver/faults.h"
#include "usbbridge.h"

// Real: reads really wait out their timeout. Instant: nothing ever waits, for fast tests.
enum class Timing { Real, Instant };

// Levels the outside world puts on the chip's pins where neither the chip nor a bus device
// drives them.
struct InputLevels {
    uint8_t low = 0xFF;
    uint8_t high = 0xFF;
};

// One device of the driver's list: one interface of a bridge chip.
struct DeviceConfig {
    uint32_t type = 0;
    uint32_t locationId = 0;   // low four bits: interface number, from 1
    std::string serialNumber;  // at most 15 characters
    std::string description;   // at most 63 characters
    uint32_t flags = 0;        // as the record reports them; the opened bit is the simulator's
    uint32_t id = 0;
    // Only for interfaces with a serial engine:
    InputLevels inputs;
    EngineFaults engineFaults;
    std::vector<SpiDeviceConfig> spi;
};

// How long a wait "without a limit" lasts here before the simulator ends it (and says so in the
// trace): a read or write before any UB_SetTimeouts, which a driver would keep waiting.
constexpr std::chrono::milliseconds kUnlimitedWait{30000};

struct SimConfig {
    std::vector<DeviceConfig> devices;
    std::vector<FaultRule> faults;
    Timing timing = Timing::Real;
    std::chrono::milliseconds unlimitedWait = kUnlimitedWait;  // not in the file; tests shorten it
    // Which machine the devices are on: the file's real path, empty for the default set. Two
    // processes' devices are one when this and the serial number agree.
    std::string machine;
};

// A configuration that cannot be used; what() names the source and the fault.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

constexpr size_t kMaxSerialLength = sizeof(UbDeviceInfoNode::serialNumber) - 1;
constexpr size_t kMaxDescriptionLength = sizeof(UbDeviceInfoNode::description) - 1;

// The three devices attached when no configuration file is named; the first engine channel
// (UB6B01A) carries a gyroscope on chip-select line 0, mode 0, active low.
SimConfig defaultConfig();

// Parses a configuration document's text. Throws ConfigError, one line: `source` (the file's
// name), the key path and the fault, every piece of the text in it escaped and cut short.
// Syntax errors, numbers out of range and keys given twice are such faults.
SimConfig parseConfigText(const std::string &text, const std::string &source);

// Reads and parses a file. Throws ConfigError whose message starts with the file's name.
SimConfig loadConfigFile(const std::string &path);

// The configuration the environment asks for: the file USBBRIDGE_SIM_CONFIG names, or the
// default set when it is unset or empty.
SimConfig loadConfigFromEnvironment();

#endif  // USBBRIDGE_SIM_DRIVER_CONFIG_H
