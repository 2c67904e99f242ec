/*
 * usbbridge.h - the USB bridge driver's interface as spibridge sees it.
 *
 * The bridge driver is a separate shared library (libusbbridge.so, usbbridge.dll on Windows)
 * that spibridge loads at run time; this header gives its types, its status numbering, the
 * layout of its device-list record and its sixteen entry points. The simulated bridge in sim/
 * implements exactly this interface.
 */
#ifndef USBBRIDGE_H
#define USBBRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calling form of every driver entry point: standard-call on 32-bit Windows, the only form
 * elsewhere. */
#if defined(_WIN32)
#define UB_API __stdcall
#else
#define UB_API
#endif

/* Only the driver itself defines UB_BUILDING_DRIVER, to export its entry points. */
#if defined(UB_BUILDING_DRIVER)
#if defined(_WIN32)
#define UB_EXPORT
#else
#define UB_EXPORT __attribute__((visibility("default")))
#endif
#else
#define UB_EXPORT
#endif

/* Result of every entry point; 0 is success. */
typedef uint32_t UbStatus;

enum {
    UB_OK = 0,
    UB_INVALID_HANDLE = 1,
    UB_DEVICE_NOT_FOUND = 2,
    UB_DEVICE_NOT_OPENED = 3,
    UB_IO_ERROR = 4,
    UB_INSUFFICIENT_RESOURCES = 5,
    UB_INVALID_PARAMETER = 6,
    UB_INVALID_BAUD_RATE = 7,
    UB_DEVICE_NOT_OPENED_FOR_ERASE = 8,
    UB_DEVICE_NOT_OPENED_FOR_WRITE = 9,
    UB_FAILED_TO_WRITE_DEVICE = 10,
    UB_EEPROM_READ_FAILED = 11,
    UB_EEPROM_WRITE_FAILED = 12,
    UB_EEPROM_ERASE_FAILED = 13,
    UB_EEPROM_NOT_PRESENT = 14,
    UB_EEPROM_NOT_PROGRAMMED = 15,
    UB_INVALID_ARGS = 16,
    UB_NOT_SUPPORTED = 17,
    UB_OTHER_ERROR = 18,
    UB_DEVICE_LIST_NOT_READY = 19
};

/* Opaque handle of an open device, set by UB_Open and valid until UB_Close. */
typedef void *UbHandle;

/* Device type codes of the device-list record. */
enum {
    UB_DEVICE_DUAL_FULL_SPEED = 4,  /* two interfaces, engine on interface 1 */
    UB_DEVICE_SINGLE_UART = 5,      /* no serial engine */
    UB_DEVICE_DUAL_HIGH_SPEED = 6,  /* engines on interfaces 1 and 2 */
    UB_DEVICE_QUAD_HIGH_SPEED = 7,  /* engines on interfaces 1 and 2 of four */
    UB_DEVICE_SINGLE_HIGH_SPEED = 8 /* one interface with an engine */
};

/* Bits of the record's flags word. */
enum { UB_FLAG_OPENED = 0x1, UB_FLAG_HIGH_SPEED = 0x2 };

/* UB_Purge masks. */
enum { UB_PURGE_RX = 0x1, UB_PURGE_TX = 0x2 };

/* UB_SetBitMode modes. */
enum { UB_BITMODE_RESET = 0x00, UB_BITMODE_ENGINE = 0x02 };

/*
 * One record of the driver's device list. The four words and the two texts sit at fixed
 * offsets; the handle is pointer-sized, so the record is 100 bytes on a 32-bit build and 104 on
 * a 64-bit one. The low four bits of locationId number the chip interface, from 1.
 */
typedef struct UbDeviceInfoNode {
    uint32_t flags;
    uint32_t type;
    uint32_t id;
    uint32_t locationId;
    char serialNumber[16];
    char description[64];
    UbHandle deviceHandle;
} UbDeviceInfoNode;

#ifdef __cplusplus
#define UB_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define UB_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
UB_STATIC_ASSERT(offsetof(UbDeviceInfoNode, flags) == 0, "flags at 0");
UB_STATIC_ASSERT(offsetof(UbDeviceInfoNode, type) == 4, "type at 4");
UB_STATIC_ASSERT(offsetof(UbDeviceInfoNode, id) == 8, "id at 8");
UB_STATIC_ASSERT(offsetof(UbDeviceInfoNode, locationId) == 12, "locationId at 12");
UB_STATIC_ASSERT(offsetof(UbDeviceInfoNode, serialNumber) == 16, "serialNumber at 16");
UB_STATIC_ASSERT(offsetof(UbDeviceInfoNode, description) == 32, "description at 32");
UB_STATIC_ASSERT(offsetof(UbDeviceInfoNode, deviceHandle) == 96, "deviceHandle at 96");
UB_STATIC_ASSERT(sizeof(UbDeviceInfoNode) == 96 + sizeof(void *), "record size");
#undef UB_STATIC_ASSERT

/* Length of the text buffers UB_GetDeviceInfo fills. */
#define UB_DEVICE_INFO_TEXT_SIZE 300

/*
 * The sixteen entry points' names without their UB_ prefix, in the order spibridge resolves
 * them, for code that lists them all (the library's load, the simulator's fault rules):
 * UB_ENTRY_POINTS(X) expands to X(GetLibraryVersion) X(CreateDeviceInfoList) and so on.
 */
#define UB_ENTRY_POINTS(X)  \
    X(GetLibraryVersion)    \
    X(CreateDeviceInfoList) \
    X(GetDeviceInfoList)    \
    X(Open)                 \
    X(Close)                \
    X(ResetDevice)          \
    X(Purge)                \
    X(SetUSBParameters)     \
    X(SetChars)             \
    X(SetTimeouts)          \
    X(SetLatencyTimer)      \
    X(SetBitMode)           \
    X(GetQueueStatus)       \
    X(Read)                 \
    X(Write)                \
    X(GetDeviceInfo)

/*
 * The sixteen entry points, in the order spibridge resolves them. Each has a function type
 * (the *Fn names) for the table of resolved pointers and a declaration for the driver itself.
 */
typedef UbStatus(UB_API *UbGetLibraryVersionFn)(uint32_t *version);
typedef UbStatus(UB_API *UbCreateDeviceInfoListFn)(uint32_t *count);
typedef UbStatus(UB_API *UbGetDeviceInfoListFn)(UbDeviceInfoNode *list, uint32_t *count);
typedef UbStatus(UB_API *UbOpenFn)(int32_t deviceIndex, UbHandle *handle);
typedef UbStatus(UB_API *UbCloseFn)(UbHandle handle);
typedef UbStatus(UB_API *UbResetDeviceFn)(UbHandle handle);
typedef UbStatus(UB_API *UbPurgeFn)(UbHandle handle, uint32_t mask);
typedef UbStatus(UB_API *UbSetUSBParametersFn)(UbHandle handle, uint32_t inTransferSize,
                                               uint32_t outTransferSize);
typedef UbStatus(UB_API *UbSetCharsFn)(UbHandle handle, uint8_t eventChar, uint8_t eventEnable,
                                       uint8_t errorChar, uint8_t errorEnable);
typedef UbStatus(UB_API *UbSetTimeoutsFn)(UbHandle handle, uint32_t readTimeoutMs,
                                          uint32_t writeTimeoutMs);
typedef UbStatus(UB_API *UbSetLatencyTimerFn)(UbHandle handle, uint8_t latencyMs);
typedef UbStatus(UB_API *UbSetBitModeFn)(UbHandle handle, uint8_t mask, uint8_t mode);
typedef UbStatus(UB_API *UbGetQueueStatusFn)(UbHandle handle, uint32_t *bytesQueued);
typedef UbStatus(UB_API *UbReadFn)(UbHandle handle, void *buffer, uint32_t bytesToRead,
                                   uint32_t *bytesRead);
typedef UbStatus(UB_API *UbWriteFn)(UbHandle handle, const void *buffer, uint32_t bytesToWrite,
                                    uint32_t *bytesWritten);
typedef UbStatus(UB_API *UbGetDeviceInfoFn)(UbHandle handle, uint32_t *type, uint32_t *id,
                                            char *serialNumber, char *description, void *reserved);

UB_EXPORT UbStatus UB_API UB_GetLibraryVersion(uint32_t *version);
UB_EXPORT UbStatus UB_API UB_CreateDeviceInfoList(uint32_t *count);
UB_EXPORT UbStatus UB_API UB_GetDeviceInfoList(UbDeviceInfoNode *list, uint32_t *count);
UB_EXPORT UbStatus UB_API UB_Open(int32_t deviceIndex, UbHandle *handle);
UB_EXPORT UbStatus UB_API UB_Close(UbHandle handle);
UB_EXPORT UbStatus UB_API UB_ResetDevice(UbHandle handle);
UB_EXPORT UbStatus UB_API UB_Purge(UbHandle handle, uint32_t mask);
UB_EXPORT UbStatus UB_API UB_SetUSBParameters(UbHandle handle, uint32_t inTransferSize,
                                              uint32_t outTransferSize);
UB_EXPORT UbStatus UB_API UB_SetChars(UbHandle handle, uint8_t eventChar, uint8_t eventEnable,
                                      uint8_t errorChar, uint8_t errorEnable);
UB_EXPORT UbStatus UB_API UB_SetTimeouts(UbHandle handle, uint32_t readTimeoutMs,
                                         uint32_t writeTimeoutMs);
UB_EXPORT UbStatus UB_API UB_SetLatencyTimer(UbHandle handle, uint8_t latencyMs);
UB_EXPORT UbStatus UB_API UB_SetBitMode(UbHandle handle, uint8_t mask, uint8_t mode);
UB_EXPORT UbStatus UB_API UB_GetQueueStatus(UbHandle handle, uint32_t *bytesQueued);
UB_EXPORT UbStatus UB_API UB_Read(UbHandle handle, void *buffer, uint32_t bytesToRead,
                                  uint32_t *bytesRead);
UB_EXPORT UbStatus UB_API UB_Write(UbHandle handle, const void *buffer, uint32_t bytesToWrite,
                                   uint32_t *bytesWritten);
UB_EXPORT UbStatus UB_API UB_GetDeviceInfo(UbHandle handle, uint32_t *type, uint32_t *id,
                                           char *serialNumber, char *description, void *reserved);

#ifdef __cplusplus
}
#endif

#endif /* USBBRIDGE_H */
