// The configuration file: the default set, a custom set, and every kind of file that must be
// refused rather than fall back to the default set.
#include <filesystem>
#include <fstream>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/config_json.h"
#include "scratch_folder.h"

namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Name is the stem of the file: "notJson" becomes notJson.json in the scratch folder. Two calls
// with one name would share one file, so each caller picks its own.
std::string writeTempFile(const std::string &name, const std::string &text) {
    const std::string path = scratchPath(name + ".json");
    // Binary mode writes the text byte for byte, which the size limit tests need: a translated
    // line end would change the length. The unnamed stream closes at the end of this statement, so
    // the file is complete on disk before the path goes back to the caller.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(ConfigFile, DefaultSetIsTheThreeDocumentedDevices) {
    const SimConfig c = defaultConfig();
    // ASSERT, not EXPECT: the loop below indexes three devices and must not run on a shorter list.
    ASSERT_EQ(c.devices.size(), 3u);
    struct Expected {
        uint32_t type, locationId, flags, id;
        const char *serial, *description;
    };
    // The order counts as well as the values, since device i is compared with row i. A change to
    // the built-in set has to be made here and in the shipped default.json, which
    // ExampleConfigurationsLoad compares with it.
    const Expected expected[] = {
        {5, 0x11, 0, 0xB005, "UB5U001", "Single UART Bridge"},
        {6, 0x21, 2, 0xB006, "UB6B01A", "Dual High-Speed Bridge A"},
        {6, 0x22, 2, 0xB006, "UB6B01B", "Dual High-Speed Bridge B"},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const DeviceConfig &d = c.devices[i];
        EXPECT_EQ(d.type, expected[i].type);
        EXPECT_EQ(d.locationId, expected[i].locationId);
        EXPECT_EQ(d.flags, expected[i].flags);
        EXPECT_EQ(d.id, expected[i].id);
        EXPECT_EQ(d.serialNumber, expected[i].serial);
        EXPECT_EQ(d.description, expected[i].description);
    }
    EXPECT_TRUE(c.faults.empty());
    EXPECT_EQ(c.timing, Timing::Real);
}

TEST(ConfigFile, CustomSetKeepsOrderHexValuesAndFaults) {
    // The macro must expand to a string literal, because the file name is joined to it by literal
    // concatenation. The numbers expected below are those in custom.json, so the two change
    // together.
    const SimConfig c = loadConfigFile(USBBRIDGE_SIM_TEST_DATA "/custom.json");
    EXPECT_EQ(c.timing, Timing::Instant);
    ASSERT_EQ(c.devices.size(), 2u);
    EXPECT_EQ(c.devices[0].type, 8u);
    EXPECT_EQ(c.devices[0].locationId, 0x31u);
    EXPECT_EQ(c.devices[0].id, 0xC008u);
    EXPECT_EQ(c.devices[0].flags, 2u);
    EXPECT_EQ(c.devices[0].description, "Test Single High-Speed");
    // Optional keys take their defaults.
    EXPECT_EQ(c.devices[1].serialNumber, "TS3X001");
    EXPECT_EQ(c.devices[1].description, "");
    EXPECT_EQ(c.devices[1].flags, 0u);
    EXPECT_EQ(c.devices[1].id, 0u);
    // Stops here on an empty list, as the lines below read faults[0].
    ASSERT_EQ(c.faults.size(), 1u);
    EXPECT_EQ(c.faults[0].call, EntryPoint::Write);
    EXPECT_EQ(c.faults[0].nth, 2u);
    EXPECT_EQ(c.faults[0].size, 3u);
    EXPECT_EQ(c.faults[0].status, 4u);
    EXPECT_FALSE(c.faults[0].repeat);
}

// An absent "devices" key and an empty array mean different things: the first gives the three
// default devices, the second a simulator with nothing attached. Treating both as "no devices
// given" would break one of the two lines.
TEST(ConfigFile, FileWithoutDevicesAttachesTheDefaultSetAndEmptyArrayNone) {
    EXPECT_EQ(parseConfig(nlohmann::json::parse(R"({"timing":"instant"})")).devices.size(), 3u);
    EXPECT_TRUE(parseConfig(nlohmann::json::parse(R"({"devices":[]})")).devices.empty());
}

TEST(ConfigFile, LongestTextsFit) {
    // The longest texts that are accepted. The refused cases serialTooLong and descriptionTooLong
    // hold 16 and 64 characters, one more each, so the two tests together pin both limits exactly.
    const std::string serial(15, 'S'), description(63, 'd');
    nlohmann::json device = {{"type", 6}, {"locationId", 1}};
    device["serialNumber"] = serial;
    device["description"] = description;
    nlohmann::json doc;
    // json::array says outright that the one object is to be wrapped in a list, which a bare pair
    // of braces around a single value leaves open to interpretation.
    doc["devices"] = nlohmann::json::array({device});
    const SimConfig c = parseConfig(doc);
    // at() throws on an empty list, so a parser that dropped the device fails the test instead of
    // reading past the end.
    EXPECT_EQ(c.devices.at(0).serialNumber, serial);
    EXPECT_EQ(c.devices.at(0).description, description);
}

// One refused configuration: what to put at the path and what the loader must say about it. The
// test body turns it into a file, folder or FIFO, or points at a device.
struct BadFile {
    // What the path names: a file holding `text`, nothing, or what is no regular file.
    enum class Is { File, Absent, Directory, Fifo, Device };
    // Serves as the scratch file's stem and as the suffix of the test's name, so it must be unique
    // in the table and hold only letters, digits and underscores, as GoogleTest demands.
    const char *name;
    // Written out only for Is::File; the other kinds leave it empty.
    std::string text;
    std::string expected;  // part of the message
    // The default lets the many cases that are plain files leave this value out.
    Is is = Is::File;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadFile. It prints the name alone; the text of a case can be over a megabyte.
void PrintTo(const BadFile &b, std::ostream *os) {
    *os << b.name;
}

class ConfigFileRefused : public ::testing::TestWithParam<BadFile> {};

// Puts the case's object at the path, loads it and checks the message. Only ConfigError is caught,
// so an exception of another type fails the test too.
TEST_P(ConfigFileRefused, WithOneMessageNamingFileAndFault) {
    const BadFile &bad = GetParam();
    std::string path = scratchPath(std::string(bad.name) + ".json");
    switch (bad.is) {
        case BadFile::Is::File:
            // Gives the same path as the one computed above, since both add ".json" to the name.
            path = writeTempFile(bad.name, bad.text);
            break;
        // Nothing is created, so the path names no file.
        case BadFile::Is::Absent:
            break;
        case BadFile::Is::Directory:
            std::filesystem::create_directory(path);
            break;
        case BadFile::Is::Fifo:
        case BadFile::Is::Device:
#if defined(_WIN32)
            // GTEST_SKIP returns from the test body, so the load below is not reached.
            GTEST_SKIP() << "no FIFO or /dev/zero";
#else
            // Neither kind may be read like a file: /dev/zero never ends, and opening a FIFO for
            // reading normally waits for a writer, which never comes here. A loader that did not
            // look at the file type first could hang the test.
            if (bad.is == BadFile::Is::Device) {
                // Replaces the scratch path, because the message must name the path that was
                // really loaded.
                path = "/dev/zero";
            } else {
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            }
#endif
            break;
    }
    try {
        loadConfigFile(path);
        // Reached only if the load did not throw. FAIL records the failure and returns; without it
        // an accepted file would pass unnoticed.
        FAIL() << "accepted";
    } catch (const ConfigError &e) {
        EXPECT_THAT(e.what(), HasSubstr(path));
        EXPECT_THAT(e.what(), HasSubstr(bad.expected));
    }
}

// A document nested `depth` levels deep: the top object, "faults" and arrays within it.
std::string nested(size_t depth) {
    // The object is one level, so depth - 1 arrays follow: nested(3) is {"faults":[[]]}. Depth
    // must be at least 1, or the unsigned subtraction wraps.
    return "{\"faults\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// The key path of the first element `depth` arrays down in "faults".
std::string elements(size_t depth) {
    // elements(2) gives faults[0][0]. The "faults" array is itself level 2, so elements(n) names
    // level n + 2, and elements(31) is the first element on level 33, just past the limit of 32.
    std::string path = "faults";
    for (size_t i = 0; i < depth; ++i) {
        path += "[0]";
    }
    return path;
}

// A file of exactly `bytes` bytes that would load: one setting and blanks.
std::string ofSize(size_t bytes) {
    // These are 20 characters, so bytes must be at least 20 or the count of blanks wraps. JSON
    // allows blanks after the top value, which leaves the size as the only possible reason to
    // refuse the file.
    const std::string setting = "{\"timing\":\"instant\"}";
    return setting + std::string(bytes - setting.size(), ' ');
}

// The counterpart of fileTooLarge and nestedTooDeep, which go one byte and one level further.
TEST(ConfigFile, LimitsAdmitTheirLastStep) {
    // 1 << 20 is 1048576 bytes, exactly the most allowed. Reading back Instant shows that the
    // setting was parsed, not just that nothing was thrown.
    EXPECT_EQ(loadConfigFile(writeTempFile("atSizeLimit", ofSize(1 << 20))).timing,
              Timing::Instant);
    // Thirty-two levels pass the depth check, yet a fault must be an object, so the load still
    // fails. The complaint about faults[0] proves that the depth was accepted and the contents
    // were looked at.
    EXPECT_THAT(
        [] { loadConfigFile(writeTempFile("atDepthLimit", nested(32))); },
        ThrowsMessage<ConfigError>(HasSubstr("faults[0]: expected an object, found array")));
}

// A valid device with room for more keys. The argument must be a string literal that starts with a
// comma, as it is pasted in after the serial number. Cases that vary the type or the serial number
// write the whole device out, because adding such a key here would give it twice.
#define DEV(extra) "{\"devices\":[{\"type\":6,\"locationId\":33,\"serialNumber\":\"A1\"" extra "}]}"

// Each expected text is only a part of the message, so it may stop early. Most cases break one
// rule in an otherwise valid document, which keeps the reported key path unambiguous. Several sit
// just past a limit: 4294967296 is 2^32, one more than 32 bits hold, and "0x10000000000000000" is
// 2^64. The hexadecimal cases with a blank, a sign or a second prefix cover forms that lenient
// number parsers such as strtoull accept. The last argument makes the case's name the test's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileRefused,
    ::testing::Values(
        BadFile{"missing", "", "cannot be read", BadFile::Is::Absent},
        BadFile{"directory", "", "cannot be read: a directory", BadFile::Is::Directory},
        BadFile{"fifo", "", "cannot be read: not a regular file", BadFile::Is::Fifo},
        BadFile{"device", "", "cannot be read: not a regular file", BadFile::Is::Device},
        BadFile{"fileTooLarge", ofSize((1 << 20) + 1),
                "larger than 1048576 bytes, the most a configuration file may hold"},
        BadFile{"nestedTooDeep", nested(33),
                elements(31) + ": nested deeper than 32 levels, the most a configuration may nest"},
        BadFile{"notJson", "{\"devices\": [", "not valid JSON"},
        BadFile{"topNotObject", "[]", "top level: expected an object"},
        BadFile{"unknownTopKey", "{\"device\": []}", "device: unknown key"},
        BadFile{"unknownDeviceKey", DEV(",\"serial\":\"x\""), "devices[0].serial: unknown key"},
        BadFile{"devicesNotArray", "{\"devices\": {}}", "devices: expected an array"},
        BadFile{"deviceNotObject", "{\"devices\": [6]}", "devices[0]: expected an object"},
        BadFile{"missingType", "{\"devices\":[{\"locationId\":1,\"serialNumber\":\"A\"}]}",
                "devices[0].type: missing"},
        BadFile{"typeString",
                "{\"devices\":[{\"type\":\"six\",\"locationId\":1,"
                "\"serialNumber\":\"A\"}]}",
                "devices[0].type: expected an integer or a hexadecimal"},
        BadFile{"typeFraction",
                "{\"devices\":[{\"type\":6.5,\"locationId\":1,"
                "\"serialNumber\":\"A\"}]}",
                "devices[0].type: expected an integer"},
        BadFile{"negative", DEV(",\"id\":-1"), "devices[0].id: must not be negative"},
        BadFile{"tooLarge", DEV(",\"id\":4294967296"), "devices[0].id: out of range"},
        BadFile{"badHex", DEV(",\"id\":\"0xZZ\""), "devices[0].id: expected an integer"},
        BadFile{"hexTrailingGarbage", DEV(",\"id\":\"0x12zz\""),
                "devices[0].id: expected an integer or a hexadecimal string \"0x...\", found "
                "\"0x12zz\""},
        BadFile{"hexBlank", DEV(",\"id\":\"0x 12\""), "devices[0].id: expected an integer"},
        BadFile{"hexSign", DEV(",\"id\":\"0x+12\""), "devices[0].id: expected an integer"},
        BadFile{"hexTwice", DEV(",\"id\":\"0x0x12\""), "devices[0].id: expected an integer"},
        BadFile{"hexPast64Bits", DEV(",\"id\":\"0x10000000000000000\""),
                "devices[0].id: expected an integer"},
        BadFile{"hexNegative",
                "{\"devices\":[{\"type\":6,\"locationId\":33,\"serialNumber\":\"A1\","
                "\"engineFaults\":{\"dropEvery\":\"0x-1\"}}]}",
                "devices[0].engineFaults.dropEvery: expected an integer"},
        BadFile{
            "serialTooLong",
            "{\"devices\":[{\"type\":6,\"locationId\":1,\"serialNumber\":\"0123456789ABCDEF\"}]}",
            "devices[0].serialNumber: longer than 15"},
        BadFile{"serialBlank",
                "{\"devices\":[{\"type\":6,\"locationId\":1,\"serialNumber\":\"A B\"}]}",
                "devices[0].serialNumber: only printable"},
        BadFile{"serialDash",
                "{\"devices\":[{\"type\":6,\"locationId\":1,\"serialNumber\":\"-\"}]}",
                "devices[0].serialNumber: must be a non-empty text other than \"-\""},
        BadFile{"descriptionDel", DEV(",\"description\":\"a\\u007Fb\""),
                "devices[0].description: only printable ASCII characters are allowed"},
        BadFile{"serialEmpty",
                "{\"devices\":[{\"type\":6,\"locationId\":1,\"serialNumber\":\"\"}]}",
                "devices[0].serialNumber: must be a non-empty"},
        BadFile{"serialTwice",
                "{\"devices\":[{\"type\":6,\"locationId\":1,\"serialNumber\":\"A\"},"
                "{\"type\":6,\"locationId\":2,\"serialNumber\":\"A\"}]}",
                "devices[1].serialNumber: \"A\" is already used"},
        BadFile{"descriptionTooLong",
                DEV(",\"description\":\"0123456789012345678901234567890123456789012345678901234567"
                    "890123\""),
                "devices[0].description: longer than 63"},
        BadFile{"flagsOpened", DEV(",\"flags\":3"), "devices[0].flags: bit 0"},
        BadFile{"timingUnknown", "{\"timing\":\"fast\"}", "timing: expected \"real\" or"},
        BadFile{"faultUnknownCall", "{\"faults\":[{\"call\":\"UB_Wrte\",\"nth\":1,\"status\":4}]}",
                "faults[0].call: \"UB_Wrte\" is not an entry point"},
        BadFile{"faultNthZero", "{\"faults\":[{\"call\":\"UB_Write\",\"nth\":0,\"status\":4}]}",
                "faults[0].nth: calls count from 1"},
        BadFile{"faultStatusZero", "{\"faults\":[{\"call\":\"UB_Write\",\"nth\":1,\"status\":0}]}",
                "faults[0].status: a failing call cannot return 0"},
        BadFile{"faultSizeOnOpen",
                "{\"faults\":[{\"call\":\"UB_Open\",\"nth\":1,\"size\":3,\"status\":4}]}",
                "faults[0].size: only UB_Read and UB_Write"},
        BadFile{"faultRepeatNotBool",
                "{\"faults\":[{\"call\":\"UB_Read\",\"nth\":1,\"status\":4,\"repeat\":1}]}",
                "faults[0].repeat: expected true or false"},
        BadFile{"faultUnknownKey",
                "{\"faults\":[{\"call\":\"UB_Read\",\"nth\":1,\"status\":4,\"times\":2}]}",
                "faults[0].times: unknown key"}),
    [](const ::testing::TestParamInfo<BadFile> &p) { return std::string(p.param.name); });

#undef DEV

}  // namespace

namespace {

// The example configurations shipped beside the simulator stay loadable.
TEST(ConfigFile, ExampleConfigurationsLoad) {
    const std::string dir = USBBRIDGE_SIM_CONFIGS "/";
    // Counts the files tried, so that a folder without any .json file fails below instead of
    // passing with nothing checked.
    size_t loaded = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".json") {
            SCOPED_TRACE(entry.path().string());
            // EXPECT lets the loop go on after a bad file, and the trace above says which one it
            // was.
            EXPECT_NO_THROW(loadConfigFile(entry.path().string()));
            ++loaded;
        }
    }
    EXPECT_GT(loaded, 0u);
    // default.json must describe the same devices, in the same order, as defaultConfig().
    const SimConfig shipped = loadConfigFile(dir + "default.json");
    const SimConfig builtIn = defaultConfig();
    // The loop indexes both lists by the built-in size, so the sizes have to agree first.
    ASSERT_EQ(shipped.devices.size(), builtIn.devices.size());
    for (size_t i = 0; i < builtIn.devices.size(); ++i) {
        EXPECT_EQ(shipped.devices[i].serialNumber, builtIn.devices[i].serialNumber);
        EXPECT_EQ(shipped.devices[i].description, builtIn.devices[i].description);
        EXPECT_EQ(shipped.devices[i].id, builtIn.devices[i].id);
        EXPECT_EQ(shipped.devices[i].flags, builtIn.devices[i].flags);
        EXPECT_EQ(shipped.devices[i].locationId, builtIn.devices[i].locationId);
    }
}

}  // namespace
