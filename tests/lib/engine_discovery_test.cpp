// Which driver devices are engine channels, how they are numbered, and what counting, describing
// and opening them hands back when the driver fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chips.h"
#include "discovery.h"
#include "fake_driver.h"

namespace {

using ::testing::ElementsAre;

struct CapabilityCase {
    uint32_t type;
    uint32_t locationId;
    bool capable;
};

TEST(ChipIsEngineChannel, DecidesByTypeAndInterfaceNumber) {
    const CapabilityCase cases[] = {
        // Dual full-speed chip: its first interface only.
        {UB_DEVICE_DUAL_FULL_SPEED, 1, true},
        {UB_DEVICE_DUAL_FULL_SPEED, 2, false},
        // Single UART chip: never.
        {UB_DEVICE_SINGLE_UART, 1, false},
        // Dual high-speed chip: interfaces 1 and 2; 0 and 3 are no interface of it.
        {UB_DEVICE_DUAL_HIGH_SPEED, 1, true},
        {UB_DEVICE_DUAL_HIGH_SPEED, 2, true},
        {UB_DEVICE_DUAL_HIGH_SPEED, 0, false},
        {UB_DEVICE_DUAL_HIGH_SPEED, 3, false},
        // Only the low four bits carry the interface; the rest is the port location.
        {UB_DEVICE_DUAL_HIGH_SPEED, 0x2131, true},
        {UB_DEVICE_DUAL_HIGH_SPEED, 0x2130, false},
        // Quad high-speed chip: interfaces 1 and 2 of four.
        {UB_DEVICE_QUAD_HIGH_SPEED, 1, true},
        {UB_DEVICE_QUAD_HIGH_SPEED, 2, true},
        {UB_DEVICE_QUAD_HIGH_SPEED, 3, false},
        {UB_DEVICE_QUAD_HIGH_SPEED, 4, false},
        // Single high-speed chip: whatever the location.
        {UB_DEVICE_SINGLE_HIGH_SPEED, 0, true},
        {UB_DEVICE_SINGLE_HIGH_SPEED, 0xF, true},
        {UB_DEVICE_SINGLE_HIGH_SPEED, 0x1234, true},
        // Any other type.
        {0, 1, false},
        {3, 1, false},
        {9, 1, false},
        {0xFFFFFFFF, 1, false},
    };
    for (const CapabilityCase &c : cases) {
        EXPECT_EQ(Chip_IsEngineChannel(FakeDriver::Node(c.type, c.locationId)), c.capable)
            << "type " << c.type << ", locationId 0x" << std::hex << c.locationId;
    }
}

TEST(ChipIsEngineChannel, IgnoresEveryOtherField) {
    DeviceInfoNode node = FakeDriver::Node(UB_DEVICE_SINGLE_UART, 1, "SER", "desc");
    node.flags = UB_FLAG_OPENED | UB_FLAG_HIGH_SPEED;
    node.id = 0xFFFFFFFF;
    EXPECT_FALSE(Chip_IsEngineChannel(node));
    node.type = UB_DEVICE_DUAL_HIGH_SPEED;
    EXPECT_TRUE(Chip_IsEngineChannel(node));
}

// A record filled with a pattern, to show that an out-parameter was left alone.
DeviceInfoNode Untouched() {
    DeviceInfoNode node;
    std::memset(&node, 0xCD, sizeof(node));
    return node;
}

bool SameBytes(const DeviceInfoNode &a, const DeviceInfoNode &b) {
    return std::memcmp(&a, &b, sizeof(DeviceInfoNode)) == 0;
}

const DeviceHandle kUntouchedHandle = reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(0x77));

class EngineDiscovery : public ::testing::Test {
  protected:
    FakeDriver fake;

    // A UART chip, a dual high-speed chip (interfaces 1, 2), a quad high-speed chip (1 to 4).
    void UseMixedList() {
        fake.devices = {
            FakeDriver::Node(UB_DEVICE_SINGLE_UART, 1),     FakeDriver::Node(6, 1),
            FakeDriver::Node(UB_DEVICE_DUAL_HIGH_SPEED, 2), FakeDriver::Node(7, 1),
            FakeDriver::Node(UB_DEVICE_QUAD_HIGH_SPEED, 2), FakeDriver::Node(7, 3),
            FakeDriver::Node(UB_DEVICE_QUAD_HIGH_SPEED, 4),
        };
    }
};

TEST_F(EngineDiscovery, NumbersChannelsInListOrderSkippingOtherDevices) {
    UseMixedList();
    uint32_t count = 99;
    EXPECT_EQ(Discovery_CountChannels(&count), 0u);
    EXPECT_EQ(count, 4u);

    // Engine index n opens the n-th capable record, at its own position in the list.
    const uint32_t deviceIndexOf[] = {0, 1, 2, 3, 4};
    for (uint32_t index = 1; index <= 4; ++index) {
        fake.calls.clear();
        DeviceHandle handle = kUntouchedHandle;
        EXPECT_EQ(Discovery_OpenChannel(index, &handle), 0u) << "index " << index;
        EXPECT_EQ(handle, fake.openHandle);
        ASSERT_EQ(fake.count("UB_Open"), 1);
        EXPECT_EQ(fake.calls.back().args, std::vector<uint32_t>{deviceIndexOf[index]});
    }
}

TEST_F(EngineDiscovery, IndexesPastTheChannelsFailWithOne) {
    UseMixedList();
    // 5 to 7 are within the device count, so the list is scanned and no match found.
    for (uint32_t index = 5; index <= 7; ++index) {
        fake.calls.clear();
        DeviceHandle handle = kUntouchedHandle;
        DeviceInfoNode info = Untouched();
        EXPECT_EQ(Discovery_OpenChannel(index, &handle), 1u);
        EXPECT_EQ(Discovery_GetChannelInfo(index, &info), 1u);
        EXPECT_EQ(handle, kUntouchedHandle);
        EXPECT_TRUE(SameBytes(info, Untouched()));
        EXPECT_EQ(fake.count("UB_GetDeviceInfoList"), 2);
        EXPECT_EQ(fake.count("UB_Open"), 0);
    }
    // 0 and anything above the device count stop before a list is built.
    for (uint32_t index : {0u, 8u, 0xFFFFFFFFu}) {
        fake.calls.clear();
        DeviceHandle handle = kUntouchedHandle;
        DeviceInfoNode info = Untouched();
        EXPECT_EQ(Discovery_OpenChannel(index, &handle), 1u);
        EXPECT_EQ(Discovery_GetChannelInfo(index, &info), 1u);
        EXPECT_EQ(handle, kUntouchedHandle);
        EXPECT_TRUE(SameBytes(info, Untouched()));
        EXPECT_THAT(fake.names(),
                    ElementsAre("UB_CreateDeviceInfoList", "UB_CreateDeviceInfoList"));
    }
}

TEST_F(EngineDiscovery, ChipsWithFewerEnginesThanInterfaces) {
    fake.devices = {
        FakeDriver::Node(UB_DEVICE_QUAD_HIGH_SPEED, 1),      FakeDriver::Node(7, 2),
        FakeDriver::Node(UB_DEVICE_QUAD_HIGH_SPEED, 3),      FakeDriver::Node(7, 4),
        FakeDriver::Node(UB_DEVICE_DUAL_FULL_SPEED, 1),      FakeDriver::Node(4, 2),
        FakeDriver::Node(UB_DEVICE_SINGLE_HIGH_SPEED, 0x0E),
    };
    uint32_t count = 0;
    EXPECT_EQ(Discovery_CountChannels(&count), 0u);
    EXPECT_EQ(count, 4u);
    DeviceInfoNode info{};
    ASSERT_EQ(Discovery_GetChannelInfo(3, &info), 0u);
    EXPECT_TRUE(SameBytes(info, fake.devices[4]));
    ASSERT_EQ(Discovery_GetChannelInfo(4, &info), 0u);
    EXPECT_TRUE(SameBytes(info, fake.devices[6]));
}

TEST_F(EngineDiscovery, ChannelInfoIsTheDriversRecordByteForByte) {
    DeviceInfoNode record =
        FakeDriver::Node(UB_DEVICE_DUAL_HIGH_SPEED, 0x0142, "TX9Q3K", "Dual Bridge B");
    record.flags = UB_FLAG_OPENED | UB_FLAG_HIGH_SPEED;
    record.id = 0x0A5B7C3D;
    record.deviceHandle = reinterpret_cast<UbHandle>(static_cast<uintptr_t>(0xBEEF));
    fake.devices = {FakeDriver::Node(UB_DEVICE_SINGLE_UART, 1), record};

    DeviceInfoNode info = Untouched();
    EXPECT_EQ(Discovery_GetChannelInfo(1, &info), 0u);
    EXPECT_TRUE(SameBytes(info, record));
    EXPECT_EQ(fake.count("UB_Open"), 0);
}

TEST_F(EngineDiscovery, NoDevicesAttached) {
    uint32_t count = 99;
    EXPECT_EQ(Discovery_CountChannels(&count), 0u);
    EXPECT_EQ(count, 0u);
    for (uint32_t index : {0u, 1u, 2u}) {
        DeviceHandle handle = kUntouchedHandle;
        DeviceInfoNode info = Untouched();
        EXPECT_EQ(Discovery_OpenChannel(index, &handle), 1u);
        EXPECT_EQ(Discovery_GetChannelInfo(index, &info), 1u);
        EXPECT_EQ(handle, kUntouchedHandle);
        EXPECT_TRUE(SameBytes(info, Untouched()));
    }
    EXPECT_EQ(fake.count("UB_GetDeviceInfoList"), 0);
}

TEST_F(EngineDiscovery, OnlyDevicesWithoutAnEngine) {
    fake.devices = {FakeDriver::Node(UB_DEVICE_SINGLE_UART, 1), FakeDriver::Node(3, 1)};
    uint32_t count = 99;
    EXPECT_EQ(Discovery_CountChannels(&count), 0u);
    EXPECT_EQ(count, 0u);
    fake.calls.clear();
    DeviceHandle handle = kUntouchedHandle;
    DeviceInfoNode info = Untouched();
    EXPECT_EQ(Discovery_OpenChannel(1, &handle), 1u);
    EXPECT_EQ(Discovery_GetChannelInfo(1, &info), 1u);
    EXPECT_EQ(handle, kUntouchedHandle);
    EXPECT_TRUE(SameBytes(info, Untouched()));
    EXPECT_EQ(fake.count("UB_GetDeviceInfoList"), 2);
}

TEST_F(EngineDiscovery, FailedEnumerationIsHandedBack) {
    UseMixedList();
    fake.failFrom("UB_CreateDeviceInfoList", 1, UB_DEVICE_LIST_NOT_READY);

    // The count is the one the engine started the driver with, not a stale figure.
    uint32_t count = 99;
    EXPECT_EQ(Discovery_CountChannels(&count), UB_DEVICE_LIST_NOT_READY);
    EXPECT_EQ(count, 0u);

    DeviceHandle handle = kUntouchedHandle;
    DeviceInfoNode info = Untouched();
    EXPECT_EQ(Discovery_OpenChannel(1, &handle), UB_DEVICE_LIST_NOT_READY);
    EXPECT_EQ(Discovery_GetChannelInfo(1, &info), UB_DEVICE_LIST_NOT_READY);
    EXPECT_EQ(handle, kUntouchedHandle);
    EXPECT_TRUE(SameBytes(info, Untouched()));
    EXPECT_EQ(fake.count("UB_GetDeviceInfoList"), 0);
}

TEST_F(EngineDiscovery, FailedListFetch) {
    UseMixedList();
    fake.failFrom("UB_GetDeviceInfoList", 1, UB_IO_ERROR);

    // Counting still scans (over records the driver left empty) and hands the status back.
    uint32_t count = 99;
    EXPECT_EQ(Discovery_CountChannels(&count), UB_IO_ERROR);
    EXPECT_EQ(count, 0u);

    DeviceHandle handle = kUntouchedHandle;
    DeviceInfoNode info = Untouched();
    EXPECT_EQ(Discovery_OpenChannel(1, &handle), UB_IO_ERROR);
    EXPECT_EQ(Discovery_GetChannelInfo(1, &info), UB_IO_ERROR);
    EXPECT_EQ(handle, kUntouchedHandle);
    EXPECT_TRUE(SameBytes(info, Untouched()));
    EXPECT_EQ(fake.count("UB_Open"), 0);
}

TEST_F(EngineDiscovery, FailedOpenIsHandedBackUnchanged) {
    UseMixedList();
    fake.failNth("UB_Open", 1, UB_DEVICE_NOT_OPENED);
    DeviceHandle handle = kUntouchedHandle;
    EXPECT_EQ(Discovery_OpenChannel(2, &handle), UB_DEVICE_NOT_OPENED);
    EXPECT_EQ(handle, kUntouchedHandle);
    EXPECT_EQ(fake.calls.back().args, std::vector<uint32_t>{2});
}

// A driver that reports more records than it was given room for must not make the engine read
// past the list (the sanitizer build catches any such read).
TEST_F(EngineDiscovery, LargerCountWrittenBackStaysWithinTheList) {
    fake.devices = {FakeDriver::Node(UB_DEVICE_SINGLE_UART, 1),
                    FakeDriver::Node(UB_DEVICE_DUAL_HIGH_SPEED, 1)};
    fake.listCountWrittenBack = 1000;

    uint32_t count = 0;
    EXPECT_EQ(Discovery_CountChannels(&count), 0u);
    EXPECT_EQ(count, 1u);

    // Index 2 passes the device-count guard; the scan ends at the second record.
    DeviceHandle handle = kUntouchedHandle;
    DeviceInfoNode info = Untouched();
    EXPECT_EQ(Discovery_OpenChannel(2, &handle), 1u);
    EXPECT_EQ(Discovery_GetChannelInfo(2, &info), 1u);
    EXPECT_EQ(handle, kUntouchedHandle);
    EXPECT_TRUE(SameBytes(info, Untouched()));

    EXPECT_EQ(Discovery_OpenChannel(1, &handle), 0u);
    EXPECT_EQ(fake.calls.back().args, std::vector<uint32_t>{1});
}

// The list the engine hands the driver has room for exactly the devices it was told about.
TEST_F(EngineDiscovery, AsksForExactlyTheReportedCount) {
    UseMixedList();
    uint32_t count = 0;
    Discovery_CountChannels(&count);
    ASSERT_EQ(fake.count("UB_GetDeviceInfoList"), 1);
    EXPECT_THAT(fake.names(), ElementsAre("UB_CreateDeviceInfoList", "UB_GetDeviceInfoList"));
    EXPECT_EQ(fake.calls[1].args, std::vector<uint32_t>{7});
}

}  // namespace
