// The driver-call log: one line per driver call with its arguments, the driver's status, what
// it handed back and the bytes written and read, to a callback or to standard error; and while
// it is off, the driver's own entry points in the table, so the calls go straight to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "infra.h"
#include "log_variable.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const DeviceHandle kHandle = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x77));

void Collect(const char *line, void *context) {
    static_cast<std::vector<std::string> *>(context)->push_back(line);
}

// The log on with a callback for as long as it lives (declared after the fake driver, so the
// driver's own entry points are back in the table before the fake puts its table away).
class LogToCallback {
  public:
    LogToCallback() { Infra_SetDriverLog(Collect, &lines); }
    ~LogToCallback() { Infra_SetDriverLog(nullptr, nullptr); }
    LogToCallback(const LogToCallback &) = delete;
    LogToCallback &operator=(const LogToCallback &) = delete;
    std::vector<std::string> lines;
};

// SPIBRIDGE_LOG as it was when the fake driver's table was loaded, for as long as it lives;
// then unset, as at a load without it.
class LoadedWithLogVariable {
  public:
    explicit LoadedWithLogVariable(const char *value) {
        SetLogVariable(value);
        DriverLog_Attach(g_driver);
    }
    ~LoadedWithLogVariable() {
        SetLogVariable(nullptr);
        DriverLog_Attach(g_driver);
    }
    LoadedWithLogVariable(const LoadedWithLogVariable &) = delete;
    LoadedWithLogVariable &operator=(const LoadedWithLogVariable &) = delete;
};

struct LineCase {
    std::function<StatusCode()> call;
    const char *line;
};

TEST(DriverLog, OneLinePerCallWithArgumentsStatusAndResults) {
    const LineCase cases[] = {
        {[] { return Drv_Close(kHandle); }, "UB_Close(handle=0x77) = 0"},
        {[] { return Drv_ResetDevice(kHandle); }, "UB_ResetDevice(handle=0x77) = 0"},
        {[] { return Drv_Purge(kHandle); }, "UB_Purge(handle=0x77, mask=0x03) = 0"},
        {[] { return Drv_SetUSBParameters(kHandle, 65536, 4096); },
         "UB_SetUSBParameters(handle=0x77, in=65536, out=4096) = 0"},
        {[] { return Drv_SetChars(kHandle, 0x1a, 2, 0xfe, 4); },
         "UB_SetChars(handle=0x77, event=0x1a, eventEnable=2, error=0xfe, errorEnable=4) = 0"},
        {[] { return Drv_SetTimeouts(kHandle, 5000, 700); },
         "UB_SetTimeouts(handle=0x77, readMs=5000, writeMs=700) = 0"},
        {[] { return Drv_SetLatencyTimer(kHandle, 255); },
         "UB_SetLatencyTimer(handle=0x77, ms=255) = 0"},
        {[] { return Drv_EnableEngine(kHandle); },
         "UB_SetBitMode(handle=0x77, mask=0x00, mode=0x02) = 0"},
        {[] {
             uint32_t queued = 0;
             return Drv_GetQueueStatus(kHandle, &queued);
         },
         "UB_GetQueueStatus(handle=0x77) = 0, queued=3"},
        {[] {
             const uint8_t bytes[] = {0x80, 0x08, 0x0b};
             uint32_t sent = 0;
             return Drv_Write(kHandle, sizeof bytes, bytes, &sent);
         },
         "UB_Write(handle=0x77, size=3) = 0, written=3, out: 80 08 0b"},
        // Fewer bytes than asked for: the line shows those that came.
        {[] {
             uint8_t buffer[8] = {};
             uint32_t got = 0;
             return Drv_Read(kHandle, sizeof buffer, buffer, &got);
         },
         "UB_Read(handle=0x77, size=8) = 0, read=3, in: 11 22 f0"},
        {[] {
             DeviceHandle opened = nullptr;
             return Drv_Open(2, &opened);
         },
         "UB_Open(index=2) = 0, handle=0x5a00"},
        {[] {
             uint32_t count = 0;
             return Drv_CreateDeviceInfoList(&count);
         },
         "UB_CreateDeviceInfoList() = 0, count=1"},
        {[] {
             DeviceInfoNode list[4];
             uint32_t count = 4;
             return Drv_GetDeviceInfoList(list, &count);
         },
         "UB_GetDeviceInfoList(count=4) = 0, count=1"},
        {[] {
             uint32_t type = 0;
             uint32_t id = 0;
             char serial[UB_DEVICE_INFO_TEXT_SIZE];
             char description[UB_DEVICE_INFO_TEXT_SIZE];
             return Drv_GetDeviceInfo(kHandle, &type, &id, serial, description);
         },
         "UB_GetDeviceInfo(handle=0x77) = 0, type=6, id=0x1234a001, serial=\"FAKE01A\", "
         "description=\"Fake Bridge A\""},
        // Resolved with the others, though the library asks nothing of it.
        {[] {
             uint32_t version = 0;
             return g_driver.GetLibraryVersion(&version);
         },
         "UB_GetLibraryVersion() = 0, version=0x10000"},
    };
    for (const LineCase &c : cases) {
        FakeDriver fake;
        fake.input = {0x11, 0x22, 0xf0};
        fake.devices = {FakeDriver::Node(UB_DEVICE_DUAL_HIGH_SPEED, 0x21)};
        LogToCallback log;
        EXPECT_EQ(c.call(), 0u) << c.line;
        // The entry point the line names is the one called, by its slot and its wrapper.
        ASSERT_EQ(fake.calls.size(), 1u) << c.line;
        const std::string line = c.line;
        EXPECT_EQ(fake.calls[0].name, line.substr(0, line.find('('))) << c.line;
        EXPECT_THAT(log.lines, ElementsAre(c.line));
    }
}

// A failed call shows its status and none of what the driver did not hand back; a write still
// shows the bytes the library asked to write.
TEST(DriverLog, AFailedCallShowsItsStatusAndNoResults) {
    struct Case {
        const char *entryPoint;
        std::function<StatusCode()> call;
        const char *line;
    };
    const Case cases[] = {
        {"UB_Write",
         [] {
             const uint8_t bytes[] = {0x8f, 0x00};
             uint32_t sent = 0;
             return Drv_Write(kHandle, sizeof bytes, bytes, &sent);
         },
         "UB_Write(handle=0x77, size=2) = 4, out: 8f 00"},
        {"UB_Read",
         [] {
             uint8_t buffer[2] = {};
             uint32_t got = 0;
             return Drv_Read(kHandle, sizeof buffer, buffer, &got);
         },
         "UB_Read(handle=0x77, size=2) = 4"},
        {"UB_Open",
         [] {
             DeviceHandle opened = nullptr;
             return Drv_Open(0, &opened);
         },
         "UB_Open(index=0) = 4"},
    };
    for (const Case &c : cases) {
        FakeDriver fake;
        fake.input = {0x11, 0x22};
        fake.failNth(c.entryPoint, 1, UB_IO_ERROR);
        LogToCallback log;
        EXPECT_EQ(c.call(), static_cast<StatusCode>(UB_IO_ERROR)) << c.line;
        EXPECT_THAT(log.lines, ElementsAre(c.line));
    }
}

// A driver's text stays on the line: what is not plain printable text shows as '?', and no more
// than 64 characters of it.
TEST(DriverLog, DriverTextsStayOnTheLine) {
    const std::string sixtyFour(64, 'x');
    struct Case {
        std::string description;
        std::string shown;
    };
    const Case cases[] = {
        {"Two\nlines \"quoted\"\t\x7f\xc3\xa9", "Two?lines ?quoted???\?\?"},
        {sixtyFour + "yz", sixtyFour},
    };
    for (const Case &c : cases) {
        FakeDriver fake;
        fake.deviceDescription = c.description;
        LogToCallback log;
        uint32_t type = 0;
        uint32_t id = 0;
        char serial[UB_DEVICE_INFO_TEXT_SIZE];
        char description[UB_DEVICE_INFO_TEXT_SIZE];
        ASSERT_EQ(Drv_GetDeviceInfo(kHandle, &type, &id, serial, description), 0u);
        EXPECT_THAT(log.lines, ElementsAre("UB_GetDeviceInfo(handle=0x77) = 0, type=6, "
                                           "id=0x1234a001, serial=\"FAKE01A\", description=\"" +
                                           c.shown + "\""));
    }
}

// Up to 32 bytes a payload shows whole; a longer one its first 32 and its length.
TEST(DriverLog, LongPayloadsAreCut) {
    const auto hex = [](uint32_t count) {
        std::string text;
        for (uint32_t i = 0; i < count; ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, " %02x", static_cast<unsigned>(i & 0xFF));
            text += byte;
        }
        return text;
    };
    for (const uint32_t size : {0u, 1u, 32u, 33u, 70000u}) {
        FakeDriver fake;
        std::vector<uint8_t> bytes(size);
        for (uint32_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<uint8_t>(i);
        }
        fake.input.assign(bytes.begin(), bytes.end());
        LogToCallback log;
        uint32_t count = 0;
        ASSERT_EQ(Drv_Write(kHandle, size, bytes.data(), &count), 0u);
        std::vector<uint8_t> buffer(size);
        ASSERT_EQ(Drv_Read(kHandle, size, buffer.data(), &count), 0u);
        const std::string n = std::to_string(size);
        const std::string shown = hex(size < 32 ? size : 32);
        const std::string cut = size > 32 ? " ... (" + n + " bytes)" : "";
        EXPECT_THAT(log.lines, ElementsAre("UB_Write(handle=0x77, size=" + n +
                                               ") = 0, written=" + n + ", out:" + shown + cut,
                                           "UB_Read(handle=0x77, size=" + n + ") = 0, read=" + n +
                                               ", in:" + shown + cut));
    }
}

// A few calls of each kind that shows a payload or a result, for comparing two logs.
void SomeCalls() {
    const uint8_t bytes[] = {0x80, 0x08, 0x0b};
    uint8_t buffer[4] = {};
    uint32_t count = 0;
    Drv_Write(kHandle, sizeof bytes, bytes, &count);
    Drv_GetQueueStatus(kHandle, &count);
    Drv_Read(kHandle, sizeof buffer, buffer, &count);
    Drv_EnableEngine(kHandle);
}

// SPIBRIDGE_LOG=1 at the load sends the same lines to standard error, one a line, that a
// callback receives; a callback set takes them instead.
TEST(DriverLog, StandardErrorHasTheLinesTheCallbackReceives) {
    std::vector<std::string> received;
    {
        FakeDriver fake;
        fake.input = {0x5c, 0x01};
        LogToCallback log;
        SomeCalls();
        received = log.lines;
    }
    ASSERT_EQ(received.size(), 4u);
    std::string expected;
    for (const std::string &line : received) {
        expected += line + "\n";
    }

    FakeDriver fake;
    fake.input = {0x5c, 0x01};
    const LoadedWithLogVariable variable("1");
    ::testing::internal::CaptureStderr();
    SomeCalls();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);

    fake.input = {0x5c, 0x01};
    ::testing::internal::CaptureStderr();
    {
        LogToCallback log;
        SomeCalls();
        EXPECT_EQ(log.lines, received);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Off, the table holds the driver's own entry points and nothing is written: SPIBRIDGE_LOG
// unset or anything but 1 at the load, and no callback, or a callback taken away.
TEST(DriverLog, OffTheDriversOwnEntryPointsAreInTheTable) {
    const char *values[] = {nullptr, "0", "", "yes", "11", " 1"};
    for (const char *value : values) {
        const std::string what = value == nullptr ? "unset" : "'" + std::string(value) + "'";
        FakeDriver fake;
        const DriverTable own = g_driver;
        const LoadedWithLogVariable variable(value);
        EXPECT_EQ(g_driver.Write, own.Write) << what;
        EXPECT_EQ(g_driver.Read, own.Read) << what;
        ::testing::internal::CaptureStderr();
        SomeCalls();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << what;
    }

    FakeDriver fake;
    const DriverTable own = g_driver;
    std::vector<std::string> lines;
    Infra_SetDriverLog(Collect, &lines);
    EXPECT_NE(g_driver.Write, own.Write);
    Infra_SetDriverLog(nullptr, nullptr);
    EXPECT_EQ(g_driver.Write, own.Write);
    EXPECT_EQ(g_driver.GetDeviceInfo, own.GetDeviceInfo);
    SomeCalls();
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_EQ(fake.calls.size(), 4u);
}

}  // namespace
