// The driver-call log, part of the driver binding. While it is on, the driver table in use holds
// wrappers that make the driver's own call and then report it in one line; while it is off the
// table holds the driver's own entry points, so a call then costs what it costs without a log.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "infra.h"

namespace {

// Payload bytes a line shows before it is cut.
constexpr uint32_t kBytesShown = 32;
// Characters of a driver's text a line shows.
constexpr size_t kTextShown = 64;

// The driver's own entry points while the wrappers stand in the table in use. Written only when
// the table is swapped, which runs while no other call does.
DriverTable g_unlogged{};

// The sink. Its mutex passes one line at a time, so lines from several threads come whole and
// a callback never runs twice at once.
std::mutex g_sinkMutex;
DriverLogFn g_callback = nullptr;
void *g_context = nullptr;
bool g_toStandardError = false;  // SPIBRIDGE_LOG was 1 at the last load

void Deliver(const char *text) {
    const std::lock_guard<std::mutex> lock(g_sinkMutex);
    if (g_callback != nullptr) {
        g_callback(text, g_context);
    } else if (g_toStandardError) {
        std::fprintf(stderr, "%s\n", text);
    }
}

// One line about one driver call: "UB_Name(arguments) = status, results, payload". The one
// place a line is formatted; Send() hands it to the sink. Text past the buffer is dropped.
class Line {
  public:
    explicit Line(const char *entryPoint) {
        Add(entryPoint);
        Add("(");
    }

    // An argument, or after Returned() a result: "name=value", in decimal or in hex.
    Line &Decimal(const char *name, uintptr_t value) { return Key(name).Digits<10>(value, 1); }
    Line &Hex(const char *name, uintptr_t value) {
        return Key(name).Add("0x").Digits<16>(value, 2);
    }
    Line &Handle(UbHandle handle) { return Hex("handle", reinterpret_cast<uintptr_t>(handle)); }

    // Closes the arguments. The results that follow are shown only when the driver succeeded:
    // on a failure it need not have written them.
    Line &Returned(UbStatus status) {
        Add(") = ").Digits<10>(status, 1);
        fields_ = 1;  // every result follows a comma
        ok_ = status == UB_OK;
        return *this;
    }
    bool ok() const { return ok_; }

    // A driver's text, quoted, on one line whatever it holds.
    Line &Text(const char *name, const char *text) {
        Key(name).Add("\"");
        for (size_t i = 0; text != nullptr && text[i] != '\0' && i < kTextShown; ++i) {
            const char c = text[i];
            Put(c >= 0x20 && c < 0x7F && c != '"' ? c : '?');
        }
        return Add("\"");
    }
    // The bytes in hex, the first kBytesShown of a longer payload and then its length.
    Line &Bytes(const char *name, const void *data, uint32_t size) {
        Add(", ").Add(name).Add(":");
        const auto *bytes = static_cast<const uint8_t *>(data);
        const uint32_t shown = size < kBytesShown ? size : kBytesShown;
        for (uint32_t i = 0; i < shown; ++i) {
            Add(" ").Digits<16>(bytes[i], 2);
        }
        if (shown < size) {
            Add(" ... (").Digits<10>(size, 1).Add(" bytes)");
        }
        return *this;
    }

    void Send() {
        text_[length_] = '\0';
        Deliver(text_);
    }

  private:
    // ", name=" (no comma before the first argument).
    Line &Key(const char *name) {
        if (fields_++ > 0) {
            Add(", ");
        }
        return Add(name).Add("=");
    }
    // The digits of value in base 10 or 16 (lower case), at least minDigits of them; the base a
    // constant, so no division by a variable.
    template <unsigned base>
    Line &Digits(uintptr_t value, int minDigits) {
        char digits[2 * sizeof value + 4];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 || count < minDigits);
        while (count > 0) {
            Put(digits[--count]);
        }
        return *this;
    }
    Line &Add(const char *text) {
        while (*text != '\0') {
            Put(*text++);
        }
        return *this;
    }
    void Put(char c) {
        if (length_ + 1 < sizeof text_) {  // room kept for the NUL
            text_[length_++] = c;
        }
    }

    char text_[512];  // NUL-terminated by Send()
    size_t length_ = 0;
    int fields_ = 0;
    bool ok_ = false;
};

UbStatus UB_API LoggedGetLibraryVersion(uint32_t *version) {
    const UbStatus status = g_unlogged.GetLibraryVersion(version);
    Line line(DriverEntryName::GetLibraryVersion);
    if (line.Returned(status).ok()) {
        line.Hex("version", *version);
    }
    line.Send();
    return status;
}

UbStatus UB_API LoggedCreateDeviceInfoList(uint32_t *count) {
    const UbStatus status = g_unlogged.CreateDeviceInfoList(count);
    Line line(DriverEntryName::CreateDeviceInfoList);
    if (line.Returned(status).ok()) {
        line.Decimal("count", *count);
    }
    line.Send();
    return status;
}

UbStatus UB_API LoggedGetDeviceInfoList(UbDeviceInfoNode *list, uint32_t *count) {
    Line line(DriverEntryName::GetDeviceInfoList);
    line.Decimal("count", *count);
    const UbStatus status = g_unlogged.GetDeviceInfoList(list, count);
    if (line.Returned(status).ok()) {
        line.Decimal("count", *count);
    }
    line.Send();
    return status;
}

UbStatus UB_API LoggedOpen(int32_t deviceIndex, UbHandle *handle) {
    const UbStatus status = g_unlogged.Open(deviceIndex, handle);
    Line line(DriverEntryName::Open);
    line.Decimal("index", static_cast<uint32_t>(deviceIndex));
    if (line.Returned(status).ok()) {
        line.Handle(*handle);
    }
    line.Send();
    return status;
}

UbStatus UB_API LoggedClose(UbHandle handle) {
    const UbStatus status = g_unlogged.Close(handle);
    Line(DriverEntryName::Close).Handle(handle).Returned(status).Send();
    return status;
}

UbStatus UB_API LoggedResetDevice(UbHandle handle) {
    const UbStatus status = g_unlogged.ResetDevice(handle);
    Line(DriverEntryName::ResetDevice).Handle(handle).Returned(status).Send();
    return status;
}

UbStatus UB_API LoggedPurge(UbHandle handle, uint32_t mask) {
    const UbStatus status = g_unlogged.Purge(handle, mask);
    Line(DriverEntryName::Purge).Handle(handle).Hex("mask", mask).Returned(status).Send();
    return status;
}

UbStatus UB_API LoggedSetUSBParameters(UbHandle handle, uint32_t inTransferSize,
                                       uint32_t outTransferSize) {
    const UbStatus status = g_unlogged.SetUSBParameters(handle, inTransferSize, outTransferSize);
    Line(DriverEntryName::SetUSBParameters)
        .Handle(handle)
        .Decimal("in", inTransferSize)
        .Decimal("out", outTransferSize)
        .Returned(status)
        .Send();
    return status;
}

UbStatus UB_API LoggedSetChars(UbHandle handle, uint8_t eventChar, uint8_t eventEnable,
                               uint8_t errorChar, uint8_t errorEnable) {
    const UbStatus status =
        g_unlogged.SetChars(handle, eventChar, eventEnable, errorChar, errorEnable);
    Line(DriverEntryName::SetChars)
        .Handle(handle)
        .Hex("event", eventChar)
        .Decimal("eventEnable", eventEnable)
        .Hex("error", errorChar)
        .Decimal("errorEnable", errorEnable)
        .Returned(status)
        .Send();
    return status;
}

UbStatus UB_API LoggedSetTimeouts(UbHandle handle, uint32_t readTimeoutMs,
                                  uint32_t writeTimeoutMs) {
    const UbStatus status = g_unlogged.SetTimeouts(handle, readTimeoutMs, writeTimeoutMs);
    Line(DriverEntryName::SetTimeouts)
        .Handle(handle)
        .Decimal("readMs", readTimeoutMs)
        .Decimal("writeMs", writeTimeoutMs)
        .Returned(status)
        .Send();
    return status;
}

UbStatus UB_API LoggedSetLatencyTimer(UbHandle handle, uint8_t latencyMs) {
    const UbStatus status = g_unlogged.SetLatencyTimer(handle, latencyMs);
    Line(DriverEntryName::SetLatencyTimer)
        .Handle(handle)
        .Decimal("ms", latencyMs)
        .Returned(status)
        .Send();
    return status;
}

UbStatus UB_API LoggedSetBitMode(UbHandle handle, uint8_t mask, uint8_t mode) {
    const UbStatus status = g_unlogged.SetBitMode(handle, mask, mode);
    Line(DriverEntryName::SetBitMode)
        .Handle(handle)
        .Hex("mask", mask)
        .Hex("mode", mode)
        .Returned(status)
        .Send();
    return status;
}

UbStatus UB_API LoggedGetQueueStatus(UbHandle handle, uint32_t *bytesQueued) {
    const UbStatus status = g_unlogged.GetQueueStatus(handle, bytesQueued);
    Line line(DriverEntryName::GetQueueStatus);
    if (line.Handle(handle).Returned(status).ok()) {
        line.Decimal("queued", *bytesQueued);
    }
    line.Send();
    return status;
}

UbStatus UB_API LoggedRead(UbHandle handle, void *buffer, uint32_t bytesToRead,
                           uint32_t *bytesRead) {
    const UbStatus status = g_unlogged.Read(handle, buffer, bytesToRead, bytesRead);
    Line line(DriverEntryName::Read);
    if (line.Handle(handle).Decimal("size", bytesToRead).Returned(status).ok()) {
        line.Decimal("read", *bytesRead);
        line.Bytes("in", buffer, *bytesRead < bytesToRead ? *bytesRead : bytesToRead);
    }
    line.Send();
    return status;
}

UbStatus UB_API LoggedWrite(UbHandle handle, const void *buffer, uint32_t bytesToWrite,
                            uint32_t *bytesWritten) {
    const UbStatus status = g_unlogged.Write(handle, buffer, bytesToWrite, bytesWritten);
    Line line(DriverEntryName::Write);
    if (line.Handle(handle).Decimal("size", bytesToWrite).Returned(status).ok()) {
        line.Decimal("written", *bytesWritten);
    }
    // What the library asked to write, taken or not.
    line.Bytes("out", buffer, bytesToWrite);
    line.Send();
    return status;
}

UbStatus UB_API LoggedGetDeviceInfo(UbHandle handle, uint32_t *type, uint32_t *id,
                                    char *serialNumber, char *description, void *reserved) {
    const UbStatus status =
        g_unlogged.GetDeviceInfo(handle, type, id, serialNumber, description, reserved);
    Line line(DriverEntryName::GetDeviceInfo);
    if (line.Handle(handle).Returned(status).ok()) {
        line.Decimal("type", *type).Hex("id", *id);
        line.Text("serial", serialNumber).Text("description", description);
    }
    line.Send();
    return status;
}

// The wrapper of each slot: Logged<name> for the entry point <name>, by the list the table's
// slots come from.
constexpr DriverTable kWrappers = {nullptr, false,
#define SPIBRIDGE_WRAPPER(name) Logged##name,
                                   UB_ENTRY_POINTS(SPIBRIDGE_WRAPPER)
#undef SPIBRIDGE_WRAPPER
};

// Copies the sixteen entry points of `from` into `to`, keeping `to`'s module and load state.
void CopyEntryPoints(const DriverTable &from, DriverTable &to) {
    const PlatformModule module = to.module;
    const bool loaded = to.loaded;
    to = from;
    to.module = module;
    to.loaded = loaded;
}

// Puts the wrappers into `table` when the log is on and takes them out when it is off.
void Apply(DriverTable &table) {
    const bool on = g_callback != nullptr || g_toStandardError;
    const bool wrapped = table.Write == kWrappers.Write;
    if (on && !wrapped) {
        g_unlogged = table;
        CopyEntryPoints(kWrappers, table);
    } else if (!on && wrapped) {
        CopyEntryPoints(g_unlogged, table);
    }
}

}  // namespace

void DriverLog_Attach(DriverTable &table) {
    const char *value = std::getenv("SPIBRIDGE_LOG");
    {
        const std::lock_guard<std::mutex> lock(g_sinkMutex);
        g_toStandardError = value != nullptr && std::strcmp(value, "1") == 0;
    }
    Apply(table);
}

extern "C" SPIBRIDGE_API void Infra_SetDriverLog(DriverLogFn callback, void *context) {
    {
        const std::lock_guard<std::mutex> lock(g_sinkMutex);
        g_callback = callback;
        g_context = context;
    }
    Apply(g_driver);
}
