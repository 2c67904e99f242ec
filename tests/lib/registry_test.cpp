// The registry of open channels: order, duplicates, removal anywhere in the list, lookups that
// hand out the stored record itself, and running out of memory while registering.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fake_driver.h"
#include "spi.h"
#include "state.h"

namespace {

DeviceHandle H(uintptr_t n) {
    return reinterpret_cast<DeviceHandle>(n);
}

SpiChannelConfig Config(uint32_t clockHz) {
    SpiChannelConfig config{};
    config.clockHz = clockHz;
    config.latencyMs = 3;
    config.options = 0x20;
    config.pinWord = 0x0008000B;
    config.pinState = 0x080B;
    return config;
}

bool SameConfig(const SpiChannelConfig &a, const SpiChannelConfig &b) {
    return a.clockHz == b.clockHz && a.latencyMs == b.latencyMs && a.options == b.options &&
           a.pinWord == b.pinWord && a.pinState == b.pinState;
}

class Registry : public ::testing::Test {
  protected:
    void SetUp() override { Registry_Clear(); }
    void TearDown() override { ResetLibrary(); }

    SpiChannelConfig *Find(DeviceHandle handle) {
        SpiChannelConfig *config = StoredConfig(handle);
        EXPECT_NE(config, nullptr) << handle;
        return config;
    }
    bool Has(DeviceHandle handle) { return StoredConfig(handle) != nullptr; }
};

TEST_F(Registry, EmptyFindsNothingAndRemovesQuietly) {
    EXPECT_FALSE(Has(H(1)));
    const SpiChannelConfig stored = Config(1000);
    EXPECT_EQ(Registry_Store(H(1), &stored), 18u);
    Registry_Remove(H(1));
}

TEST_F(Registry, NewEntryIsFoundWithAZeroedConfigurationThatStoreReplaces) {
    ASSERT_EQ(Registry_Add(H(1)), 0u);
    SpiChannelConfig *config = Find(H(1));
    ASSERT_NE(config, nullptr);
    EXPECT_TRUE(SameConfig(*config, SpiChannelConfig{}));

    const SpiChannelConfig stored = Config(1000000);
    EXPECT_EQ(Registry_Store(H(1), &stored), 0u);
    EXPECT_TRUE(SameConfig(*config, stored));

    // The pointer is the stored record: changes through it are what later lookups see.
    config->pinState = 0x000B;
    EXPECT_EQ(Find(H(1)), config);
    EXPECT_EQ(Find(H(1))->pinState, 0x000B);

    EXPECT_FALSE(Has(H(2)));
    EXPECT_EQ(Registry_Store(H(2), &stored), 18u);
}

// Removing any one of three leaves the other two linked and findable, with their own records,
// and the list still reaches its end (a later add lands behind them and is found).
TEST_F(Registry, RemovingFirstMiddleOrLastKeepsTheRest) {
    for (uintptr_t removed = 1; removed <= 3; ++removed) {
        Registry_Clear();
        std::vector<SpiChannelConfig *> records;
        for (uintptr_t n = 1; n <= 3; ++n) {
            ASSERT_EQ(Registry_Add(H(n)), 0u);
            const SpiChannelConfig stored = Config(static_cast<uint32_t>(n));
            ASSERT_EQ(Registry_Store(H(n), &stored), 0u);
            records.push_back(Find(H(n)));
        }
        Registry_Remove(H(removed));
        EXPECT_FALSE(Has(H(removed))) << removed;
        for (uintptr_t n = 1; n <= 3; ++n) {
            if (n != removed) {
                EXPECT_EQ(Find(H(n)), records[n - 1]) << "removed " << removed << ", kept " << n;
                EXPECT_EQ(records[n - 1]->clockHz, n);
            }
        }
        ASSERT_EQ(Registry_Add(H(4)), 0u);
        EXPECT_TRUE(Has(H(4))) << removed;
    }
}

TEST_F(Registry, RemovingTheOnlyEntryEmptiesIt) {
    ASSERT_EQ(Registry_Add(H(1)), 0u);
    Registry_Remove(H(1));
    EXPECT_FALSE(Has(H(1)));
    const SpiChannelConfig stored = Config(1);
    EXPECT_EQ(Registry_Store(H(1), &stored), 18u);

    ASSERT_EQ(Registry_Add(H(2)), 0u);  // a new first entry
    EXPECT_TRUE(Has(H(2)));
}

TEST_F(Registry, RemovingAnUnknownHandleChangesNothing) {
    ASSERT_EQ(Registry_Add(H(1)), 0u);
    ASSERT_EQ(Registry_Add(H(2)), 0u);
    SpiChannelConfig *first = Find(H(1));
    SpiChannelConfig *second = Find(H(2));
    Registry_Remove(H(3));
    EXPECT_EQ(Find(H(1)), first);
    EXPECT_EQ(Find(H(2)), second);
}

// Two entries for one handle: lookups see the later one, a store writes both, a removal takes
// the earlier one.
TEST_F(Registry, DuplicateHandles) {
    ASSERT_EQ(Registry_Add(H(7)), 0u);
    SpiChannelConfig *earlier = Find(H(7));
    ASSERT_EQ(Registry_Add(H(9)), 0u);
    ASSERT_EQ(Registry_Add(H(7)), 0u);
    SpiChannelConfig *later = Find(H(7));
    EXPECT_NE(later, earlier);

    const SpiChannelConfig stored = Config(500000);
    EXPECT_EQ(Registry_Store(H(7), &stored), 0u);
    EXPECT_TRUE(SameConfig(*earlier, stored));
    EXPECT_TRUE(SameConfig(*later, stored));

    // Storing an entry's own record, as a change of chip select does, copies it to both and
    // leaves the source as it was.
    later->options = 0x24;
    EXPECT_EQ(Registry_Store(H(7), later), 0u);
    EXPECT_EQ(later->options, 0x24u);
    EXPECT_EQ(earlier->options, 0x24u);
    EXPECT_EQ(later->clockHz, 500000u);

    Registry_Remove(H(7));
    EXPECT_EQ(Find(H(7)), later);
    EXPECT_TRUE(Has(H(9)));
    Registry_Remove(H(7));
    EXPECT_FALSE(Has(H(7)));
    EXPECT_TRUE(Has(H(9)));
}

TEST_F(Registry, AddThatCannotAllocateLeavesTheRegistryAsItWas) {
    // Both into an empty registry and behind existing entries.
    FailNextEntryAllocation();
    EXPECT_EQ(Registry_Add(H(1)), 5u);
    EXPECT_FALSE(Has(H(1)));

    ASSERT_EQ(Registry_Add(H(2)), 0u);
    SpiChannelConfig *existing = Find(H(2));
    FailNextEntryAllocation();
    EXPECT_EQ(Registry_Add(H(3)), 5u);
    EXPECT_FALSE(Has(H(3)));
    EXPECT_EQ(Find(H(2)), existing);
    ASSERT_EQ(Registry_Add(H(3)), 0u);
    EXPECT_TRUE(Has(H(3)));
}

// A call that waits for a channel while another closes it finds the channel gone once the close
// lets go, never the entry taken off the registry.
TEST_F(Registry, AWaitForAChannelThatIsRemovedFindsItGone) {
    ASSERT_EQ(Registry_Add(H(1)), 0u);
    const std::shared_ptr<ChannelEntry> closing = Registry_Acquire(H(1));
    ASSERT_NE(closing, nullptr);
    std::atomic<bool> found{true};
    std::thread waiting([&found] {
        const ChannelHold channel(H(1));
        found = channel.entry() != nullptr;
    });
    // The registry's reference, the close's and the waiting call's: it has the entry and waits
    // for its lock.
    while (closing.use_count() < 3) {
        std::this_thread::yield();
    }
    Registry_Remove(H(1));
    closing->lock.unlock();
    waiting.join();
    EXPECT_FALSE(found);
}

// The device is open by then: the caller still gets its handle, but the SPI layer does not know
// it, so every later operation on it is refused.
TEST_F(Registry, OpenThatCannotRegisterReturnsFiveAndKeepsTheHandle) {
    FakeDriver fake;
    fake.devices = {FakeDriver::Node(UB_DEVICE_DUAL_HIGH_SPEED, 1)};
    DeviceHandle handle = nullptr;
    FailNextEntryAllocation();
    EXPECT_EQ(SPI_OpenChannel(0, &handle), 5u);
    EXPECT_EQ(handle, fake.openHandle);
    EXPECT_EQ(fake.count("UB_Open"), 1);
    EXPECT_FALSE(Has(handle));
}

}  // namespace
