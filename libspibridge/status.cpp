// Status texts and the library's version: constant answers that need neither the driver nor a
// channel.
#include "spibridge.h"

namespace {

// Where the library makes a status itself it uses the driver's number of the nearest meaning,
// so the text names both.
const char *DriverStatusName(StatusCode status) {
    // Each label must have its own value: a second name for a number already listed would not
    // compile, so such an alias has to share the existing text.
    switch (status) {
        case UB_OK:
            return "ok";
        case UB_INVALID_HANDLE:
            return "invalid handle, or no channel with that index";
        case UB_DEVICE_NOT_FOUND:
            return "device not found";
        case UB_DEVICE_NOT_OPENED:
            return "device not opened, or no driver loaded";
        case UB_IO_ERROR:
            return "i/o error";
        case UB_INSUFFICIENT_RESOURCES:
            return "insufficient resources, or out of memory";
        case UB_INVALID_PARAMETER:
            return "invalid parameter, or a null or out-of-range argument";
        case UB_INVALID_BAUD_RATE:
            return "invalid baud rate";
        case UB_DEVICE_NOT_OPENED_FOR_ERASE:
            return "device not opened for erase";
        case UB_DEVICE_NOT_OPENED_FOR_WRITE:
            return "device not opened for write";
        case UB_FAILED_TO_WRITE_DEVICE:
            return "failed to write device";
        case UB_EEPROM_READ_FAILED:
            return "eeprom read failed";
        case UB_EEPROM_WRITE_FAILED:
            return "eeprom write failed";
        case UB_EEPROM_ERASE_FAILED:
            return "eeprom erase failed";
        case UB_EEPROM_NOT_PRESENT:
            return "eeprom not present";
        case UB_EEPROM_NOT_PROGRAMMED:
            return "eeprom not programmed";
        case UB_INVALID_ARGS:
            return "invalid arguments";
        case UB_NOT_SUPPORTED:
            return "not supported, or no high GPIO byte on this chip";
        case UB_OTHER_ERROR:
            return "other error, or handle not registered, or no answer to the synchronisation";
        case UB_DEVICE_LIST_NOT_READY:
            return "device list not ready";
        // Null means "not a driver status" and sends Infra_StatusName on to the library's own
        // codes; a text returned here would hide all of them.
        default:
            return nullptr;
    }
}

}  // namespace

// Accepts any number and never returns null, so the result can go straight to a print call. The
// texts are string literals: they outlive the call, no later call overwrites them, and the caller
// must not free or change them.
extern "C" SPIBRIDGE_API const char *Infra_StatusName(StatusCode status) {
    if (const char *name = DriverStatusName(status)) {
        return name;
    }
    // Reached only when the driver's table has no entry: LOAD_DRIVER_ABSENT gets null above, then
    // its text here. The compiler does not compare the two switches, so a library code that reused
    // a driver number would silently get the driver's text.
    switch (status) {
        case LOAD_DRIVER_ABSENT:
            return "driver library absent";
        case LOAD_DRIVER_UNLOADABLE:
            return "driver library unloadable";
        case LOAD_ENTRY_POINT_MISSING:
            return "driver entry point missing";
        case CHANNEL_OUT_OF_STEP:
            return "channel out of step";
        case CHANNEL_NOT_INITIALISED:
            return "channel not initialised";
        case CHANNEL_NOT_FOUND:
            return "no channel matches";
        case CHANNEL_AMBIGUOUS:
            return "several channels match";
        default:
            return "unknown status";
    }
}

// The number is returned whether or not the text is wanted; a null `text` asks for the number
// alone.
extern "C" SPIBRIDGE_API uint32_t Infra_GetVersion(const char **text) {
    if (text != nullptr) {
        *text = SPIBRIDGE_VERSION_STRING;
    }
    // Fixed when the library is compiled, so a program can compare it with the SPIBRIDGE_VERSION
    // of the header it was built with.
    return SPIBRIDGE_VERSION;
}
