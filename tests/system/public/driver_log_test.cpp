// The driver-call log through the real driver boundary: SPIBRIDGE_LOG read at the load, the
// lines on standard error for every call the library makes into the simulated bridge, and whole
// lines when several threads call at once, to standard error and to a callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_variable.h"
#include "spibridge.h"

namespace {

using ::testing::HasSubstr;

// An entry point, its arguments and the status, then what came back: nothing cut or mixed in.
const std::regex kLine(R"(UB_[A-Za-z]+\((handle=0x[0-9a-f]+)?[^()\n]*\) = [0-9]+[^()\n]*)");

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Channels 0 and 1 (the dual high-speed chip), 4 (dual full-speed) and 5 (single high-speed)
// of the device set have the high GPIO byte that GPIO_Read samples.
const uint32_t kGpioChannels[] = {0, 1, 4, 5};

DeviceHandle OpenAndInit(uint32_t index) {
    DeviceHandle handle = nullptr;
    SpiChannelConfig config{};
    config.clockHz = 1000000;
    config.latencyMs = 1;
    config.options = CFG_CS_ACTIVE_LOW;
    config.pinWord = 0x0800;
    EXPECT_EQ(SPI_OpenChannel(index, &handle), 0u) << index;
    EXPECT_EQ(SPI_InitChannel(handle, &config), 0u) << index;
    return handle;
}

// The log is on exactly when SPIBRIDGE_LOG is 1 at the load, and then names every driver call
// from the enumeration to the close, with the chip's commands and answers.
TEST(DriverLogThroughDriver, StandardErrorWhenTheVariableIsOneAtTheLoad) {
    const char *values[] = {"1", "0", "", nullptr};
    for (const char *value : values) {
        const std::string what = value == nullptr ? "unset" : "'" + std::string(value) + "'";
        SetLogVariable(value);
        ::testing::internal::CaptureStderr();
        Init_libSpiBridge();
        SetLogVariable(nullptr);  // read once, at the load
        const DeviceHandle handle = OpenAndInit(0);
        uint8_t levels = 0;
        EXPECT_EQ(GPIO_Read(handle, &levels), 0u);
        EXPECT_EQ(SPI_CloseChannel(handle), 0u);
        Cleanup_libSpiBridge();
        const std::string log = ::testing::internal::GetCapturedStderr();
        if (value == nullptr || std::string(value) != "1") {
            EXPECT_EQ(log, "") << what;
            continue;
        }
        const std::vector<std::string> lines = Lines(log);
        ASSERT_GT(lines.size(), 10u) << log;
        for (const std::string &line : lines) {
            EXPECT_TRUE(std::regex_match(line, kLine)) << line;
        }
        EXPECT_EQ(lines.front(), "UB_CreateDeviceInfoList() = 0, count=10");
        EXPECT_THAT(log, HasSubstr("UB_GetDeviceInfoList(count=10) = 0, count=10\n"));
        EXPECT_THAT(log, HasSubstr("UB_Open(index=1) = 0, handle=0x"));
        EXPECT_THAT(log, HasSubstr(") = 0, type=6, id=0xb006, serial=\"SY6D01A\", "
                                   "description=\"Dual High-Speed Bridge A\"\n"));
        EXPECT_THAT(log, HasSubstr(", mask=0x00, mode=0x02) = 0\n"));
        // GPIO_Read: the high-byte sample and its flush, and the one byte it answers.
        EXPECT_THAT(log, HasSubstr(", size=2) = 0, written=2, out: 83 87\n"));
        EXPECT_THAT(log, HasSubstr(", size=1) = 0, read=1, in: "));
        EXPECT_THAT(lines.back(), ::testing::StartsWith("UB_Close(handle=0x"));
    }
}

void Collect(const char *line, void *context) {
    // No lock of its own: the library hands over one line at a time.
    static_cast<std::vector<std::string> *>(context)->push_back(line);
}

// Threads calling on channels of their own at once: every line comes whole, to standard error
// and to a callback, and each channel has all of its calls' lines.
TEST(DriverLogThroughDriver, LinesFromSeveralThreadsComeWhole) {
    constexpr int kReads = 100;
    SetLogVariable("1");
    Init_libSpiBridge();
    SetLogVariable(nullptr);
    std::vector<DeviceHandle> handles;
    for (uint32_t index : kGpioChannels) {
        handles.push_back(OpenAndInit(index));
    }
    const auto readOnEach = [&handles] {
        std::vector<std::thread> threads;
        for (DeviceHandle handle : handles) {
            threads.emplace_back([handle] {
                for (int i = 0; i < kReads; ++i) {
                    uint8_t levels = 0;
                    EXPECT_EQ(GPIO_Read(handle, &levels), 0u);
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
    };
    // Lines per handle, every one of them whole.
    const auto byHandle = [](const std::vector<std::string> &lines) {
        std::map<std::string, int> counts;
        const std::regex handle(R"(^UB_[A-Za-z]+\(handle=(0x[0-9a-f]+), )");
        for (const std::string &line : lines) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(line, kLine)) << line;
            EXPECT_TRUE(std::regex_search(line, match, handle)) << line;
            ++counts[match[1].str()];
        }
        return counts;
    };

    ::testing::internal::CaptureStderr();
    readOnEach();
    const std::map<std::string, int> onStandardError =
        byHandle(Lines(::testing::internal::GetCapturedStderr()));

    std::vector<std::string> received;
    Infra_SetDriverLog(Collect, &received);
    readOnEach();
    Infra_SetDriverLog(nullptr, nullptr);
    const std::map<std::string, int> onCallback = byHandle(received);

    EXPECT_EQ(onStandardError.size(), handles.size());
    for (const auto &channel : onStandardError) {
        EXPECT_GE(channel.second, 2 * kReads) << channel.first;  // a write and a read each
    }
    EXPECT_EQ(onCallback, onStandardError);
    for (DeviceHandle handle : handles) {
        SPI_CloseChannel(handle);
    }
    Cleanup_libSpiBridge();
}

}  // namespace
