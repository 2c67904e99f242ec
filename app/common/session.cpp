#include "session.h"

#include <cstdio>
#include <cstdlib>

int Failed(const std::string &what, StatusCode status) {
    std::fprintf(stderr, "%s: %s: status %u (%s)\n", kProgramName, what.c_str(), status,
                 Infra_StatusName(status));
    return 1;
}

Driver::~Driver() {
    if (loaded_) {
        Cleanup_libSpiBridge();
    }
}

int Driver::Load(bool verbose) {
    if (verbose) {
        // For the library's driver-call log, which it reads when the driver is loaded.
#ifdef _WIN32
        _putenv_s("SPIBRIDGE_LOG", "1");
#else
        setenv("SPIBRIDGE_LOG", "1", 1);
#endif
    }
    char message[512] = "";
    if (const StatusCode status = Infra_LoadDriver(message, sizeof message); status != 0) {
        for (char *p = message; *p != '\0'; ++p) {
            if (*p == '\n' || *p == '\r') {
                *p = ' ';
            }
        }
        std::fprintf(stderr, "%s: cannot load the bridge driver (%s): %s\n", kProgramName,
                     Infra_StatusName(status), message);
        return 1;
    }
    loaded_ = true;
    return 0;
}

Channel::~Channel() {
    if (handle_ != nullptr) {
        SPI_CloseChannel(handle_);
    }
}

int Channel::Open(const ChannelSettings &settings, uint32_t defaultClockHz) {
    if (const int status = Choose(settings.selector); status != 0) {
        return status;
    }
    if (const StatusCode status = SPI_OpenChannel(index_, &handle_); status != 0) {
        handle_ = nullptr;
        // The driver's refusal does not say that another program has the device.
        DeviceInfoNode info{};
        const bool inUse =
            SPI_GetChannelInfo(index_, &info) == 0 && (info.flags & UB_FLAG_OPENED) != 0;
        return Failed("cannot open channel " + std::to_string(index_) + (inUse ? " (in use)" : ""),
                      status);
    }
    SpiChannelConfig config{};
    config.clockHz = settings.clockHz.value_or(defaultClockHz);
    config.latencyMs = 2;
    // Never faster than asked: a device's datasheet gives the fastest clock it takes.
    config.options = settings.mode | settings.cs << 2 | (settings.csHigh ? 0u : CFG_CS_ACTIVE_LOW) |
                     CFG_CLOCK_AT_MOST;
    // Chip select released from the start and after the close, when it stays an output so that
    // a floating line selects nothing; every other line is an input after the close.
    const uint32_t csLine = 0x08u << settings.cs;
    const uint32_t released = settings.csHigh ? 0u : csLine;
    config.pinWord = released << 8 | csLine << 16 | released << 24;
    if (const StatusCode status = SPI_InitChannel(handle_, &config); status != 0) {
        return Failed("cannot initialise channel " + std::to_string(index_) + " at " +
                          std::to_string(config.clockHz) + " Hz",
                      status);
    }
    return 0;
}

int Channel::Close() {
    const StatusCode status = SPI_CloseChannel(handle_);
    if (status != 0) {
        return Failed("cannot close channel " + std::to_string(index_), status);
    }
    handle_ = nullptr;
    return 0;
}

int Channel::Choose(const Selector &selector) {
    if (!selector.serial && !selector.description) {
        index_ = selector.index.value_or(0);
        return 0;
    }
    const StatusCode status =
        SPI_FindChannel(selector.serial ? selector.serial->c_str() : nullptr,
                        selector.description ? selector.description->c_str() : nullptr, &index_);
    if (status == 0) {
        return 0;
    }
    std::string what = "cannot find the channel with ";
    if (selector.serial) {
        what += "serial number '" + *selector.serial + "'";
    }
    if (selector.serial && selector.description) {
        what += " and ";
    }
    if (selector.description) {
        what += "description '" + *selector.description + "'";
    }
    return Failed(what, status);
}
