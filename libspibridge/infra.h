// Driver binding: the table of resolved driver entry points, the forwarders that call them with
// the arguments the library always passes, the status hook and the null-argument report.
#ifndef SPIBRIDGE_INFRA_H
#define SPIBRIDGE_INFRA_H

#include <cstdint>

#include "platform.h"
#include "spibridge.h"

// The loaded driver and its sixteen entry points, in resolution order. One per process, all
// null at start, written only by Init_libSpiBridge (and by tests that install a fake driver).
struct DriverTable {
    PlatformModule module;
    UbGetLibraryVersionFn getLibraryVersion;
    UbCreateDeviceInfoListFn createDeviceInfoList;
    UbGetDeviceInfoListFn getDeviceInfoList;
    UbOpenFn open;
    UbCloseFn close;
    UbResetDeviceFn resetDevice;
    UbPurgeFn purge;
    UbSetUSBParametersFn setUSBParameters;
    UbSetCharsFn setChars;
    UbSetTimeoutsFn setTimeouts;
    UbSetLatencyTimerFn setLatencyTimer;
    UbSetBitModeFn setBitMode;
    UbGetQueueStatusFn getQueueStatus;
    UbReadFn read;
    UbWriteFn write;
    UbGetDeviceInfoFn getDeviceInfo;
};

extern DriverTable g_driverTable;

// The status hook: every failing status passes here before an operation returns it. It has no
// effect and returns 0; it is the one place to watch failures from.
int Infra_CheckStatus(StatusCode status);

// Forwarders: one driver call each, status returned unchanged, no argument checks.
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

#define REPORT_NULL_EXPRESSION(function) \
    ReportNullExpression(Infra_SourceName(__FILE__), __LINE__, function)

#endif  // SPIBRIDGE_INFRA_H
