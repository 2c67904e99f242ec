// Threads through the real driver boundary: the simulated bridge with an echo device on each of
// four channels. Each thread checks every byte that comes back, so a command stream cut into by
// another thread, or a channel's record mixed up with another's, shows as wrong data.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra.h"
#include "scratch_folder.h"  // this process's own device locks
#include "spibridge.h"
#include "state.h"

namespace {

constexpr uint32_t kChannels = 4;
constexpr int kRounds = 3;
constexpr int kTransfers = 1000;
constexpr uint32_t kFrame = 9;

void NoWait(uint32_t) {}

// Loads the driver for one test and releases it after; the waits before each chip-select
// release are skipped, the frames stay the same.
class ThreadsThroughDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        Init_libSpiBridge();
        Library_SetSleepHook(NoWait);
    }
    void TearDown() override {
        Cleanup_libSpiBridge();
        Library_SetSleepHook(nullptr);
    }
};

// Opens and initialises channel `index`: mode 0, chip select line 0 active low and released.
std::string OpenChannel(uint32_t index, DeviceHandle *handle) {
    if (SPI_OpenChannel(index, handle) != 0) {
        return "open of channel " + std::to_string(index) + " failed";
    }
    SpiChannelConfig config{};
    config.clockHz = 30000000;
    config.latencyMs = 1;
    config.options = CFG_CS_ACTIVE_LOW;
    config.pinWord = 0x0800;
    if (SPI_InitChannel(*handle, &config) != 0) {
        return "init of channel " + std::to_string(index) + " failed";
    }
    return "";
}

// One framed full-duplex transfer, checked: the echo answers the frame's first byte with 0 and
// every later byte with the one sent before it. Returns what went wrong, or "".
std::string EchoFrame(DeviceHandle handle, uint32_t seed) {
    uint8_t tx[kFrame];
    uint8_t rx[kFrame] = {};
    for (uint32_t i = 0; i < kFrame; ++i) {
        tx[i] = static_cast<uint8_t>(seed * 131 + i * 29 + (seed >> 8));
    }
    uint32_t moved = 0;
    const StatusCode status =
        SPI_ReadWrite(handle, rx, tx, kFrame, &moved, XFER_CS_ASSERT | XFER_CS_RELEASE);
    if (status != 0 || moved != kFrame) {
        return "transfer " + std::to_string(seed) + ": status " + std::to_string(status) +
               ", moved " + std::to_string(moved);
    }
    for (uint32_t i = 0; i < kFrame; ++i) {
        const uint8_t expected = i == 0 ? 0 : tx[i - 1];
        if (rx[i] != expected) {
            return "transfer " + std::to_string(seed) + ": byte " + std::to_string(i) + " is " +
                   std::to_string(rx[i]) + ", not " + std::to_string(expected);
        }
    }
    return "";
}

// A transaction checked the same way: the frame's first half sent, the second clocked in with
// 0xFF, so the echo hands back the first half after its first answer, then the last byte sent
// and the fill. `size` above 65536 makes the library read in the middle of the transaction.
std::string EchoTransaction(DeviceHandle handle, uint32_t seed, uint32_t size) {
    const uint32_t half = size / 2;
    std::vector<uint8_t> tx(half), first(half), second(size - half);
    for (uint32_t i = 0; i < half; ++i) {
        tx[i] = static_cast<uint8_t>(seed * 131 + i * 29 + (seed >> 8));
    }
    const SpiSegment segments[] = {
        {tx.data(), first.data(), half, XFER_CS_ASSERT, 0},
        {nullptr, second.data(), size - half, XFER_CS_RELEASE, 0},
    };
    uint32_t done = 0;
    const StatusCode status = SPI_Transfer(handle, segments, 2, &done, nullptr);
    if (status != 0 || done != 2) {
        return "transaction " + std::to_string(seed) + ": status " + std::to_string(status) +
               ", done " + std::to_string(done);
    }
    for (uint32_t i = 0; i < size; ++i) {
        const uint8_t got = i < half ? first[i] : second[i - half];
        const uint8_t expected = i == 0 ? 0 : i <= half ? tx[i - 1] : 0xFF;
        if (got != expected) {
            return "transaction " + std::to_string(seed) + ": byte " + std::to_string(i) + " is " +
                   std::to_string(got) + ", not " + std::to_string(expected);
        }
    }
    return "";
}

// A transaction per channel on every channel at once, and then three threads taking turns on
// one channel with transactions long enough to be written and read in several pieces.
TEST_F(ThreadsThroughDriver, TransactionsRunWholeSideBySideAndInTurn) {
    std::vector<DeviceHandle> handles(kChannels);
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
        ASSERT_EQ(OpenChannel(channel, &handles[channel]), "");
    }
    std::vector<std::string> faults(kChannels);
    std::vector<std::thread> threads;
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
        threads.emplace_back([channel, handle = handles[channel], &fault = faults[channel]] {
            for (int i = 0; i < kTransfers && fault.empty(); ++i) {
                fault = EchoTransaction(handle, channel * 100000 + i, kFrame);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
        EXPECT_EQ(faults[channel], "") << "channel " << channel;
    }

    constexpr int kThreads = 3;
    std::vector<std::string> turns(kThreads);
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, handle = handles[0], &fault = turns[t]] {
            for (int i = 0; i < 8 && fault.empty(); ++i) {
                fault = EchoTransaction(handle, t * 1000 + i, 140000);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(turns[t], "") << "thread " << t;
    }
    for (DeviceHandle handle : handles) {
        EXPECT_EQ(SPI_CloseChannel(handle), 0u);
    }
}

// Every thread its own channel, opened, initialised, used and closed again round after round,
// so one channel's open and close fall in the middle of the others' transfers.
TEST_F(ThreadsThroughDriver, ChannelsOpenTransferAndCloseSideBySide) {
    std::vector<std::string> faults(kChannels);
    std::vector<std::thread> threads;
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
        threads.emplace_back([channel, &fault = faults[channel]] {
            for (int round = 0; round < kRounds && fault.empty(); ++round) {
                DeviceHandle handle = nullptr;
                fault = OpenChannel(channel, &handle);
                for (int i = 0; i < kTransfers && fault.empty(); ++i) {
                    fault = EchoFrame(handle, channel * 100000 + round * 10000 + i);
                }
                if (fault.empty() && SPI_CloseChannel(handle) != 0) {
                    fault = "close failed";
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
        EXPECT_EQ(faults[channel], "") << "channel " << channel;
    }
}

// Several threads on one channel: each framed transfer must run whole before the next begins,
// or the echo hands one thread's bytes to another.
TEST_F(ThreadsThroughDriver, OneChannelTakesTurns) {
    DeviceHandle handle = nullptr;
    ASSERT_EQ(OpenChannel(1, &handle), "");
    constexpr int kThreads = 3;
    std::vector<std::string> faults(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, handle, &fault = faults[t]] {
            for (int i = 0; i < kTransfers && fault.empty(); ++i) {
                fault = EchoFrame(handle, t * 10000 + i);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(faults[t], "") << "thread " << t;
    }
    EXPECT_EQ(SPI_CloseChannel(handle), 0u);
}

// GPIO_Write and GPIO_Read from one thread between the framed transfers of two others on the
// same channel: each holds the channel from its command to its answer, so no frame takes in the
// sampled byte and every sample reads back the levels just written.
TEST_F(ThreadsThroughDriver, GpioRunsWholeBetweenFrames) {
    DeviceHandle handle = nullptr;
    ASSERT_EQ(OpenChannel(2, &handle), "");
    constexpr int kFramers = 2;
    std::vector<std::string> faults(kFramers + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kFramers; ++t) {
        threads.emplace_back([t, handle, &fault = faults[t]] {
            for (int i = 0; i < kTransfers && fault.empty(); ++i) {
                fault = EchoFrame(handle, t * 10000 + i);
            }
        });
    }
    threads.emplace_back([handle, &fault = faults[kFramers]] {
        for (int i = 0; i < kTransfers && fault.empty(); ++i) {
            const auto levels = static_cast<uint8_t>(i * 37 + 1);
            uint8_t sampled = 0;
            const StatusCode written = GPIO_Write(handle, 0xFF, levels);
            const StatusCode read = GPIO_Read(handle, &sampled);
            if (written != 0 || read != 0 || sampled != levels) {
                fault = "levels " + std::to_string(levels) + ": write " + std::to_string(written) +
                        ", read " + std::to_string(read) + ", sampled " + std::to_string(sampled);
            }
        }
    });
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (size_t t = 0; t < faults.size(); ++t) {
        EXPECT_EQ(faults[t], "") << "thread " << t;
    }
    EXPECT_EQ(SPI_CloseChannel(handle), 0u);
}

// The driver's close, held until the test lets it go, so that a close is known to hold its
// channel while other calls line up for it.
UbCloseFn g_realClose = nullptr;
std::promise<void> g_closeEntered;
std::shared_future<void> g_closeMayGo;
std::atomic<bool> g_closed{false};
UbWriteFn g_realWrite = nullptr;
std::atomic<int> g_writesAfterClose{0};

UbStatus UB_API HeldClose(UbHandle handle) {
    g_closeEntered.set_value();
    g_closeMayGo.wait();
    const UbStatus status = g_realClose(handle);
    g_closed = true;
    return status;
}

UbStatus UB_API CountedWrite(UbHandle handle, const void *buffer, uint32_t size,
                             uint32_t *written) {
    if (g_closed) {
        ++g_writesAfterClose;
    }
    return g_realWrite(handle, buffer, size, written);
}

// Calls that wait for a channel while another thread closes it find it gone once the close lets
// go (18), and never go on to the driver with the closed handle.
TEST_F(ThreadsThroughDriver, CallsWaitingForAChannelThatClosesFindItGone) {
    DeviceHandle handle = nullptr;
    ASSERT_EQ(OpenChannel(1, &handle), "");
    // The test keeps a reference to the channel's entry: its count tells who holds or waits.
    std::shared_ptr<ChannelEntry> entry = Registry_Acquire(handle);
    ASSERT_NE(entry, nullptr);
    entry->lock.unlock();
    std::promise<void> release;
    g_closeEntered = std::promise<void>();
    g_closeMayGo = release.get_future().share();
    g_closed = false;
    g_writesAfterClose = 0;
    g_realClose = g_driver.Close;
    g_driver.Close = HeldClose;
    g_realWrite = g_driver.Write;
    g_driver.Write = CountedWrite;

    StatusCode closeStatus = 1;
    std::thread closing([handle, &closeStatus] { closeStatus = SPI_CloseChannel(handle); });
    g_closeEntered.get_future().wait();
    constexpr int kThreads = 3;
    std::vector<StatusCode> late(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([handle, &status = late[t]] {
            uint8_t byte = 0;
            uint32_t moved = 0;
            status = SPI_ReadWrite(handle, &byte, &byte, 1, &moved, 0);
        });
    }
    // The registry's reference, the test's, the close's and one for every waiting call.
    while (entry.use_count() < 3 + kThreads) {
        std::this_thread::yield();
    }
    release.set_value();
    closing.join();
    for (std::thread &thread : threads) {
        thread.join();
    }
    g_driver.Close = g_realClose;
    g_driver.Write = g_realWrite;
    EXPECT_EQ(closeStatus, 0u);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(late[t], 18u) << "thread " << t;
    }
    EXPECT_EQ(g_writesAfterClose, 0);
}

}  // namespace
