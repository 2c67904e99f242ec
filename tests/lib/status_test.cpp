// Status texts and the run-time version: every status the driver or the library can return has
// its own text, anything else one fallback; the version that runs is the one the headers name.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "infra.h"
#include "spibridge.h"

namespace {

TEST(InfraStatusName, EveryKnownStatusHasItsOwnTextAndOthersTheFallback) {
    std::set<std::string> texts;
    std::set<StatusCode> known;
    for (StatusCode s = UB_OK; s <= UB_DEVICE_LIST_NOT_READY; ++s) {
        known.insert(s);
    }
    known.insert({LOAD_DRIVER_ABSENT, LOAD_DRIVER_UNLOADABLE, LOAD_ENTRY_POINT_MISSING,
                  CHANNEL_OUT_OF_STEP, CHANNEL_NOT_INITIALISED, CHANNEL_NOT_FOUND,
                  CHANNEL_AMBIGUOUS});
    for (StatusCode s : known) {
        const char *name = Infra_StatusName(s);
        ASSERT_NE(name, nullptr) << s;
        EXPECT_NE(std::string(name), "unknown status") << s;
        EXPECT_TRUE(texts.insert(name).second) << s << " shares its text: " << name;
    }
    EXPECT_STREQ(Infra_StatusName(0), "ok");
    // The library's own meanings of shared numbers show beside the driver's.
    EXPECT_NE(std::string(Infra_StatusName(18)).find("not registered"), std::string::npos);
    EXPECT_NE(std::string(Infra_StatusName(1)).find("no channel"), std::string::npos);
    EXPECT_STREQ(Infra_StatusName(CHANNEL_OUT_OF_STEP), "channel out of step");
    EXPECT_STREQ(Infra_StatusName(CHANNEL_NOT_INITIALISED), "channel not initialised");
    EXPECT_STREQ(Infra_StatusName(CHANNEL_NOT_FOUND), "no channel matches");
    EXPECT_STREQ(Infra_StatusName(CHANNEL_AMBIGUOUS), "several channels match");
    for (StatusCode s : {20u, 255u, 263u, 0xFFFFFFFFu}) {
        EXPECT_STREQ(Infra_StatusName(s), "unknown status") << s;
    }
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in.good()) << path;
    return text.str();
}

// The README's table of statuses against the library: each row's text is Infra_StatusName's,
// its name is the define of that number in spibridge.h, and every status the library makes or
// spibridge.h defines has its row.
TEST(StatusTable, IsTheLibrarys) {
    const std::string header = ReadFile(SPIBRIDGE_SOURCE_DIR "/libspibridge/include/spibridge.h");
    std::map<std::string, StatusCode> defines;
    const std::regex define("#define ((?:CHANNEL|LOAD)_[A-Z_]+) ([0-9]+)u");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), define);
         it != std::sregex_iterator(); ++it) {
        defines[(*it)[1]] = static_cast<StatusCode>(std::stoul((*it)[2]));
    }
    EXPECT_FALSE(defines.empty());

    const std::string readme = ReadFile(SPIBRIDGE_SOURCE_DIR "/README.md");
    std::set<StatusCode> rows;
    const std::regex row("\\n\\| ([0-9]+) \\| (`([A-Z_]+)`)? ?\\| ([^|]+) \\|");
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), row);
         it != std::sregex_iterator(); ++it) {
        const StatusCode status = static_cast<StatusCode>(std::stoul((*it)[1]));
        EXPECT_TRUE(rows.insert(status).second) << status << " has two rows";
        EXPECT_EQ((*it)[4].str(), Infra_StatusName(status)) << status;
        if ((*it)[3].matched) {
            EXPECT_EQ(defines[(*it)[3]], status) << (*it)[3];
        }
    }
    std::set<StatusCode> expected = {
        STATUS_NO_SUCH_CHANNEL,  STATUS_NO_DRIVER,    STATUS_NO_MEMORY,
        STATUS_BAD_ARGUMENT,     STATUS_NO_HIGH_PINS, STATUS_UNKNOWN_HANDLE,
        STATUS_NOT_SYNCHRONISED, STATUS_OUT_OF_STEP,  STATUS_NOT_INITIALISED};
    for (const auto &named : defines) {
        expected.insert(named.second);
    }
    EXPECT_EQ(rows, expected);
}

TEST(InfraGetVersion, IsTheVersionTheHeadersName) {
    const char *text = nullptr;
    EXPECT_EQ(Infra_GetVersion(&text), static_cast<uint32_t>(SPIBRIDGE_VERSION));
    EXPECT_STREQ(text, SPIBRIDGE_VERSION_STRING);
    EXPECT_EQ(Infra_GetVersion(nullptr),
              static_cast<uint32_t>(SPIBRIDGE_MAKE_VERSION(
                  SPIBRIDGE_VERSION_MAJOR, SPIBRIDGE_VERSION_MINOR, SPIBRIDGE_VERSION_PATCH)));
}

}  // namespace
