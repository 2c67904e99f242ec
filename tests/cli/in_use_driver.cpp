// A bridge driver whose dual high-speed chip has its first interface open in another program:
// the device list marks it opened and opening it fails with the driver's status, as a driver
// does for a device another process holds. The second interface is free. The free one's
// description tells whether SPIBRIDGE_LOG was 1 when the driver was loaded, so a test sees the
// variable that a program set for the library before the load.
#include <cstdlib>
#include <cstring>

#include "usbbridge.h"

namespace {

// Read when the driver is loaded.
const bool g_logAtLoad = [] {
    const char *log = std::getenv("SPIBRIDGE_LOG");
    return log != nullptr && std::strcmp(log, "1") == 0;
}();

int g_handleTarget = 0;  // the free interface's handle points here

void Fill(UbDeviceInfoNode *node, uint32_t locationId, const char *serial, const char *text) {
    std::memset(node, 0, sizeof *node);
    node->type = UB_DEVICE_DUAL_HIGH_SPEED;
    node->locationId = locationId;
    std::strncpy(node->serialNumber, serial, sizeof node->serialNumber - 1);
    std::strncpy(node->description, text, sizeof node->description - 1);
}

}  // namespace

UbStatus UB_API UB_GetLibraryVersion(uint32_t *version) {
    *version = 0x00010000;
    return UB_OK;
}

UbStatus UB_API UB_CreateDeviceInfoList(uint32_t *count) {
    *count = 2;
    return UB_OK;
}

UbStatus UB_API UB_GetDeviceInfoList(UbDeviceInfoNode *list, uint32_t *count) {
    if (*count < 2) {
        return UB_INVALID_PARAMETER;
    }
    Fill(&list[0], 0x21, "BUSY01A", "Busy Bridge A");
    list[0].flags = UB_FLAG_OPENED | UB_FLAG_HIGH_SPEED;
    Fill(&list[1], 0x22, "BUSY01B", g_logAtLoad ? "Busy Bridge B, log" : "Busy Bridge B");
    list[1].flags = UB_FLAG_HIGH_SPEED;
    *count = 2;
    return UB_OK;
}

UbStatus UB_API UB_Open(int32_t deviceIndex, UbHandle *handle) {
    if (deviceIndex == 0) {
        return UB_DEVICE_NOT_OPENED;
    }
    if (deviceIndex != 1) {
        return UB_DEVICE_NOT_FOUND;
    }
    *handle = &g_handleTarget;
    return UB_OK;
}

// The tests open nothing further.
UbStatus UB_API UB_Close(UbHandle) {
    return UB_OK;
}
UbStatus UB_API UB_ResetDevice(UbHandle) {
    return UB_OTHER_ERROR;
}
UbStatus UB_API UB_Purge(UbHandle, uint32_t) {
    return UB_OTHER_ERROR;
}
UbStatus UB_API UB_SetUSBParameters(UbHandle, uint32_t, uint32_t) {
    return UB_OTHER_ERROR;
}
UbStatus UB_API UB_SetChars(UbHandle, uint8_t, uint8_t, uint8_t, uint8_t) {
    return UB_OTHER_ERROR;
}
UbStatus UB_API UB_SetTimeouts(UbHandle, uint32_t, uint32_t) {
    return UB_OTHER_ERROR;
}
UbStatus UB_API UB_SetLatencyTimer(UbHandle, uint8_t) {
    return UB_OTHER_ERROR;
}
UbStatus UB_API UB_SetBitMode(UbHandle, uint8_t, uint8_t) {
    return UB_OTHER_ERROR;
}
UbStatus UB_API UB_GetQueueStatus(UbHandle, uint32_t *) {
    return UB_OTHER_ERROR;
}
UbStatus UB_API UB_Read(UbHandle, void *, uint32_t, uint32_t *) {
    return UB_OTHER_ERROR;
}
UbStatus UB_API UB_Write(UbHandle, const void *, uint32_t, uint32_t *) {
    return UB_OTHER_ERROR;
}
UbStatus UB_API UB_GetDeviceInfo(UbHandle, uint32_t *, uint32_t *, char *, char *, void *) {
    return UB_OTHER_ERROR;
}
