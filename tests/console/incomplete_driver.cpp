// A bridge driver that lacks one entry point (the one named by OMITTED_ENTRY_POINT_INDEX, in
// resolution order) and exports the other fifteen. The library must refuse it at binding time;
// none of these is ever called, so each merely reports a failure.
#include "usbbridge.h"

#ifndef OMITTED_ENTRY_POINT_INDEX
#error "OMITTED_ENTRY_POINT_INDEX must name the entry point to leave out"
#endif

// Each #if below evaluates this, so OMITTED_ENTRY_POINT_INDEX has to expand to an integer the
// preprocessor can compute. With 3, the test for index 3 becomes (3 != (3)), which is 0, and
// UB_Open is left out while the other fifteen tests give 1. A value outside 0 to 15 equals no
// index, so all sixteen functions would be built and the driver would lack nothing.
#define EXPORTED_UNLESS_OMITTED(index) (OMITTED_ENTRY_POINT_INDEX != (index))

#if EXPORTED_UNLESS_OMITTED(0)
UbStatus UB_API UB_GetLibraryVersion(uint32_t *) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(1)
// As in the other functions with an output pointer, the target stays unwritten: the status is the
// whole answer.
UbStatus UB_API UB_CreateDeviceInfoList(uint32_t *) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(2)
UbStatus UB_API UB_GetDeviceInfoList(UbDeviceInfoNode *, uint32_t *) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(3)
UbStatus UB_API UB_Open(int32_t, UbHandle *) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(4)
UbStatus UB_API UB_Close(UbHandle) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(5)
UbStatus UB_API UB_ResetDevice(UbHandle) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(6)
UbStatus UB_API UB_Purge(UbHandle, uint32_t) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(7)
UbStatus UB_API UB_SetUSBParameters(UbHandle, uint32_t, uint32_t) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(8)
UbStatus UB_API UB_SetChars(UbHandle, uint8_t, uint8_t, uint8_t, uint8_t) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(9)
UbStatus UB_API UB_SetTimeouts(UbHandle, uint32_t, uint32_t) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(10)
UbStatus UB_API UB_SetLatencyTimer(UbHandle, uint8_t) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(11)
UbStatus UB_API UB_SetBitMode(UbHandle, uint8_t, uint8_t) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(12)
UbStatus UB_API UB_GetQueueStatus(UbHandle, uint32_t *) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(13)
UbStatus UB_API UB_Read(UbHandle, void *, uint32_t, uint32_t *) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(14)
UbStatus UB_API UB_Write(UbHandle, const void *, uint32_t, uint32_t *) {
    return UB_OTHER_ERROR;
}
#endif
#if EXPORTED_UNLESS_OMITTED(15)
// The numbering ends at 15. An added entry point needs an #if block with an index of its own,
// since two blocks sharing one would disappear together.
UbStatus UB_API UB_GetDeviceInfo(UbHandle, uint32_t *, uint32_t *, char *, char *, void *) {
    return UB_OTHER_ERROR;
}
#endif
