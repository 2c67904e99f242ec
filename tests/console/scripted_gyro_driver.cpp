// A bridge driver with one dual high-speed interface that plays a scripted gyro: it echoes the
// synchronisation probes as a chip in engine mode does, accepts every other command, and
// answers the first sample requests (each 7-byte data write) with fixed frames. The request
// after the last scripted frame gets only 3 bytes back, as from a gyro that stopped answering
// mid-frame. It models nothing else: the console's sampling half is judged against it.
#include <algorithm>
#include <cstring>
#include <deque>

#include "usbbridge.h"

namespace {

// Byte 0 of each answer is clocked in while the request's command byte goes out; it carries
// nothing and differs from frame to frame to show that.
const uint8_t kAnswers[][7] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // +0, +0, +0
    {0x5A, 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF},  // -32768, +32767, -1
    {0xA5, 0x01, 0x00, 0xFE, 0xFF, 0x39, 0x30},  // +1, -2, +12345
};
constexpr size_t kSampleSize = sizeof kAnswers[0];
constexpr size_t kShortAnswer = 3;

int g_handleTarget = 0;
std::deque<uint8_t> g_input;
size_t g_samplesAnswered = 0;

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
    list[0].flags = UB_FLAG_HIGH_SPEED;
    std::strcpy(list[0].serialNumber, "QB6G01A");
    std::strcpy(list[0].description, "Scripted Gyro Bridge");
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

UbStatus UB_API UB_Close(UbHandle) {
    return UB_OK;
}
UbStatus UB_API UB_ResetDevice(UbHandle) {
    return UB_OK;
}
UbStatus UB_API UB_Purge(UbHandle, uint32_t) {
    g_input.clear();
    return UB_OK;
}
UbStatus UB_API UB_SetUSBParameters(UbHandle, uint32_t, uint32_t) {
    return UB_OK;
}
UbStatus UB_API UB_SetChars(UbHandle, uint8_t, uint8_t, uint8_t, uint8_t) {
    return UB_OK;
}
UbStatus UB_API UB_SetTimeouts(UbHandle, uint32_t, uint32_t) {
    return UB_OK;
}
UbStatus UB_API UB_SetLatencyTimer(UbHandle, uint8_t) {
    return UB_OK;
}
UbStatus UB_API UB_SetBitMode(UbHandle, uint8_t, uint8_t) {
    return UB_OK;
}

UbStatus UB_API UB_GetQueueStatus(UbHandle, uint32_t *bytesQueued) {
    *bytesQueued = static_cast<uint32_t>(g_input.size());
    return UB_OK;
}

UbStatus UB_API UB_Read(UbHandle, void *buffer, uint32_t bytesToRead, uint32_t *bytesRead) {
    const size_t n = std::min<size_t>(bytesToRead, g_input.size());
    std::copy_n(g_input.begin(), n, static_cast<uint8_t *>(buffer));
    g_input.erase(g_input.begin(), g_input.begin() + static_cast<std::ptrdiff_t>(n));
    *bytesRead = static_cast<uint32_t>(n);
    return UB_OK;
}

UbStatus UB_API UB_Write(UbHandle, const void *buffer, uint32_t bytesToWrite,
                         uint32_t *bytesWritten) {
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    if (bytesToWrite == 1 && (bytes[0] == 0xAA || bytes[0] == 0xAB)) {
        g_input.push_back(0xFA);  // not a command: the chip's bad-command answer
        g_input.push_back(bytes[0]);
    } else if (bytesToWrite == kSampleSize) {
        const size_t scripted = sizeof kAnswers / sizeof kAnswers[0];
        if (g_samplesAnswered < scripted) {
            const uint8_t *answer = kAnswers[g_samplesAnswered++];
            g_input.insert(g_input.end(), answer, answer + kSampleSize);
        } else {
            g_input.insert(g_input.end(), kAnswers[0], kAnswers[0] + kShortAnswer);
        }
    }
    *bytesWritten = bytesToWrite;
    return UB_OK;
}

UbStatus UB_API UB_GetDeviceInfo(UbHandle, uint32_t *type, uint32_t *id, char *serialNumber,
                                 char *description, void *) {
    *type = UB_DEVICE_DUAL_HIGH_SPEED;
    *id = 0x0000B006;
    std::strcpy(serialNumber, "QB6G01A");
    std::strcpy(description, "Scripted Gyro Bridge");
    return UB_OK;
}
