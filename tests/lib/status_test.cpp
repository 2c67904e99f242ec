// Status texts and the run-time version: every status the driver or the library can return has
// its own text, anything else one fallback; the version that runs is the one the headers name.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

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

TEST(InfraGetVersion, IsTheVersionTheHeadersName) {
    const char *text = nullptr;
    EXPECT_EQ(Infra_GetVersion(&text), static_cast<uint32_t>(SPIBRIDGE_VERSION));
    EXPECT_STREQ(text, SPIBRIDGE_VERSION_STRING);
    EXPECT_EQ(Infra_GetVersion(nullptr),
              static_cast<uint32_t>(SPIBRIDGE_MAKE_VERSION(
                  SPIBRIDGE_VERSION_MAJOR, SPIBRIDGE_VERSION_MINOR, SPIBRIDGE_VERSION_PATCH)));
}

}  // namespace
