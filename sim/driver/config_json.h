// The configuration parser's view of a JSON document, for the file reader and for tests that
// build documents in code. Only what parses JSON includes this.
#ifndef USBBRIDGE_SIM_DRIVER_CONFIG_JSON_H
#define USBBRIDGE_SIM_DRIVER_CONFIG_JSON_H

#include <nlohmann/json.hpp>

#include "driver/config.h"

// Parses a configuration document. Throws ConfigError naming the key path of the first fault.
SimConfig parseConfig(const nlohmann::json &doc);

#endif  // USBBRIDGE_SIM_DRIVER_CONFIG_JSON_H
