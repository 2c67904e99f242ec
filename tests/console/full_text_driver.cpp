// A bridge driver with one dual high-speed interface whose serial number and description fill
// their fields to the last byte, with no terminating NUL: the driver's texts are fixed-size
// fields, and a listing must not read past them.
#include <cstring>

#include "usbbridge.h"

namespace {

const char kSerial[] = "QB6B0123456789AB";  // 16 characters
const char kDescription[] = "Bridge whose description takes up each of the sixty-four places!";
static_assert(sizeof kSerial - 1 == sizeof(UbDeviceInfoNode::serialNumber), "fills the field");
static_assert(sizeof kDescription - 1 == sizeof(UbDeviceInfoNode::description), "fills the field");

int g_handleTarget = 0;  // the one device's handle points here

}  // namespace

UbStatus UB_API UB_GetLibraryVersion(uint32_t *version) {
    *version = 0x00010000;
    return UB_OK;
}

UbStatus UB_API UB_CreateDeviceInfoList(uint32_t *count) {
    *count = 1;
    return UB_OK;
}

UbStatus UB_API UB_GetDeviceInfoList(UbDeviceInfoNode *list, uint32_t *count) {
    if (*count < 1) {
        return UB_INVALID_PARAMETER;
    }
    std::memset(&list[0], 0, sizeof list[0]);
    list[0].type = UB_DEVICE_DUAL_HIGH_SPEED;
    list[0].locationId = 0x21;
    std::memcpy(list[0].serialNumber, kSerial, sizeof list[0].serialNumber);
    std::memcpy(list[0].description, kDescription, sizeof list[0].description);
    // A handle whose bytes are not zero, so text read past the description shows.
    list[0].deviceHandle = &g_handleTarget;
    *count = 1;
    return UB_OK;
}

UbStatus UB_API UB_Open(int32_t deviceIndex, UbHandle *handle) {
    if (deviceIndex != 0) {
        return UB_DEVICE_NOT_FOUND;
    }
    *handle = &g_handleTarget;
    return UB_OK;
}

// The console's front half calls nothing else.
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
