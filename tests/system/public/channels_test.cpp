// Finding, describing and opening channels through the library's exported interface, with the
// simulated bridge loaded as the real driver would be. The device set is the file that
// USBBRIDGE_SIM_CONFIG names; the expected records are built from that same file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scratch_folder.h"  // this process's own device locks
#include "spibridge.h"

namespace {

// The devices of the configuration that are engine channels, in list order: the UART chip,
// quad interfaces 3 and 4 and the second full-speed interface are not.
const std::vector<size_t> kChannelPositions = {1, 2, 3, 4, 7, 9};

std::vector<DeviceInfoNode> ConfiguredRecords() {
    const char *path = std::getenv("USBBRIDGE_SIM_CONFIG");
    if (path == nullptr) {
        ADD_FAILURE() << "USBBRIDGE_SIM_CONFIG names no device set";
        return {};
    }
    std::ifstream in(path);
    nlohmann::json doc = nlohmann::json::parse(in);
    std::vector<DeviceInfoNode> records;
    for (const nlohmann::json &device : doc.at("devices")) {
        DeviceInfoNode node;
        std::memset(&node, 0, sizeof node);  // padding included: the record is compared whole
        node.flags = device.at("flags").get<uint32_t>();
        node.type = device.at("type").get<uint32_t>();
        node.id = device.at("id").get<uint32_t>();
        node.locationId = device.at("locationId").get<uint32_t>();
        const std::string serial = device.at("serialNumber").get<std::string>();
        const std::string description = device.at("description").get<std::string>();
        std::memcpy(node.serialNumber, serial.data(), serial.size());
        std::memcpy(node.description, description.data(), description.size());
        records.push_back(node);
    }
    return records;
}

// Each test binds a freshly loaded driver, so no device stays open from an earlier test.
class ChannelsThroughDriver : public ::testing::Test {
  protected:
    void SetUp() override { Init_libSpiBridge(); }
    void TearDown() override { Cleanup_libSpiBridge(); }
};

TEST_F(ChannelsThroughDriver, CountsTheEngineChannels) {
    uint32_t count = 0;
    ASSERT_EQ(SPI_GetNumChannels(&count), 0u);
    EXPECT_EQ(count, kChannelPositions.size());
}

TEST_F(ChannelsThroughDriver, DescribesEachChannelWithTheDriversRecordByteForByte) {
    const std::vector<DeviceInfoNode> records = ConfiguredRecords();
    ASSERT_EQ(records.size(), 10u);
    for (uint32_t index = 0; index < kChannelPositions.size(); ++index) {
        DeviceInfoNode info;
        std::memset(&info, 0xCC, sizeof info);
        ASSERT_EQ(SPI_GetChannelInfo(index, &info), 0u) << index;
        const DeviceInfoNode &expected = records[kChannelPositions[index]];
        EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0)
            << "channel " << index << ": " << info.serialNumber << " / " << info.description;
    }
    // The device count is ten: 6 passes the engine's first guard and finds no channel; the
    // largest index wraps to the engine's 0.
    for (uint32_t index : {6u, 10u, 0xFFFFFFFFu}) {
        DeviceInfoNode info;
        EXPECT_EQ(SPI_GetChannelInfo(index, &info), 1u) << index;
    }
}

TEST_F(ChannelsThroughDriver, OpensEachChannelOnce) {
    std::set<DeviceHandle> handles;
    for (uint32_t index = 0; index < kChannelPositions.size(); ++index) {
        DeviceHandle handle = nullptr;
        ASSERT_EQ(SPI_OpenChannel(index, &handle), 0u) << index;
        EXPECT_NE(handle, nullptr) << index;
        handles.insert(handle);
    }
    EXPECT_EQ(handles.size(), kChannelPositions.size());  // one device each

    // An open device cannot be opened a second time; the driver's refusal is what comes back.
    for (uint32_t index = 0; index < kChannelPositions.size(); ++index) {
        DeviceHandle handle = nullptr;
        const StatusCode status = SPI_OpenChannel(index, &handle);
        EXPECT_NE(status, 0u) << index;
        EXPECT_NE(status, 1u) << index;  // the channel exists
    }
}

// Every channel is found by its serial number and by its description (those of the set are
// unique), each at the index that describes it, the texts that fill their fields included;
// devices without a serial engine are never found, nor is an open channel lost.
TEST_F(ChannelsThroughDriver, FindsEachChannelBySerialNumberAndByDescription) {
    const std::vector<DeviceInfoNode> records = ConfiguredRecords();
    ASSERT_EQ(records.size(), 10u);
    DeviceHandle opened = nullptr;
    ASSERT_EQ(SPI_OpenChannel(2, &opened), 0u);
    for (uint32_t channel = 0; channel < kChannelPositions.size(); ++channel) {
        const DeviceInfoNode &record = records[kChannelPositions[channel]];
        const std::string serial(record.serialNumber);
        const std::string description(record.description);
        uint32_t index = 99;
        EXPECT_EQ(SPI_FindChannel(serial.c_str(), nullptr, &index), 0u) << serial;
        EXPECT_EQ(index, channel) << serial;
        index = 99;
        EXPECT_EQ(SPI_FindChannel(nullptr, description.c_str(), &index), 0u) << description;
        EXPECT_EQ(index, channel) << description;
        index = 99;
        EXPECT_EQ(SPI_FindChannel(serial.c_str(), description.c_str(), &index), 0u) << serial;
        EXPECT_EQ(index, channel) << serial;
    }
    for (size_t position : {0u, 5u, 6u, 8u}) {  // the UART chip, quad 3 and 4, full-speed B
        uint32_t index = 99;
        EXPECT_EQ(SPI_FindChannel(records[position].serialNumber, nullptr, &index),
                  CHANNEL_NOT_FOUND)
            << records[position].serialNumber;
        EXPECT_EQ(SPI_FindChannel(nullptr, records[position].description, &index),
                  CHANNEL_NOT_FOUND)
            << records[position].description;
        EXPECT_EQ(index, 99u);
    }
    EXPECT_EQ(SPI_CloseChannel(opened), 0u);
}

TEST_F(ChannelsThroughDriver, OpenOfAnIndexNamingNoChannelFails) {
    for (uint32_t index : {6u, 0xFFFFFFFFu}) {
        DeviceHandle handle = nullptr;
        EXPECT_EQ(SPI_OpenChannel(index, &handle), 1u) << index;
        EXPECT_EQ(handle, nullptr) << index;
    }
}

}  // namespace
