// Configuration of what sits behind an engine channel: input levels, engine faults and SPI
// devices, in the default set, the shipped file and the checks of every key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bus/spi_wire.h"
#include "devices/echo.h"
#include "devices/gyro.h"
#include "devices/pattern.h"
#include "devices/wire.h"
#include "driver/config_json.h"

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Wraps one device in a whole configuration. Keys in `extra` are added to the device, and one that
// repeats a key set here replaces its value. The defaults describe an interface with a serial
// engine, which the keys tested below require.
json withDevice(const json &extra, int type = 6, int locationId = 0x21) {
    json device = {{"type", type}, {"locationId", locationId}, {"serialNumber", "TS6A001"}};
    device.update(extra);
    // json::array is spelled out because a braced list whose items are all pairs starting with a
    // string would turn into an object instead.
    return {{"devices", json::array({device})}};
}

TEST(ConfigEngine, EveryKeyIsRead) {
    // Values are chosen to differ from what an omitted key gives wherever that is checked below,
    // so a key that is skipped shows. Numbers appear both as JSON numbers and as hex text, and
    // both forms must be read. The configuration is kept in a variable because `d` below refers
    // into it.
    const SimConfig c = parseConfig(withDevice({
        {"inputs", {{"low", "0x50"}, {"high", 90}}},
        {"engineFaults",
         {{"silent", true}, {"answerAfterBytes", 7}, {"dropEvery", 3}, {"dropFirst", 2}}},
        {"spi", json::array({
                    {{"device", "gyro"},
                     {"cs", 4},
                     {"mode", 3},
                     {"activeLow", false},
                     {"identity", "0xD4"},
                     {"rate", {1.5, -2, 0}},
                     {"seed", 9},
                     {"startupUs", 2500}},
                    {{"device", "echo"}, {"cs", 1}, {"firstAnswer", "0xA5"}},
                    {{"device", "pattern"},
                     {"cs", 2},
                     {"mode", 2},
                     {"bytes", {1, "0xFF"}},
                     {"fill", 0},
                     {"repeat", true}},
                })},
    }));
    const DeviceConfig &d = c.devices.at(0);
    EXPECT_EQ(d.inputs.low, 0x50);
    EXPECT_EQ(d.inputs.high, 90);
    EXPECT_TRUE(d.engineFaults.silent);
    EXPECT_EQ(d.engineFaults.answerAfterBytes, 7u);
    EXPECT_EQ(d.engineFaults.dropEvery, 3u);
    EXPECT_EQ(d.engineFaults.dropFirst, 2u);
    // Stops the test on a wrong count, because the lines after it index the three devices. They
    // are expected in the order of the array.
    ASSERT_EQ(d.spi.size(), 3u);
    // A kind is compared by address, so the parser has to store a pointer to this very object and
    // not to a copy.
    EXPECT_EQ(d.spi[0].kind, &kGyroKind);
    const GyroOptions *gyro = d.spi[0].as<GyroOptions>();
    // Has to be an ASSERT, since the lines after it read through the pointer.
    ASSERT_NE(gyro, nullptr);
    EXPECT_EQ(gyro->spi.csLine, 4);
    EXPECT_EQ(gyro->spi.mode, 3);
    EXPECT_FALSE(gyro->spi.activeLow);
    // The rate is optional and must be known to hold a value before it is dereferenced below.
    ASSERT_TRUE(gyro->rate.has_value());
    EXPECT_THAT(*gyro->rate, ElementsAre(1.5, -2.0, 0.0));
    EXPECT_EQ(gyro->seed, 9u);
    EXPECT_EQ(gyro->identity, 0xD4);
    EXPECT_EQ(gyro->startupUs, 2500u);
    EXPECT_EQ(d.spi[1].kind, &kEchoKind);
    const EchoOptions *echo = d.spi[1].as<EchoOptions>();
    ASSERT_NE(echo, nullptr);
    // The echo entry gives neither mode nor polarity, so these two lines check the defaults: mode
    // 0 and an active-low select.
    EXPECT_EQ(echo->spi.mode, 0);
    EXPECT_TRUE(echo->spi.activeLow);
    EXPECT_EQ(echo->firstAnswer, 0xA5);
    EXPECT_EQ(d.spi[2].kind, &kPatternKind);
    const PatternOptions *pattern = d.spi[2].as<PatternOptions>();
    ASSERT_NE(pattern, nullptr);
    // A single array may mix numbers and hex text.
    EXPECT_THAT(pattern->bytes, ElementsAre(1, 0xFF));
    // 0 differs from the 0xFF that pattern options without a fill answer with, so this proves the
    // key was read.
    EXPECT_EQ(pattern->fill, 0);
    EXPECT_TRUE(pattern->repeat);
}

// A wire needs no key but its kind; its fault, when given, is one of four.
TEST(ConfigEngine, WireTakesOneFault) {
    using Fault = SpiWireOptions::Fault;
    struct Case {
        json fault;  // null: no "fault" key
        Fault expected;
        uint64_t flipEvery;
    };
    // An inversion given as false counts as no fault at all. 4294967295 is the largest interval a
    // 32-bit count holds and must still be taken; the next number up is among the refused values
    // below. For faults other than flipEvery the interval stays 0.
    const Case cases[] = {
        {nullptr, Fault::None, 0},
        {{{"stuck", 0}}, Fault::StuckLow, 0},
        {{{"stuck", "0x1"}}, Fault::StuckHigh, 0},
        {{{"inverted", true}}, Fault::Inverted, 0},
        {{{"inverted", false}}, Fault::None, 0},
        {{{"flipEvery", 1}}, Fault::FlipEvery, 1},
        {{{"flipEvery", 4294967295u}}, Fault::FlipEvery, 4294967295u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault.dump());
        json wire = {{"device", "wire"}};
        // Assigning a null would still create the key, and the case is meant to test a wire
        // without it.
        if (!c.fault.is_null()) {
            wire["fault"] = c.fault;
        }
        const SimConfig config = parseConfig(withDevice({{"spi", json::array({wire})}}));
        const SpiDeviceConfig &d = config.devices.at(0).spi.at(0);
        EXPECT_EQ(d.kind, &kWireKind);
        const SpiWireOptions *wireOptions = d.as<SpiWireOptions>();
        ASSERT_NE(wireOptions, nullptr);
        EXPECT_EQ(wireOptions->fault, c.expected);
        EXPECT_EQ(wireOptions->flipEvery, c.flipEvery);
    }
}

TEST(ConfigEngine, OmittedKeysLeaveAQuietChannel) {
    // `d` is a copy on purpose: the parsed configuration is a temporary that is gone after this
    // statement, so a reference obtained from at() would dangle.
    const DeviceConfig d = parseConfig(withDevice(json::object())).devices.at(0);
    // Without the key all eight input bits read high, in both bytes.
    EXPECT_EQ(d.inputs.low, 0xFF);
    EXPECT_EQ(d.inputs.high, 0xFF);
    EXPECT_FALSE(d.engineFaults.silent);
    EXPECT_EQ(d.engineFaults.dropEvery, 0u);
    EXPECT_TRUE(d.spi.empty());
}

TEST(ConfigEngine, InvalidValuesNameTheirKey) {
    // The type picks the interface, so that a key valid on one can be tried on another. The
    // message needs to be only a part of the real one, which is why some cases leave out the start
    // of the path.
    struct Case {
        json extra;
        int type;
        const char *message;
    };
    // Indexes in the paths count from 0, and an error inside an array names the element, as in
    // rate[1]. Limits are tried just past the edge: chip select 4 is read in the first test and 5
    // is refused here. Where "spi" is given as bare pairs it becomes an object, which is what that
    // case needs; the others use json::array to get a list.
    const Case cases[] = {
        {{{"inputs", {{"low", 256}}}}, 6, "devices[0].inputs.low: out of range"},
        {{{"inputs", {{"middle", 1}}}}, 6, "devices[0].inputs.middle: unknown key"},
        {{{"inputs", "0xFF"}}, 6, "devices[0].inputs: expected an object"},
        {{{"engineFaults", {{"silent", 1}}}}, 6, "devices[0].engineFaults.silent: expected true"},
        {{{"engineFaults", {{"dropEvery", -1}}}},
         6,
         "engineFaults.dropEvery: must not be negative"},
        {{{"spi", {{"device", "gyro"}, {"cs", 0}}}}, 6, "devices[0].spi: expected an array"},
        {{{"spi", json::array({{{"device", "scope"}, {"cs", 0}}})}},
         6,
         "devices[0].spi[0].device: expected \"gyro\", \"echo\", \"pattern\", \"flash\" or "
         "\"wire\""},
        {{{"spi", json::array({{{"device", "echo"}}})}}, 6, "devices[0].spi[0].cs: missing"},
        {{{"spi", json::array({{{"device", "echo"}, {"cs", 5}}})}}, 6, "spi[0].cs: out of range"},
        {{{"spi", json::array({{{"device", "echo"}, {"cs", 0}, {"mode", 4}}})}},
         6,
         "spi[0].mode: out of range"},
        {{{"spi", json::array({{{"device", "gyro"}, {"cs", 0}, {"mode", 1}}})}},
         6,
         "spi[0].mode: a gyro works in mode 0 or 3"},
        {{{"spi", json::array({{{"device", "gyro"}, {"cs", 0}, {"rate", {1, 2}}}})}},
         6,
         "spi[0].rate: expected an array of three numbers"},
        {{{"spi", json::array({{{"device", "gyro"}, {"cs", 0}, {"rate", {1, "2", 3}}}})}},
         6,
         "spi[0].rate[1]: expected a finite number"},
        {{{"spi", json::array({{{"device", "gyro"}, {"cs", 0}, {"identity", "0xD5"}}})}},
         6,
         "spi[0].identity: expected 0xD3 (100 to 800 Hz), 0xD4 (95 to 760 Hz) or 0xD7 (100 to "
         "800 Hz)"},
        {{{"spi", json::array({{{"device", "gyro"}, {"cs", 0}, {"startupUs", 1000001}}})}},
         6,
         "spi[0].startupUs: out of range"},
        {{{"spi", json::array({{{"device", "echo"}, {"cs", 0}, {"rate", {1, 2, 3}}}})}},
         6,
         "spi[0].rate: not a key of device \"echo\""},
        {{{"spi", json::array({{{"device", "pattern"}, {"cs", 0}, {"bytes", {1, 300}}}})}},
         6,
         "spi[0].bytes[1]: out of range"},
        {{{"spi", json::array({{{"device", "echo"}, {"cs", 0}, {"activeLow", "yes"}}})}},
         6,
         "spi[0].activeLow: expected true or false"},
        // A wire has no chip select, hence no line, mode or polarity; one fault at a time.
        {{{"spi", json::array({{{"device", "wire"}, {"cs", 0}}})}},
         6,
         "devices[0].spi[0].cs: not a key of device \"wire\""},
        {{{"spi", json::array({{{"device", "wire"}, {"mode", 1}}})}},
         6,
         "spi[0].mode: not a key of device \"wire\""},
        {{{"spi", json::array({{{"device", "echo"}, {"cs", 0}, {"fault", {{"stuck", 0}}}}})}},
         6,
         "spi[0].fault: not a key of device \"echo\""},
        {{{"spi",
           json::array({{{"device", "wire"}, {"fault", {{"stuck", 0}, {"inverted", true}}}}})}},
         6,
         "spi[0].fault: expected one key: \"stuck\", \"inverted\" or \"flipEvery\""},
        {{{"spi", json::array({{{"device", "wire"}, {"fault", json::object()}}})}},
         6,
         "spi[0].fault: expected one key"},
        {{{"spi", json::array({{{"device", "wire"}, {"fault", "stuck"}}})}},
         6,
         "spi[0].fault: expected an object, found string"},
        {{{"spi", json::array({{{"device", "wire"}, {"fault", {{"flip", 3}}}}})}},
         6,
         "spi[0].fault.flip: unknown key"},
        {{{"spi", json::array({{{"device", "wire"}, {"fault", {{"stuck", 2}}}}})}},
         6,
         "spi[0].fault.stuck: out of range (at most 1)"},
        {{{"spi", json::array({{{"device", "wire"}, {"fault", {{"inverted", 1}}}}})}},
         6,
         "spi[0].fault.inverted: expected true or false"},
        {{{"spi", json::array({{{"device", "wire"}, {"fault", {{"flipEvery", 0}}}}})}},
         6,
         "spi[0].fault.flipEvery: bytes count from 1"},
        {{{"spi", json::array({{{"device", "wire"}, {"fault", {{"flipEvery", 4294967296}}}}})}},
         6,
         "spi[0].fault.flipEvery: out of range (at most 4294967295)"},
        // Only an interface with a serial engine has pins, a bus and engine faults.
        {{{"spi", json::array()}}, 5, "devices[0].spi: this interface has no serial engine"},
        {{{"inputs", json::object()}}, 7, "devices[0].inputs: this interface has no serial engine"},
    };
    for (const Case &c : cases) {
        // The dumped JSON identifies the case in a failure, as the cases have no names.
        SCOPED_TRACE(c.extra.dump());
        // Quad interface 3 (type 7) has no engine; the others are interface 1.
        const json doc = withDevice(c.extra, c.type, c.type == 7 ? 0x73 : 0x21);
        try {
            // The result is dropped because only the refusal matters. A ConfigError is expected;
            // an exception of another type is not caught here and fails the whole test.
            parseConfig(doc);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError &e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST(ConfigEngine, DefaultAndShippedSetsPutAGyroOnTheFirstEngineChannel) {
    // The two strings are joined when compiling, so the macro has to expand to a string literal.
    const std::string shipped = USBBRIDGE_SIM_CONFIGS "/default.json";
    // The built-in set and the shipped file go through the same checks, so a change to the devices
    // checked here has to be made in both.
    for (const SimConfig &c : {defaultConfig(), loadConfigFile(shipped)}) {
        // The count is asserted first because devices 0 to 2 are indexed right after it.
        ASSERT_EQ(c.devices.size(), 3u);
        EXPECT_TRUE(c.devices[0].spi.empty());
        EXPECT_TRUE(c.devices[2].spi.empty());
        // The gyro sits on the middle device; its two neighbours must have no SPI devices.
        ASSERT_EQ(c.devices[1].spi.size(), 1u);
        EXPECT_EQ(c.devices[1].spi[0].kind, &kGyroKind);
        const GyroOptions *gyro = c.devices[1].spi[0].as<GyroOptions>();
        ASSERT_NE(gyro, nullptr);
        EXPECT_EQ(gyro->spi.csLine, 0);
        EXPECT_EQ(gyro->spi.mode, 0);
        EXPECT_TRUE(gyro->spi.activeLow);
        // A missing rate is kept apart from a rate of three zeros, which would hold a value.
        EXPECT_FALSE(gyro->rate.has_value());
        EXPECT_EQ(gyro->identity, 0xD3);
    }
}

// Loading also runs the checks of the keys, so this fails when the example no longer fits them.
// The numbers below mirror the file and have to change with it.
TEST(ConfigEngine, ShippedBusExampleLoads) {
    const SimConfig c = loadConfigFile(USBBRIDGE_SIM_CONFIGS "/bus-devices.json");
    // Both devices are indexed below, so a wrong count must end the test here.
    ASSERT_EQ(c.devices.size(), 2u);
    EXPECT_EQ(c.devices[0].spi.size(), 3u);
    EXPECT_EQ(c.devices[1].engineFaults.dropEvery, 1000u);
}

}  // namespace
