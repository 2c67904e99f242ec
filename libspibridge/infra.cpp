// Driver binding: loads the bridge driver, resolves its sixteen entry points into the driver
// table, and forwards the calls the library always makes with the same fixed arguments.
#include "infra.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The library cannot run without a complete driver: report the check that failed and end the
// process through exit() so that everything already printed reaches the terminal.
[[noreturn]] void FailBinding(int line) {
    ReportNullExpression(Infra_SourceName(__FILE__), line, "Init_libSpiBridge");
    std::exit(1);
}

}  // namespace

// One line per entry point, so the report's line number tells which name was missing.
#define RESOLVE_ENTRY_POINT(slot, type, name)                                           \
    do {                                                                                \
        g_library.driver.slot =                                                         \
            reinterpret_cast<type>(Platform_FindSymbol(g_library.driver.module, name)); \
        if (g_library.driver.slot == nullptr) {                                         \
            FailBinding(__LINE__);                                                      \
        }                                                                               \
    } while (false)

extern "C" SPIBRIDGE_API void Init_libSpiBridge(void) {
    // No guard against a second call: it loads and resolves afresh, overwriting the table.
    g_library.driver.module = Platform_LoadModule(PLATFORM_DRIVER_FILE_NAME);
    if (g_library.driver.module == nullptr) {
        FailBinding(__LINE__);
    }
    RESOLVE_ENTRY_POINT(getLibraryVersion, UbGetLibraryVersionFn, "UB_GetLibraryVersion");
    RESOLVE_ENTRY_POINT(createDeviceInfoList, UbCreateDeviceInfoListFn, "UB_CreateDeviceInfoList");
    RESOLVE_ENTRY_POINT(getDeviceInfoList, UbGetDeviceInfoListFn, "UB_GetDeviceInfoList");
    RESOLVE_ENTRY_POINT(open, UbOpenFn, "UB_Open");
    RESOLVE_ENTRY_POINT(close, UbCloseFn, "UB_Close");
    RESOLVE_ENTRY_POINT(resetDevice, UbResetDeviceFn, "UB_ResetDevice");
    RESOLVE_ENTRY_POINT(purge, UbPurgeFn, "UB_Purge");
    RESOLVE_ENTRY_POINT(setUSBParameters, UbSetUSBParametersFn, "UB_SetUSBParameters");
    RESOLVE_ENTRY_POINT(setChars, UbSetCharsFn, "UB_SetChars");
    RESOLVE_ENTRY_POINT(setTimeouts, UbSetTimeoutsFn, "UB_SetTimeouts");
    RESOLVE_ENTRY_POINT(setLatencyTimer, UbSetLatencyTimerFn, "UB_SetLatencyTimer");
    RESOLVE_ENTRY_POINT(setBitMode, UbSetBitModeFn, "UB_SetBitMode");
    RESOLVE_ENTRY_POINT(getQueueStatus, UbGetQueueStatusFn, "UB_GetQueueStatus");
    RESOLVE_ENTRY_POINT(read, UbReadFn, "UB_Read");
    RESOLVE_ENTRY_POINT(write, UbWriteFn, "UB_Write");
    RESOLVE_ENTRY_POINT(getDeviceInfo, UbGetDeviceInfoFn, "UB_GetDeviceInfo");
    g_library.driverLoaded = true;
}

#undef RESOLVE_ENTRY_POINT

namespace {

// Looks one entry point up into its slot of `table`; false, with the loader's text, if missing.
template <typename Slot>
bool Resolve(DriverTable &table, Slot &slot, const char *name, char *message, uint32_t size) {
    slot = reinterpret_cast<Slot>(Platform_FindSymbol(table.module, name));
    if (slot == nullptr) {
        Platform_LoadFailure(name, message, size);
        return false;
    }
    return true;
}

}  // namespace

extern "C" SPIBRIDGE_API StatusCode Infra_LoadDriver(char *message, uint32_t messageSize) {
    if (message == nullptr) {
        messageSize = 0;
    } else if (messageSize > 0) {
        message[0] = '\0';
    }
    // Everything goes into a table of its own first, so a failure leaves the loaded driver, if
    // any, as it was.
    DriverTable table{};
    table.module = Platform_LoadModule(PLATFORM_DRIVER_FILE_NAME);
    if (table.module == nullptr) {
        const bool absent = Platform_LoadFailure(PLATFORM_DRIVER_FILE_NAME, message, messageSize);
        return Infra_Checked(absent ? LOAD_DRIVER_ABSENT : LOAD_DRIVER_UNLOADABLE);
    }
    const bool complete =
        Resolve(table, table.getLibraryVersion, "UB_GetLibraryVersion", message, messageSize) &&
        Resolve(table, table.createDeviceInfoList, "UB_CreateDeviceInfoList", message,
                messageSize) &&
        Resolve(table, table.getDeviceInfoList, "UB_GetDeviceInfoList", message, messageSize) &&
        Resolve(table, table.open, "UB_Open", message, messageSize) &&
        Resolve(table, table.close, "UB_Close", message, messageSize) &&
        Resolve(table, table.resetDevice, "UB_ResetDevice", message, messageSize) &&
        Resolve(table, table.purge, "UB_Purge", message, messageSize) &&
        Resolve(table, table.setUSBParameters, "UB_SetUSBParameters", message, messageSize) &&
        Resolve(table, table.setChars, "UB_SetChars", message, messageSize) &&
        Resolve(table, table.setTimeouts, "UB_SetTimeouts", message, messageSize) &&
        Resolve(table, table.setLatencyTimer, "UB_SetLatencyTimer", message, messageSize) &&
        Resolve(table, table.setBitMode, "UB_SetBitMode", message, messageSize) &&
        Resolve(table, table.getQueueStatus, "UB_GetQueueStatus", message, messageSize) &&
        Resolve(table, table.read, "UB_Read", message, messageSize) &&
        Resolve(table, table.write, "UB_Write", message, messageSize) &&
        Resolve(table, table.getDeviceInfo, "UB_GetDeviceInfo", message, messageSize);
    if (!complete) {
        Platform_FreeModule(table.module);
        return Infra_Checked(LOAD_ENTRY_POINT_MISSING);
    }
    // Loading the same library again only counted it once more: give back the older count.
    const PlatformModule previous = g_library.driver.module;
    g_library.driver = table;
    g_library.driverLoaded = true;
    if (previous != nullptr) {
        Platform_FreeModule(previous);
    }
    return STATUS_OK;
}

extern "C" SPIBRIDGE_API void Cleanup_libSpiBridge(void) {
    // The entry-point slots keep their now dangling values, but nothing reaches them until
    // Init_libSpiBridge has run again. The module slot is cleared, so a second clean-up
    // releases nothing: handing a released module back to the loader would drop a reference
    // that is no longer ours.
    g_library.driverLoaded = false;
    if (g_library.driver.module != nullptr) {
        Platform_FreeModule(g_library.driver.module);
        g_library.driver.module = nullptr;
    }
    // The handles belonged to the driver just released; a reloaded driver may hand out the same
    // values for other devices.
    Registry_Clear();
}

extern "C" SPIBRIDGE_API StatusCode SPIBRIDGE_STDCALL Infra_TestFunction(uint32_t value,
                                                                         uint32_t *result) {
    if (result == nullptr) {
        REPORT_NULL_EXPRESSION("Infra_TestFunction");
        return STATUS_BAD_ARGUMENT;
    }
    *result = value + 100u;  // unsigned: wraps modulo 2^32
    return STATUS_OK;
}

int Infra_CheckStatus(StatusCode /*status*/) {
    return 0;
}

StatusCode Infra_Write(DeviceHandle handle, const uint8_t *bytes, uint32_t length,
                       uint32_t *taken) {
    *taken = 0;
    const StatusCode status = Drv_Write(handle, length, bytes, taken);
    if (status == STATUS_OK && *taken != length) {
        return STATUS_OUT_OF_STEP;
    }
    return status;
}

StatusCode Infra_SendCommand(DeviceHandle handle, const uint8_t *bytes, uint32_t length) {
    uint32_t taken = 0;
    return Infra_Write(handle, bytes, length, &taken);
}

StatusCode Drv_CreateDeviceInfoList(uint32_t *count) {
    return g_library.driver.createDeviceInfoList(count);
}

StatusCode Drv_GetDeviceInfoList(DeviceInfoNode *list, uint32_t *count) {
    return g_library.driver.getDeviceInfoList(list, count);
}

StatusCode Drv_Open(int32_t deviceIndex, DeviceHandle *handle) {
    return g_library.driver.open(deviceIndex, handle);
}

StatusCode Drv_GetQueueStatus(DeviceHandle handle, uint32_t *bytesQueued) {
    return g_library.driver.getQueueStatus(handle, bytesQueued);
}

StatusCode Drv_GetDeviceInfo(DeviceHandle handle, uint32_t *type, uint32_t *id, char *serialNumber,
                             char *description) {
    return g_library.driver.getDeviceInfo(handle, type, id, serialNumber, description, nullptr);
}

StatusCode Drv_Close(DeviceHandle handle) {
    return g_library.driver.close(handle);
}

StatusCode Drv_Read(DeviceHandle handle, uint32_t size, uint8_t *buffer, uint32_t *bytesRead) {
    return g_library.driver.read(handle, buffer, size, bytesRead);
}

StatusCode Drv_Write(DeviceHandle handle, uint32_t size, const uint8_t *buffer,
                     uint32_t *bytesWritten) {
    return g_library.driver.write(handle, buffer, size, bytesWritten);
}

StatusCode Drv_ResetDevice(DeviceHandle handle) {
    return g_library.driver.resetDevice(handle);
}

StatusCode Drv_Purge(DeviceHandle handle) {
    return g_library.driver.purge(handle, UB_PURGE_RX | UB_PURGE_TX);
}

StatusCode Drv_SetUSBParameters(DeviceHandle handle, uint32_t inTransferSize,
                                uint32_t outTransferSize) {
    return g_library.driver.setUSBParameters(handle, inTransferSize, outTransferSize);
}

StatusCode Drv_SetChars(DeviceHandle handle, uint8_t eventChar, uint8_t eventEnable,
                        uint8_t errorChar, uint8_t errorEnable) {
    return g_library.driver.setChars(handle, eventChar, eventEnable, errorChar, errorEnable);
}

StatusCode Drv_SetTimeouts(DeviceHandle handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    return g_library.driver.setTimeouts(handle, readTimeoutMs, writeTimeoutMs);
}

StatusCode Drv_SetLatencyTimer(DeviceHandle handle, uint8_t latencyMs) {
    return g_library.driver.setLatencyTimer(handle, latencyMs);
}

StatusCode Drv_ResetBitMode(DeviceHandle handle) {
    return g_library.driver.setBitMode(handle, 0, UB_BITMODE_RESET);
}

StatusCode Drv_EnableEngine(DeviceHandle handle) {
    return g_library.driver.setBitMode(handle, 0, UB_BITMODE_ENGINE);
}

void ReportNullExpression(const char *file, int line, const char *function) {
    std::printf("%s:%d:%s(): NULL expression encountered\n", file, line, function);
}
