// Driver binding: loads the bridge driver, resolves its sixteen entry points into the driver
// table, and forwards the calls the library always makes with the same fixed arguments.
#include "infra.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

DriverTable g_driver{};

namespace {

// Copies a resolved symbol into its slot of the table, as the slot's function type.
template <auto Slot>
void Store(DriverTable &table, PlatformSymbol symbol) {
    table.*Slot = reinterpret_cast<std::remove_reference_t<decltype(table.*Slot)>>(symbol);
}

struct EntryPoint {
    const char *name;
    void (*store)(DriverTable &table, PlatformSymbol symbol);
};

// The sixteen entry points in resolution order, each stored into its own slot by its name.
const EntryPoint ENTRY_POINTS[] = {
#define SPIBRIDGE_ENTRY_POINT(name) {DriverEntryName::name, Store<&DriverTable::name>},
    UB_ENTRY_POINTS(SPIBRIDGE_ENTRY_POINT)
#undef SPIBRIDGE_ENTRY_POINT
};
// Init_libSpiBridge's report of a missing entry point gives this line plus its position, so
// each has a line of its own.
constexpr int kEntryPointsLine = __LINE__;

// The one way the driver is loaded. Everything goes into a table of its own first, so a failure
// leaves the driver in use, if any, as it was; on success that table replaces the one in use,
// and the module the old one held is released (loading the same library again only counted it
// once more). The new table gets the driver-call log's wrappers if the log is on. On a failure
// *failedLine receives the line of the check that failed.
StatusCode LoadDriver(char *message, uint32_t messageSize, int *failedLine) {
    DriverTable table{};
    table.module = Platform_LoadModule(PLATFORM_DRIVER_FILE_NAME);
    if (table.module == nullptr) {
        *failedLine = __LINE__;
        const bool absent = Platform_LoadFailure(PLATFORM_DRIVER_FILE_NAME, message, messageSize);
        return absent ? LOAD_DRIVER_ABSENT : LOAD_DRIVER_UNLOADABLE;
    }
    for (const EntryPoint &entryPoint : ENTRY_POINTS) {
        const PlatformSymbol symbol = Platform_FindSymbol(table.module, entryPoint.name);
        if (symbol == nullptr) {
            *failedLine = kEntryPointsLine + 1 + static_cast<int>(&entryPoint - ENTRY_POINTS);
            Platform_LoadFailure(entryPoint.name, message, messageSize);
            Platform_FreeModule(table.module);
            return LOAD_ENTRY_POINT_MISSING;
        }
        entryPoint.store(table, symbol);
    }
    table.loaded = true;
    DriverLog_Attach(table);
    const PlatformModule previous = g_driver.module;
    g_driver = table;
    if (previous != nullptr) {
        Platform_FreeModule(previous);
    }
    return STATUS_OK;
}

}  // namespace

extern "C" SPIBRIDGE_API void Init_libSpiBridge(void) {
    // The library cannot run without a complete driver: report the check that failed and end
    // the process through exit() so that everything already printed reaches the terminal.
    int failedLine = 0;
    if (LoadDriver(nullptr, 0, &failedLine) != STATUS_OK) {
        ReportNullExpression(Infra_SourceName(__FILE__), failedLine, "Init_libSpiBridge");
        std::exit(1);
    }
}

extern "C" SPIBRIDGE_API StatusCode Infra_LoadDriver(char *message, uint32_t messageSize) {
    if (message == nullptr) {
        messageSize = 0;
    } else if (messageSize > 0) {
        message[0] = '\0';
    }
    int failedLine = 0;
    return LoadDriver(message, messageSize, &failedLine);
}

void Infra_ReleaseDriver() {
    // The module slot is cleared, so a second release frees nothing: handing a released module
    // back to the loader would drop a reference that is no longer ours.
    g_driver.loaded = false;
    if (g_driver.module != nullptr) {
        Platform_FreeModule(g_driver.module);
        g_driver.module = nullptr;
    }
}

extern "C" SPIBRIDGE_API StatusCode SPIBRIDGE_STDCALL Infra_TestFunction(uint32_t value,
                                                                         uint32_t *result) {
    const Required required[] = {
        REQUIRED(result),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("Infra_TestFunction"), required);
        refused != STATUS_OK) {
        return refused;
    }
    *result = value + 100u;  // unsigned: wraps modulo 2^32
    return STATUS_OK;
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
    return g_driver.CreateDeviceInfoList(count);
}

StatusCode Drv_GetDeviceInfoList(DeviceInfoNode *list, uint32_t *count) {
    return g_driver.GetDeviceInfoList(list, count);
}

StatusCode Drv_Open(int32_t deviceIndex, DeviceHandle *handle) {
    return g_driver.Open(deviceIndex, handle);
}

StatusCode Drv_GetQueueStatus(DeviceHandle handle, uint32_t *bytesQueued) {
    return g_driver.GetQueueStatus(handle, bytesQueued);
}

StatusCode Drv_GetDeviceInfo(DeviceHandle handle, uint32_t *type, uint32_t *id, char *serialNumber,
                             char *description) {
    return g_driver.GetDeviceInfo(handle, type, id, serialNumber, description, nullptr);
}

StatusCode Drv_Close(DeviceHandle handle) {
    return g_driver.Close(handle);
}

StatusCode Drv_Read(DeviceHandle handle, uint32_t size, uint8_t *buffer, uint32_t *bytesRead) {
    return g_driver.Read(handle, buffer, size, bytesRead);
}

StatusCode Drv_Write(DeviceHandle handle, uint32_t size, const uint8_t *buffer,
                     uint32_t *bytesWritten) {
    return g_driver.Write(handle, buffer, size, bytesWritten);
}

StatusCode Drv_ResetDevice(DeviceHandle handle) {
    return g_driver.ResetDevice(handle);
}

StatusCode Drv_Purge(DeviceHandle handle) {
    return g_driver.Purge(handle, UB_PURGE_RX | UB_PURGE_TX);
}

StatusCode Drv_SetUSBParameters(DeviceHandle handle, uint32_t inTransferSize,
                                uint32_t outTransferSize) {
    return g_driver.SetUSBParameters(handle, inTransferSize, outTransferSize);
}

StatusCode Drv_SetChars(DeviceHandle handle, uint8_t eventChar, uint8_t eventEnable,
                        uint8_t errorChar, uint8_t errorEnable) {
    return g_driver.SetChars(handle, eventChar, eventEnable, errorChar, errorEnable);
}

StatusCode Drv_SetTimeouts(DeviceHandle handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    return g_driver.SetTimeouts(handle, readTimeoutMs, writeTimeoutMs);
}

StatusCode Drv_SetLatencyTimer(DeviceHandle handle, uint8_t latencyMs) {
    return g_driver.SetLatencyTimer(handle, latencyMs);
}

StatusCode Drv_ResetBitMode(DeviceHandle handle) {
    return g_driver.SetBitMode(handle, 0, UB_BITMODE_RESET);
}

StatusCode Drv_EnableEngine(DeviceHandle handle) {
    return g_driver.SetBitMode(handle, 0, UB_BITMODE_ENGINE);
}

void ReportNullExpression(const char *file, int line, const char *function) {
    std::printf("%s:%d:%s(): NULL expression encountered\n", file, line, function);
}
