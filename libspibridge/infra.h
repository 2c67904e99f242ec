// Driver binding, the bottom layer: loads the bridge driver into the table of its sixteen entry
// points, forwards the calls the library makes with the arguments it always passes, and holds
// the first two steps every exported call takes: its null-argument checks with their report,
// and the check that a driver is loaded. It calls nothing above it.
#ifndef SPIBRIDGE_INFRA_H
#define SPIBRIDGE_INFRA_H

#include <cstddef>
#include <cstdint>

#include "platform.h"
#include "spibridge.h"

// The library's names for the statuses it makes, by meaning: where it shares a number with the
// driver, the driver's of the nearest meaning (the numbers live in usbbridge.h and spibridge.h,
// their texts in status.cpp).
constexpr StatusCode STATUS_OK = UB_OK;
constexpr StatusCode STATUS_NO_SUCH_CHANNEL = UB_INVALID_HANDLE;
constexpr StatusCode STATUS_NO_DRIVER = UB_DEVICE_NOT_OPENED;
constexpr StatusCode STATUS_NO_MEMORY = UB_INSUFFICIENT_RESOURCES;
constexpr StatusCode STATUS_BAD_ARGUMENT = UB_INVALID_PARAMETER;
constexpr StatusCode STATUS_NO_HIGH_PINS = UB_NOT_SUPPORTED;
constexpr StatusCode STATUS_UNKNOWN_HANDLE = UB_OTHER_ERROR;
constexpr StatusCode STATUS_NOT_SYNCHRONISED = UB_OTHER_ERROR;
constexpr StatusCode STATUS_OUT_OF_STEP = CHANNEL_OUT_OF_STEP;
constexpr StatusCode STATUS_NOT_INITIALISED = CHANNEL_NOT_INITIALISED;

// The driver's entry-point names, used by the load and by the driver-call log's lines.
namespace DriverEntryName {
#define SPIBRIDGE_ENTRY_NAME(name) constexpr const char name[] = "UB_" #name;
UB_ENTRY_POINTS(SPIBRIDGE_ENTRY_NAME)
#undef SPIBRIDGE_ENTRY_NAME
}  // namespace DriverEntryName

// The driver in use and its sixteen entry points, one member per UB_ENTRY_POINTS name, of that
// entry point's function type; while the driver-call log is on, the log's wrappers of them.
struct DriverTable {
    PlatformModule module;  // null when no module is held
    bool loaded;            // from a load to Cleanup_libSpiBridge
#define SPIBRIDGE_ENTRY_SLOT(name) Ub##name##Fn name;
    UB_ENTRY_POINTS(SPIBRIDGE_ENTRY_SLOT)
#undef SPIBRIDGE_ENTRY_SLOT
};

// Written only by a load, by Infra_ReleaseDriver and by Infra_SetDriverLog (and tests installing
// a driver), which run while no other call does.
extern DriverTable g_driver;

// Reads SPIBRIDGE_LOG and, when the driver-call log is on (the variable is 1 or a callback is
// set), puts the log's wrappers into a table just loaded in place of its entry points, which the
// wrappers then call (driver_log.cpp). Called by every load, with no other call running.
void DriverLog_Attach(DriverTable &table);

// Releases the module in use, if any; the driver counts as not loaded until the next load. The
// entry-point slots keep their now dangling values, which nothing reaches before that load.
void Infra_ReleaseDriver();

// One driver write whose count is checked: the driver's status, or STATUS_OUT_OF_STEP when it
// took another number of bytes than it was given (on a timeout it takes fewer, and the chip
// then takes the next bytes written as the rest of the command cut short). *taken receives the
// driver's count, 0 if it wrote none.
StatusCode Infra_Write(DeviceHandle handle, const uint8_t *bytes, uint32_t length, uint32_t *taken);

// Sends one command assembled in a local buffer with one checked write (Infra_Write).
StatusCode Infra_SendCommand(DeviceHandle handle, const uint8_t *bytes, uint32_t length);

// Forwarders: one driver call each, status returned unchanged, no argument checks. Every call
// the library makes into the driver goes through one of them.
StatusCode Drv_CreateDeviceInfoList(uint32_t *count);
StatusCode Drv_GetDeviceInfoList(DeviceInfoNode *list, uint32_t *count);
StatusCode Drv_Open(int32_t deviceIndex, DeviceHandle *handle);
StatusCode Drv_GetQueueStatus(DeviceHandle handle, uint32_t *bytesQueued);
StatusCode Drv_GetDeviceInfo(DeviceHandle handle, uint32_t *type, uint32_t *id, char *serialNumber,
                             char *description);
StatusCode Drv_Close(DeviceHandle handle);
StatusCode Drv_Read(DeviceHandle handle, uint32_t size, uint8_t *buffer, uint32_t *bytesRead);
StatusCode Drv_Write(DeviceHandle handle, uint32_t size, const uint8_t *buffer,
                     uint32_t *bytesWritten);
StatusCode Drv_ResetDevice(DeviceHandle handle);
StatusCode Drv_Purge(DeviceHandle handle);  // receive and transmit buffers
StatusCode Drv_SetUSBParameters(DeviceHandle handle, uint32_t inTransferSize,
                                uint32_t outTransferSize);
StatusCode Drv_SetChars(DeviceHandle handle, uint8_t eventChar, uint8_t eventEnable,
                        uint8_t errorChar, uint8_t errorEnable);
StatusCode Drv_SetTimeouts(DeviceHandle handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs);
StatusCode Drv_SetLatencyTimer(DeviceHandle handle, uint8_t latencyMs);
StatusCode Drv_ResetBitMode(DeviceHandle handle);  // bit mode 0: engine off
StatusCode Drv_EnableEngine(DeviceHandle handle);  // bit mode 2: serial engine

// Prints "<file>:<line>:<function>(): NULL expression encountered" on standard output.
void ReportNullExpression(const char *file, int line, const char *function);

// The source's own file name, without the build machine's directories.
constexpr const char *Infra_SourceName(const char *path) {
    const char *name = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    return name;
}

// The boundary of the exported calls. Every one checks, in this order and before anything
// reaches the chip: its required arguments (Infra_Arguments: a null one is reported and
// refused with 6), then the values of its arguments where it has such checks (6 as well,
// without a report), then the driver (Infra_WithDriver: 3 until one is loaded), and a call on
// a channel then its channel (Registry_WithChannel, state.h). A refused call sends nothing and
// waits for nothing.

// An exported call as the null report names it: its source file and its name.
struct Call {
    const char *file;
    const char *function;
};
#define CALL(function) (Call{Infra_SourceName(__FILE__), function})

// One required argument and the line that requires it: the report's line tells which one was
// null, so each goes on a line of its own.
struct Required {
    bool present;
    int line;
};
#define REQUIRED(argument) (Required{static_cast<bool>(argument), __LINE__})

// 0 when every required argument is present; otherwise the report for the first missing one,
// and 6.
template <size_t N>
StatusCode Infra_Arguments(const Call &call, const Required (&required)[N]) {
    for (const Required &argument : required) {
        if (!argument.present) {
            ReportNullExpression(call.file, argument.line, call.function);
            return STATUS_BAD_ARGUMENT;
        }
    }
    return STATUS_OK;
}

// body() once a driver is loaded; 3 before any load and after Cleanup_libSpiBridge.
template <typename Body>
StatusCode Infra_WithDriver(Body &&body) {
    if (!g_driver.loaded) {
        return STATUS_NO_DRIVER;
    }
    return body();
}

#endif  // SPIBRIDGE_INFRA_H
