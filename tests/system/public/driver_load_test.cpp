// Loading the driver again, by either call, trades the module held for the one just loaded, so a
// single Cleanup_libSpiBridge lets the loader unmap the driver however often it was loaded.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "spibridge.h"

namespace {

// Whether the driver library is mapped into the process, asked without loading it.
bool DriverMapped() {
#ifdef _WIN32
    return GetModuleHandleA("usbbridge.dll") != nullptr;
#else
    void *module = dlopen("libusbbridge.so", RTLD_NOW | RTLD_NOLOAD);
    if (module != nullptr) {
        dlclose(module);
    }
    return module != nullptr;
#endif
}

void Init() {
    Init_libSpiBridge();
}

void Load() {
    char message[256];
    ASSERT_EQ(Infra_LoadDriver(message, sizeof message), 0u) << message;
}

TEST(DriverLoad, OneCleanupUnmapsTheDriverHoweverItWasLoaded) {
    struct Case {
        const char *what;
        std::vector<std::function<void()>> loads;
    };
    const Case cases[] = {
        {"Init_libSpiBridge", {Init}},
        {"Infra_LoadDriver", {Load}},
        {"Init_libSpiBridge twice", {Init, Init}},
        {"Infra_LoadDriver twice", {Load, Load}},
        {"Init_libSpiBridge, then Infra_LoadDriver", {Init, Load}},
        {"Infra_LoadDriver, then Init_libSpiBridge", {Load, Init}},
    };
    ASSERT_FALSE(DriverMapped());
    for (const Case &c : cases) {
        for (const auto &load : c.loads) {
            load();
        }
        // The driver loaded last is the one in use.
        uint32_t count = 0;
        EXPECT_EQ(SPI_GetNumChannels(&count), 0u) << c.what;
        EXPECT_GT(count, 0u) << c.what;
        EXPECT_TRUE(DriverMapped()) << c.what;
        Cleanup_libSpiBridge();
        EXPECT_FALSE(DriverMapped()) << c.what;
    }
}

}  // namespace
