// The library's engine layer against the simulated bridge, loaded by Init_libSpiBridge from the
// library path. Each test loads the driver afresh with the configuration and trace it names, so
// it starts from a powered-up chip.
#ifndef SPIBRIDGE_TESTS_SYSTEM_ENGINE_SYSTEM_FIXTURE_H
#define SPIBRIDGE_TESTS_SYSTEM_ENGINE_SYSTEM_FIXTURE_H

#ifdef _WIN32
#include <stdlib.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery.h"
#include "scratch_folder.h"
#include "spibridge.h"

inline void setEnvironment(const char *name, const std::string &value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

class EngineThroughDriver : public ::testing::Test {
  protected:
    EngineThroughDriver() : trace_(scratchPath("system_trace.txt")) {}

    ~EngineThroughDriver() override { Cleanup_libSpiBridge(); }

    // Loads the driver with data/<config>; returns the opened engine channel `index` (from 1).
    DeviceHandle load(const char *config, uint32_t index = 1) {
        loadDriver(config);
        DeviceHandle handle = nullptr;
        EXPECT_EQ(Discovery_OpenChannel(index, &handle), 0u);
        return handle;
    }

    // Loads the driver with data/<config>; returns channel `index` (from 0) opened through the
    // library and initialised at clockHz: mode 0, chip select 0 active low and released.
    DeviceHandle openInitialised(const char *config, uint32_t clockHz = 1000000,
                                 uint32_t index = 0) {
        loadDriver(config);
        DeviceHandle handle = nullptr;
        EXPECT_EQ(SPI_OpenChannel(index, &handle), 0u);
        config_.clockHz = clockHz;
        config_.latencyMs = 16;
        config_.options = CFG_CS_ACTIVE_LOW;
        config_.pinWord = 0x0800;
        EXPECT_EQ(SPI_InitChannel(handle, &config_), 0u);
        return handle;
    }

    // The configuration openInitialised gave the channel, as SPI_InitChannel left it.
    SpiChannelConfig &channelConfig() { return config_; }

    std::vector<std::string> traceLines() const {
        std::ifstream in(trace_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The rate of the last clock command the chip took, as its trace names it; 0 if none.
    uint64_t lastClockHz() const {
        uint64_t hz = 0;
        for (const std::string &line : traceLines()) {
            const size_t at = line.rfind("clock divisor ");
            if (at != std::string::npos) {
                const size_t open = line.find('(', at);
                hz = std::stoull(line.substr(open + 1));
            }
        }
        return hz;
    }

  private:
    void loadDriver(const char *config) {
        Cleanup_libSpiBridge();
        std::remove(trace_.c_str());
        setEnvironment("USBBRIDGE_SIM_CONFIG",
                       std::string(SPIBRIDGE_SYSTEM_TEST_DATA "/") + config);
        setEnvironment("USBBRIDGE_SIM_TRACE", trace_);
        Init_libSpiBridge();
    }

    std::string trace_;
    SpiChannelConfig config_{};
};

#endif  // SPIBRIDGE_TESTS_SYSTEM_ENGINE_SYSTEM_FIXTURE_H
