// Status texts and the library's version: constant answers that need neither the driver nor a
// channel.
#include "spibridge.h"

namespace {

struct StatusText {
    StatusCode status;
    const char *text;
};

// Every status the driver or the library gives, with its text: the one list of them (the README's
// table of statuses is checked against it). Where the library makes a status itself it uses the
// driver's number of the nearest meaning, so the text names both.
constexpr StatusText STATUS_TEXTS[] = {
    {UB_OK, "ok"},
    {UB_INVALID_HANDLE, "invalid handle, or no channel with that index"},
    {UB_DEVICE_NOT_FOUND, "device not found"},
    {UB_DEVICE_NOT_OPENED, "device not opened, or no driver loaded"},
    {UB_IO_ERROR, "i/o error"},
    {UB_INSUFFICIENT_RESOURCES, "insufficient resources, or out of memory"},
    {UB_INVALID_PARAMETER, "invalid parameter, or a null or out-of-range argument"},
    {UB_INVALID_BAUD_RATE, "invalid baud rate"},
    {UB_DEVICE_NOT_OPENED_FOR_ERASE, "device not opened for erase"},
    {UB_DEVICE_NOT_OPENED_FOR_WRITE, "device not opened for write"},
    {UB_FAILED_TO_WRITE_DEVICE, "failed to write device"},
    {UB_EEPROM_READ_FAILED, "eeprom read failed"},
    {UB_EEPROM_WRITE_FAILED, "eeprom write failed"},
    {UB_EEPROM_ERASE_FAILED, "eeprom erase failed"},
    {UB_EEPROM_NOT_PRESENT, "eeprom not present"},
    {UB_EEPROM_NOT_PROGRAMMED, "eeprom not programmed"},
    {UB_INVALID_ARGS, "invalid arguments"},
    {UB_NOT_SUPPORTED, "not supported, or no high GPIO byte on this chip"},
    {UB_OTHER_ERROR, "other error, or handle not registered, or no answer to the synchronisation"},
    {UB_DEVICE_LIST_NOT_READY, "device list not ready"},
    {LOAD_DRIVER_ABSENT, "driver library absent"},
    {LOAD_DRIVER_UNLOADABLE, "driver library unloadable"},
    {LOAD_ENTRY_POINT_MISSING, "driver entry point missing"},
    {CHANNEL_OUT_OF_STEP, "channel out of step"},
    {CHANNEL_NOT_INITIALISED, "channel not initialised"},
    {CHANNEL_NOT_FOUND, "no channel matches"},
    {CHANNEL_AMBIGUOUS, "several channels match"},
};

}  // namespace

extern "C" SPIBRIDGE_API const char *Infra_StatusName(StatusCode status) {
    for (const StatusText &entry : STATUS_TEXTS) {
        if (entry.status == status) {
            return entry.text;
        }
    }
    return "unknown status";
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
