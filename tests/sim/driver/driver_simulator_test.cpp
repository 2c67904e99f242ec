// The simulated driver as a caller sees it: the device list and its records, opening and
// closing, handle checks, null out-pointers, device information and the recorded settings.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "driver/simulator.h"

namespace {

// Calls a Simulator directly and compares its status codes, out-parameters and recorded settings
// with fixed values. Tests name devices by list position 0 to 2; opening a position yields the
// handle that later calls take, while settings are read back by position through channel(). The
// list has to be created before it can be fetched, and list() chains the two calls. The expected
// types, ids, serial numbers and flags come from the default configuration, so a change there has
// to be followed here.
SimConfig instantDefault() {
    SimConfig c = defaultConfig();
    c.timing = Timing::Instant;
    return c;
}

class DriverSimulator : public ::testing::Test {
  protected:
    // The fetch takes no capacity, so the buffer must hold as many records as the create call just
    // counted. Calling this again rebuilds the list, which tests use to see a changed open state.
    std::vector<UbDeviceInfoNode> list() {
        uint32_t count = 0;
        EXPECT_EQ(sim.createDeviceInfoList(&count), UB_OK);
        std::vector<UbDeviceInfoNode> nodes(count);
        uint32_t written = 0;
        EXPECT_EQ(sim.getDeviceInfoList(nodes.data(), &written), UB_OK);
        EXPECT_EQ(written, count);
        return nodes;
    }

    // EXPECT, because a fatal ASSERT returns without a value and does not compile in a function
    // that returns a handle. A failed open is recorded and the test runs on.
    UbHandle openAt(int32_t index) {
        UbHandle h = nullptr;
        EXPECT_EQ(sim.open(index, &h), UB_OK);
        return h;
    }

    // GoogleTest builds a new fixture object for each TEST_F, so no list, handle or setting
    // carries over between tests.
    Simulator sim{instantDefault()};
};

TEST_F(DriverSimulator, ListBeforeAnyCreationIsNotReady) {
    UbDeviceInfoNode nodes[3];
    // An arbitrary start value, to show that the refused call leaves the count unwritten.
    uint32_t count = 77;
    EXPECT_EQ(sim.getDeviceInfoList(nodes, &count), UB_DEVICE_LIST_NOT_READY);
    EXPECT_EQ(count, 77u);
}

TEST_F(DriverSimulator, RecordsCarryTheConfiguredFieldsInListOrder) {
    const auto nodes = list();
    // Fatal, since the lines below index up to nodes[2].
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].type, 5u);
    EXPECT_EQ(nodes[0].locationId, 0x11u);
    EXPECT_EQ(nodes[0].flags, 0u);
    EXPECT_STREQ(nodes[0].serialNumber, "UB5U001");
    EXPECT_STREQ(nodes[0].description, "Single UART Bridge");
    EXPECT_EQ(nodes[0].deviceHandle, nullptr);
    EXPECT_EQ(nodes[2].type, 6u);
    EXPECT_EQ(nodes[2].id, 0xB006u);
    EXPECT_EQ(nodes[2].locationId, 0x22u);
    EXPECT_EQ(nodes[2].flags, static_cast<uint32_t>(UB_FLAG_HIGH_SPEED));
    EXPECT_STREQ(nodes[2].serialNumber, "UB6B01B");
}

TEST_F(DriverSimulator, ListIsASnapshotOfItsCreation) {
    // Called for its side effect: without a created list the fetch below would answer
    // UB_DEVICE_LIST_NOT_READY.
    list();
    UbHandle h = openAt(1);
    // Not yet rebuilt: the record still shows the device closed.
    UbDeviceInfoNode nodes[3];
    uint32_t count = 0;
    ASSERT_EQ(sim.getDeviceInfoList(nodes, &count), UB_OK);
    // Only the opened bit is tested, as this device also carries UB_FLAG_HIGH_SPEED whether open
    // or closed.
    EXPECT_EQ(nodes[1].flags & UB_FLAG_OPENED, 0u);

    const auto fresh = list();
    EXPECT_EQ(fresh[1].flags, static_cast<uint32_t>(UB_FLAG_OPENED | UB_FLAG_HIGH_SPEED));
    EXPECT_EQ(fresh[1].deviceHandle, h);
    EXPECT_EQ(fresh[2].flags & UB_FLAG_OPENED, 0u);

    ASSERT_EQ(sim.close(h), UB_OK);
    const auto closed = list();
    EXPECT_EQ(closed[1].flags, static_cast<uint32_t>(UB_FLAG_HIGH_SPEED));
    EXPECT_EQ(closed[1].deviceHandle, nullptr);
}

TEST_F(DriverSimulator, NoDevicesGivesAnEmptyList) {
    Simulator empty{SimConfig{}};
    // Starts nonzero so that the 0 below must have been written by the call.
    uint32_t count = 5;
    EXPECT_EQ(empty.createDeviceInfoList(&count), UB_OK);
    EXPECT_EQ(count, 0u);
    // One record that stays unused: it provides a non-null pointer, since a null one is refused as
    // an invalid parameter.
    UbDeviceInfoNode node;
    EXPECT_EQ(empty.getDeviceInfoList(&node, &count), UB_OK);
    EXPECT_EQ(count, 0u);
    UbHandle h = nullptr;
    EXPECT_EQ(empty.open(0, &h), UB_DEVICE_NOT_FOUND);
}

TEST_F(DriverSimulator, OpenByPositionChecksRangeAndRefusesASecondOpen) {
    UbHandle h = nullptr;
    // -1 and 3 are the nearest positions outside the valid range 0 to 2.
    EXPECT_EQ(sim.open(-1, &h), UB_DEVICE_NOT_FOUND);
    EXPECT_EQ(sim.open(3, &h), UB_DEVICE_NOT_FOUND);
    EXPECT_EQ(h, nullptr);

    UbHandle first = openAt(2);
    ASSERT_NE(first, nullptr);
    UbHandle second = nullptr;
    // A device that is already open gives a different status from a position that does not exist.
    EXPECT_EQ(sim.open(2, &second), UB_DEVICE_NOT_OPENED);
    EXPECT_EQ(second, nullptr);
    // Another interface of the same chip opens on its own.
    UbHandle other = openAt(1);
    EXPECT_NE(other, first);
}

TEST_F(DriverSimulator, HandlesAreNeverReused) {
    UbHandle first = openAt(1);
    ASSERT_EQ(sim.close(first), UB_OK);
    UbHandle again = openAt(1);
    EXPECT_NE(again, first);
    // Odd, like the first: a caller that dereferences a handle reads misaligned at once.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(again) & 1, 1u);
    // The old handle stays dead although its device is open again.
    EXPECT_EQ(sim.purge(first, UB_PURGE_RX), UB_INVALID_HANDLE);
    EXPECT_EQ(sim.close(first), UB_INVALID_HANDLE);
    // The same purge that the old handle was refused succeeds here, so the refusal was due to the
    // handle alone.
    EXPECT_EQ(sim.purge(again, UB_PURGE_RX), UB_OK);
}

// Every handle-taking entry point with a handle it does not know.
TEST_F(DriverSimulator, UnknownClosedAndNullHandlesAreRefusedByEveryCall) {
    UbHandle closed = openAt(1);
    ASSERT_EQ(sim.close(closed), UB_OK);
    // Null, a handle that was valid once, a made-up number, and the address of a real object that
    // is no handle.
    const UbHandle bad[] = {nullptr, closed, reinterpret_cast<UbHandle>(uintptr_t{0x1234}),
                            reinterpret_cast<UbHandle>(&closed)};
    for (UbHandle h : bad) {
        SCOPED_TRACE(h);
        // Start values that a refused call must leave alone; they are checked after the last call.
        uint32_t u = 99, v = 99;
        uint8_t buf[4] = {1, 2, 3, 4};
        char serial[UB_DEVICE_INFO_TEXT_SIZE] = "x", description[UB_DEVICE_INFO_TEXT_SIZE] = "y";
        EXPECT_EQ(sim.close(h), UB_INVALID_HANDLE);
        EXPECT_EQ(sim.resetDevice(h), UB_INVALID_HANDLE);
        EXPECT_EQ(sim.purge(h, 3), UB_INVALID_HANDLE);
        EXPECT_EQ(sim.setUsbParameters(h, 65536, 65536), UB_INVALID_HANDLE);
        EXPECT_EQ(sim.setChars(h, 0, 0, 0, 0), UB_INVALID_HANDLE);
        EXPECT_EQ(sim.setTimeouts(h, 1, 1), UB_INVALID_HANDLE);
        EXPECT_EQ(sim.setLatencyTimer(h, 2), UB_INVALID_HANDLE);
        EXPECT_EQ(sim.setBitMode(h, 0, 2), UB_INVALID_HANDLE);
        EXPECT_EQ(sim.getQueueStatus(h, &u), UB_INVALID_HANDLE);
        EXPECT_EQ(sim.read(h, buf, 4, &u), UB_INVALID_HANDLE);
        EXPECT_EQ(sim.write(h, buf, 4, &u), UB_INVALID_HANDLE);
        EXPECT_EQ(sim.getDeviceInfo(h, &u, &v, serial, description, nullptr), UB_INVALID_HANDLE);
        EXPECT_EQ(u, 99u);
        EXPECT_EQ(v, 99u);
        EXPECT_STREQ(serial, "x");
    }
}

TEST_F(DriverSimulator, NullOutPointersAreInvalidParameters) {
    UbHandle h = openAt(1);
    uint32_t u = 0;
    uint8_t buf[4] = {};
    char text[UB_DEVICE_INFO_TEXT_SIZE];
    EXPECT_EQ(sim.getLibraryVersion(nullptr), UB_INVALID_PARAMETER);
    EXPECT_EQ(sim.createDeviceInfoList(nullptr), UB_INVALID_PARAMETER);
    UbDeviceInfoNode node[3];
    // No create call has succeeded by now, yet the answer is the parameter error and not
    // UB_DEVICE_LIST_NOT_READY.
    EXPECT_EQ(sim.getDeviceInfoList(nullptr, &u), UB_INVALID_PARAMETER);
    EXPECT_EQ(sim.getDeviceInfoList(node, nullptr), UB_INVALID_PARAMETER);
    EXPECT_EQ(sim.open(2, nullptr), UB_INVALID_PARAMETER);
    EXPECT_EQ(sim.getQueueStatus(h, nullptr), UB_INVALID_PARAMETER);
    EXPECT_EQ(sim.read(h, buf, 4, nullptr), UB_INVALID_PARAMETER);
    EXPECT_EQ(sim.read(h, nullptr, 4, &u), UB_INVALID_PARAMETER);
    EXPECT_EQ(sim.write(h, buf, 4, nullptr), UB_INVALID_PARAMETER);
    EXPECT_EQ(sim.write(h, nullptr, 4, &u), UB_INVALID_PARAMETER);
    // One of the four out-pointers is null at a time. The last argument is null throughout and is
    // not the cause: the same null is accepted where device information is read successfully.
    EXPECT_EQ(sim.getDeviceInfo(h, nullptr, &u, text, text, nullptr), UB_INVALID_PARAMETER);
    EXPECT_EQ(sim.getDeviceInfo(h, &u, nullptr, text, text, nullptr), UB_INVALID_PARAMETER);
    EXPECT_EQ(sim.getDeviceInfo(h, &u, &u, nullptr, text, nullptr), UB_INVALID_PARAMETER);
    EXPECT_EQ(sim.getDeviceInfo(h, &u, &u, text, nullptr, nullptr), UB_INVALID_PARAMETER);
    // A refused open opened nothing.
    UbHandle h2 = nullptr;
    // Had the refused open marked the device as open, this would return UB_DEVICE_NOT_OPENED.
    EXPECT_EQ(sim.open(2, &h2), UB_OK);
    // Moving no bytes needs no buffer.
    EXPECT_EQ(sim.write(h, nullptr, 0, &u), UB_OK);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(sim.read(h, nullptr, 0, &u), UB_OK);
    EXPECT_EQ(u, 0u);
}

TEST_F(DriverSimulator, DeviceInfoFillsTypeIdAndTerminatedTexts) {
    UbHandle h = openAt(2);
    uint32_t type = 0, id = 0;
    char serial[UB_DEVICE_INFO_TEXT_SIZE], description[UB_DEVICE_INFO_TEXT_SIZE];
    // Filled with a nonzero byte so that the terminator must come from the call; zeroed buffers
    // would hide a missing one.
    std::memset(serial, 'z', sizeof serial);
    std::memset(description, 'z', sizeof description);
    ASSERT_EQ(sim.getDeviceInfo(h, &type, &id, serial, description, nullptr), UB_OK);
    EXPECT_EQ(type, 6u);
    EXPECT_EQ(id, 0xB006u);
    EXPECT_STREQ(serial, "UB6B01B");
    EXPECT_STREQ(description, "Dual High-Speed Bridge B");
}

TEST_F(DriverSimulator, LibraryVersionIsReported) {
    uint32_t version = 0;
    EXPECT_EQ(sim.getLibraryVersion(&version), UB_OK);
    EXPECT_EQ(version, kSimulatorLibraryVersion);
}

TEST_F(DriverSimulator, SettingsAreRecordedOnTheChannel) {
    UbHandle h = openAt(1);
    ASSERT_EQ(sim.setUsbParameters(h, 65536, 65536), UB_OK);
    // The two characters differ, as do the two enables, so swapped arguments would show. The
    // timeouts below differ for the same reason.
    ASSERT_EQ(sim.setChars(h, 0x11, 1, 0x22, 0), UB_OK);
    ASSERT_EQ(sim.setTimeouts(h, 5000, 4000), UB_OK);
    ASSERT_EQ(sim.setLatencyTimer(h, 255), UB_OK);
    ASSERT_EQ(sim.purge(h, UB_PURGE_RX | UB_PURGE_TX), UB_OK);
    ASSERT_EQ(sim.setBitMode(h, 0x0B, UB_BITMODE_ENGINE), UB_OK);
    const ChannelSettings s = sim.channel(1)->settings();
    EXPECT_EQ(s.inTransferSize, 65536u);
    EXPECT_EQ(s.outTransferSize, 65536u);
    EXPECT_EQ(s.eventChar, 0x11);
    EXPECT_EQ(s.eventEnable, 1);
    EXPECT_EQ(s.errorChar, 0x22);
    EXPECT_EQ(s.errorEnable, 0);
    EXPECT_EQ(s.readTimeoutMs, 5000u);
    EXPECT_EQ(s.writeTimeoutMs, 4000u);
    EXPECT_EQ(s.latencyMs, 255);
    EXPECT_EQ(s.lastPurgeMask, 3u);
    // One call with both bits counts as one purge, and its mask is recorded as 1 | 2 = 3.
    EXPECT_EQ(s.purges, 1u);
    EXPECT_EQ(s.bitMask, 0x0B);
    EXPECT_EQ(s.bitMode, UB_BITMODE_ENGINE);
    // The other interface is untouched.
    EXPECT_EQ(sim.channel(2)->settings().bitMode, UB_BITMODE_RESET);
}

TEST_F(DriverSimulator, TransferSizesMustBeWholePacketsUpTo64K) {
    UbHandle h = openAt(1);
    // 63 and 100 are not multiples of 64, and 65537 is one past the limit. 131072 is 2048 whole
    // packets, so only the upper limit rules it out.
    for (uint32_t bad : {0u, 63u, 100u, 65537u, 131072u}) {
        EXPECT_EQ(sim.setUsbParameters(h, bad, 65536), UB_INVALID_PARAMETER) << bad;
    }
    // Still the size from before the refused calls: none of them stored its value.
    EXPECT_EQ(sim.channel(1)->settings().inTransferSize, 4096u);
    EXPECT_EQ(sim.setUsbParameters(h, 64, 64), UB_OK);
    // The two directions are independent: the largest size for one goes with the smallest for the
    // other.
    EXPECT_EQ(sim.setUsbParameters(h, 65536, 64), UB_OK);
}

TEST_F(DriverSimulator, ReopeningStartsTheDriverSettingsAfreshButKeepsTheChipState) {
    UbHandle h = openAt(1);
    ASSERT_EQ(sim.setTimeouts(h, 5000, 5000), UB_OK);
    ASSERT_EQ(sim.setLatencyTimer(h, 2), UB_OK);
    ASSERT_EQ(sim.setBitMode(h, 0, UB_BITMODE_ENGINE), UB_OK);
    ASSERT_EQ(sim.close(h), UB_OK);
    // The handle is not needed, as the settings are read by position.
    openAt(1);
    const ChannelSettings s = sim.channel(1)->settings();
    // The read timeout of 5000 is gone after reopening, while the latency and bit mode set before
    // the close remain.
    EXPECT_EQ(s.readTimeoutMs, 0u);
    EXPECT_EQ(s.latencyMs, 2);
    EXPECT_EQ(s.bitMode, UB_BITMODE_ENGINE);
}

}  // namespace
