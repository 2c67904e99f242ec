/*
 * Loads the bridge driver, picks one channel, opens and configures it, and turns what goes wrong
 * into a line on standard error plus an exit status. Channel::Open is the centre: it resolves the
 * selector to an index through ChooseChannel, checks the clock, then opens and initialises the
 * handle that the later calls use. Functions return 0 on success, 1 from Failed when the library
 * refuses, and 2 from UsageError for a clock the chip cannot go down to. Driver and Channel
 * release what they hold in their destructors, so a caller can return early on any status.
 */
#include "session.h"

#include <cstdio>
#include <cstdlib>

#include "chip_info.h"
#include "command_line.h"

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
        // Line breaks become spaces so that the refusal stays one line.
        for (char *p = message; *p != '\0'; ++p) {
            if (*p == '\n' || *p == '\r') {
                *p = ' ';
            }
        }
        std::fprintf(stderr, "%s: cannot load the bridge driver (%s): %s\n", kProgramName,
                     Infra_StatusName(status), message);
        return 1;
    }
    // Set only after a successful load, so the destructor never cleans up after a failed one.
    loaded_ = true;
    return 0;
}

Channel::~Channel() {
    if (handle_ != nullptr) {
        SPI_CloseChannel(handle_);
    }
}

// Stops at the first NUL or after `size` bytes, so a full buffer without a terminator is fine.
// Each byte outside printable ASCII becomes its own U+FFFD in UTF-8: 'A', 0x01, 'B' gives five
// bytes.
std::string DriverText(const char *text, size_t size) {
    std::string result;
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            result += static_cast<char>(c);
        } else {
            result += "\xEF\xBF\xBD";
        }
    }
    return result;
}

// A failure after the handle is open leaves it in handle_, for the destructor to close.
int Channel::Open(const ChannelSettings &settings, uint32_t defaultClockHz) {
    if (const int status = ChooseChannel(settings.selector, &index_); status != 0) {
        return status;
    }
    const uint32_t clockHz = settings.clockHz.value_or(defaultClockHz);
    // A channel that cannot be described cannot be opened either: the open says why.
    if (ClockRange range{}; ChannelClockRange(index_, &range)) {
        // A clock equal to the slowest rate passes. Below it, no rate would satisfy the at-most
        // option set further down.
        if (clockHz < range.slowestHz) {
            return UsageError("clock " + std::to_string(clockHz) +
                              " Hz is below the slowest rate of channel " + std::to_string(index_) +
                              ": its chip makes " + ClockRangeText(range));
        }
    }
    if (const StatusCode status = SPI_OpenChannel(index_, &handle_); status != 0) {
        handle_ = nullptr;
        // The driver's refusal does not say that another program has the device.
        DeviceInfoNode info{};
        // The flags count only if the query succeeds; otherwise the message just omits "(in use)".
        const bool inUse =
            SPI_GetChannelInfo(index_, &info) == 0 && (info.flags & UB_FLAG_OPENED) != 0;
        return Failed("cannot open channel " + std::to_string(index_) + (inUse ? " (in use)" : ""),
                      status);
    }
    SpiChannelConfig config{};
    config.clockHz = clockHz;
    config.latencyMs = 2;
    // Never faster than asked: a device's datasheet gives the fastest clock it takes.
    config.options = settings.mode | settings.cs << 2 | (settings.csHigh ? 0u : CFG_CS_ACTIVE_LOW) |
                     CFG_CLOCK_AT_MOST;
    // Chip select released from the start and after the close, when it stays an output so that
    // a floating line selects nothing; every other line is an input after the close.
    const uint32_t csLine = 0x08u << settings.cs;
    const uint32_t released = settings.csHigh ? 0u : csLine;
    // With cs 0 active low, csLine and released are both 0x08 and the word is 0x08080800; active
    // high, released is 0 and it is 0x00080000.
    config.pinWord = released << 8 | csLine << 16 | released << 24;
    if (const StatusCode status = SPI_InitChannel(handle_, &config); status != 0) {
        return Failed("cannot initialise channel " + std::to_string(index_) + " at " +
                          std::to_string(config.clockHz) + " Hz",
                      status);
    }
    if (settings.gpio) {
        if (const int status = HoldGpio(settings.gpio->direction, settings.gpio->value);
            status != 0) {
            return status;
        }
    }
    if (settings.verbose) {
        uint32_t hz = 0;
        // A clock that cannot be read back only loses this line; the open still succeeds.
        if (SPI_GetClock(handle_, &hz, nullptr) == 0) {
            std::fprintf(stderr, "%s: channel %u runs at %u Hz (at most %u Hz asked)\n",
                         kProgramName, index_, hz, clockHz);
        }
    }
    return 0;
}

int Channel::HoldGpio(uint8_t direction, uint8_t value) {
    if (const StatusCode status = GPIO_Write(handle_, direction, value); status != 0) {
        return Failed("cannot set the high GPIO byte of channel " + std::to_string(index_), status);
    }
    return 0;
}

// On failure handle_ is kept, so the destructor tries the close again.
int Channel::Close() {
    const StatusCode status = SPI_CloseChannel(handle_);
    if (status != 0) {
        return Failed("cannot close channel " + std::to_string(index_), status);
    }
    handle_ = nullptr;
    return 0;
}

int ChooseChannel(const Selector &selector, uint32_t *index) {
    // Either text overrides the index; with no text and no index, channel 0 is taken.
    if (!selector.serial && !selector.description) {
        *index = selector.index.value_or(0);
        return 0;
    }
    const StatusCode status =
        SPI_FindChannel(selector.serial ? selector.serial->c_str() : nullptr,
                        selector.description ? selector.description->c_str() : nullptr, index);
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
