// A bridge driver for the programs' tests, built once per variant, each alone in its folder as
// the driver library. The variant's compile definitions choose what it plays:
//   STUB_FULL_TEXTS      one dual high-speed interface whose serial number and description fill
//                        their fixed-size fields with no terminating NUL
//   STUB_IN_USE          a dual high-speed chip whose first interface another program holds
//                        open (listed as opened, its open fails); the second is free, and its
//                        description tells whether SPIBRIDGE_LOG was 1 when the driver loaded
//   STUB_GYRO            one dual high-speed interface playing a gyro: the synchronisation
//                        probes echoed as a chip in engine mode does, a status read (the 2-byte
//                        data write 0xA7 0x00) answered with new data on every axis, the first
//                        sample requests (each 7-byte data write) answered with fixed frames and
//                        the one after the last frame with 3 bytes, as from a gyro that stopped
//                        mid-frame
//   STUB_CLOSE_HANGS     with STUB_GYRO: the frames come round again for as long as they are
//                        asked for, and the close says so on standard output and never returns
//   STUB_OMITTED_ENTRY_POINT=n  entry point n (in resolution order) is left out; nothing else
//                        is ever called
// Calls a variant does not play fail with UB_OTHER_ERROR.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "usbbridge.h"

#ifndef STUB_OMITTED_ENTRY_POINT
#define STUB_OMITTED_ENTRY_POINT -1
#endif
#define STUB_EXPORTS(index) (STUB_OMITTED_ENTRY_POINT != (index))

namespace {

struct Device {
    uint32_t locationId;
    uint32_t flags;
    const char *serial;
    const char *description;
};

#if defined(STUB_FULL_TEXTS)
const char kSerial[] = "QB6B0123456789AB";  // 16 characters
const char kDescription[] = "Bridge whose description takes up each of the sixty-four places!";
static_assert(sizeof kSerial - 1 == sizeof(UbDeviceInfoNode::serialNumber), "fills the field");
static_assert(sizeof kDescription - 1 == sizeof(UbDeviceInfoNode::description), "fills the field");
const Device kDevices[] = {{0x21, 0, kSerial, kDescription}};
#elif defined(STUB_IN_USE)
const bool g_logAtLoad = [] {
    const char *log = std::getenv("SPIBRIDGE_LOG");
    return log != nullptr && std::strcmp(log, "1") == 0;
}();
const Device kDevices[] = {
    {0x21, UB_FLAG_OPENED | UB_FLAG_HIGH_SPEED, "BUSY01A", "Busy Bridge A"},
    {0x22, UB_FLAG_HIGH_SPEED, "BUSY01B", g_logAtLoad ? "Busy Bridge B, log" : "Busy Bridge B"},
};
#elif defined(STUB_GYRO)
const Device kDevices[] = {{0x21, UB_FLAG_HIGH_SPEED, "QB6G01A", "Scripted Gyro Bridge"}};
#else
const Device kDevices[] = {{0x21, 0, "", ""}};  // never listed
#endif
constexpr uint32_t kDeviceCount = sizeof kDevices / sizeof kDevices[0];
// The interface that opens: the second one where the first is in use.
#if defined(STUB_IN_USE)
[[maybe_unused]] constexpr int32_t kFreeDevice = 1;
#else
[[maybe_unused]] constexpr int32_t kFreeDevice = 0;
#endif

#if defined(STUB_GYRO)
constexpr bool kEngine = true;
#else
constexpr bool kEngine = false;
#endif
#if defined(STUB_CLOSE_HANGS)
constexpr bool kEndless = true;
#else
constexpr bool kEndless = false;
#endif
// Answers every call of the engine half: only the gyro plays one.
[[maybe_unused]] constexpr UbStatus kEngineStatus = kEngine ? UB_OK : UB_OTHER_ERROR;

// Byte 0 of each answer is clocked in while the request's command byte goes out; it carries
// nothing and differs from frame to frame to show that.
[[maybe_unused]] const uint8_t kAnswers[][7] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // +0, +0, +0
    {0x5A, 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF},  // -32768, +32767, -1
    {0xA5, 0x01, 0x00, 0xFE, 0xFF, 0x39, 0x30},  // +1, -2, +12345
};
constexpr size_t kSampleSize = sizeof kAnswers[0];
[[maybe_unused]] constexpr size_t kShortAnswer = 3;

// The open interface's handle points here; its bytes are not zero, so text read past a
// description into the record's handle shows.
[[maybe_unused]] int g_handleTarget = 0x5A5A5A5A;

// A text into its fixed-size field, with a NUL only where the text leaves room for one.
[[maybe_unused]] void Fill(char *field, size_t size, const char *text) {
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}
[[maybe_unused]] std::deque<uint8_t> g_input;
[[maybe_unused]] size_t g_samplesAnswered = 0;

}  // namespace

#if STUB_EXPORTS(0)
UbStatus UB_API UB_GetLibraryVersion(uint32_t *version) {
    *version = 0x00010000;
    return UB_OK;
}
#endif

#if STUB_EXPORTS(1)
UbStatus UB_API UB_CreateDeviceInfoList(uint32_t *count) {
    *count = kDeviceCount;
    return UB_OK;
}
#endif

#if STUB_EXPORTS(2)
UbStatus UB_API UB_GetDeviceInfoList(UbDeviceInfoNode *list, uint32_t *count) {
    if (*count < kDeviceCount) {
        return UB_INVALID_PARAMETER;
    }
    for (uint32_t i = 0; i < kDeviceCount; ++i) {
        UbDeviceInfoNode &node = list[i];
        std::memset(&node, 0, sizeof node);
        node.type = UB_DEVICE_DUAL_HIGH_SPEED;
        node.locationId = kDevices[i].locationId;
        node.flags = kDevices[i].flags;
        Fill(node.serialNumber, sizeof node.serialNumber, kDevices[i].serial);
        Fill(node.description, sizeof node.description, kDevices[i].description);
        node.deviceHandle = &g_handleTarget;
    }
    *count = kDeviceCount;
    return UB_OK;
}
#endif

#if STUB_EXPORTS(3)
UbStatus UB_API UB_Open(int32_t deviceIndex, UbHandle *handle) {
    if (deviceIndex < 0 || deviceIndex >= static_cast<int32_t>(kDeviceCount)) {
        return UB_DEVICE_NOT_FOUND;
    }
    if (deviceIndex != kFreeDevice) {
        return UB_DEVICE_NOT_OPENED;  // held by another program
    }
    *handle = &g_handleTarget;
    return UB_OK;
}
#endif

#if STUB_EXPORTS(4)
UbStatus UB_API UB_Close(UbHandle) {
#if defined(STUB_CLOSE_HANGS)
    std::fputs("stub driver: close hangs\n", stdout);
    std::fflush(stdout);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
#endif
    return UB_OK;
}
#endif

#if STUB_EXPORTS(5)
UbStatus UB_API UB_ResetDevice(UbHandle) {
    return kEngineStatus;
}
#endif

#if STUB_EXPORTS(6)
UbStatus UB_API UB_Purge(UbHandle, uint32_t) {
    g_input.clear();
    return kEngineStatus;
}
#endif

#if STUB_EXPORTS(7)
UbStatus UB_API UB_SetUSBParameters(UbHandle, uint32_t, uint32_t) {
    return kEngineStatus;
}
#endif

#if STUB_EXPORTS(8)
UbStatus UB_API UB_SetChars(UbHandle, uint8_t, uint8_t, uint8_t, uint8_t) {
    return kEngineStatus;
}
#endif

#if STUB_EXPORTS(9)
UbStatus UB_API UB_SetTimeouts(UbHandle, uint32_t, uint32_t) {
    return kEngineStatus;
}
#endif

#if STUB_EXPORTS(10)
UbStatus UB_API UB_SetLatencyTimer(UbHandle, uint8_t) {
    return kEngineStatus;
}
#endif

#if STUB_EXPORTS(11)
UbStatus UB_API UB_SetBitMode(UbHandle, uint8_t, uint8_t) {
    return kEngineStatus;
}
#endif

#if STUB_EXPORTS(12)
UbStatus UB_API UB_GetQueueStatus(UbHandle, uint32_t *bytesQueued) {
    *bytesQueued = static_cast<uint32_t>(g_input.size());
    return kEngineStatus;
}
#endif

#if STUB_EXPORTS(13)
UbStatus UB_API UB_Read(UbHandle, void *buffer, uint32_t bytesToRead, uint32_t *bytesRead) {
    const size_t n = std::min<size_t>(bytesToRead, g_input.size());
    std::copy_n(g_input.begin(), n, static_cast<uint8_t *>(buffer));
    g_input.erase(g_input.begin(), g_input.begin() + static_cast<std::ptrdiff_t>(n));
    *bytesRead = static_cast<uint32_t>(n);
    return kEngineStatus;
}
#endif

#if STUB_EXPORTS(14)
UbStatus UB_API UB_Write(UbHandle, const void *buffer, uint32_t bytesToWrite,
                         uint32_t *bytesWritten) {
    if (!kEngine) {
        return kEngineStatus;
    }
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    if (bytesToWrite == 1 && (bytes[0] == 0xAA || bytes[0] == 0xAB)) {
        g_input.push_back(0xFA);  // not a command: the chip's bad-command answer
        g_input.push_back(bytes[0]);
    } else if (bytesToWrite == 2 && bytes[0] == 0xA7) {
        g_input.insert(g_input.end(), {0xFF, 0x0F});
    } else if (bytesToWrite == kSampleSize) {
        const size_t scripted = sizeof kAnswers / sizeof kAnswers[0];
        if (kEndless) {
            g_samplesAnswered %= scripted;
        }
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
#endif

#if STUB_EXPORTS(15)
UbStatus UB_API UB_GetDeviceInfo(UbHandle, uint32_t *type, uint32_t *id, char *serialNumber,
                                 char *description, void *) {
    if (!kEngine) {
        return kEngineStatus;
    }
    *type = UB_DEVICE_DUAL_HIGH_SPEED;
    *id = 0x0000B006;
    std::strcpy(serialNumber, kDevices[kFreeDevice].serial);
    std::strcpy(description, kDevices[kFreeDevice].description);
    return UB_OK;
}
#endif
