// The driver and one channel as the programs on the library use them: loaded and opened with
// one line on standard error naming the status by name and number when that fails, released
// at the end whatever happens.
#ifndef SPIBRIDGE_APP_SESSION_H
#define SPIBRIDGE_APP_SESSION_H

#include <cstdint>
#include <optional>
#include <string>

#include "spibridge.h"

// The program's name, which begins each of its error lines; every program defines it.
extern const char kProgramName[];

// "<program>: <what>: status N (name)" on standard error; returns 1, the failure exit status.
int Failed(const std::string &what, StatusCode status);

// How the channel is chosen: by index (default 0), or by serial number and/or description.
struct Selector {
    std::optional<uint32_t> index;
    std::optional<std::string> serial;
    std::optional<std::string> description;
};

// The high GPIO byte as a command sets it: directions (a 1 bit: output) and levels.
struct GpioSetting {
    uint8_t direction;
    uint8_t value;
};

// The channel and the bus as a command asks for them.
struct ChannelSettings {
    Selector selector;
    std::optional<uint32_t> clockHz;
    uint32_t cs = 0;
    bool csHigh = false;
    uint32_t mode = 0;
    bool verbose = false;  // the library's driver-call log, and the clock the channel runs at
    std::optional<GpioSetting> gpio;  // set after the initialisation and held to the end
};

// A driver text field, which need not end in a NUL, as printable ASCII: every other byte shows
// as U+FFFD, as the Python binding decodes it.
std::string DriverText(const char *text, size_t size);

// The index of the channel `selector` names: 0 with *index set, else the exit status after the
// message (no channel with those texts, or several).
int ChooseChannel(const Selector &selector, uint32_t *index);

// The loaded driver, released at the end.
class Driver {
  public:
    Driver() = default;
    ~Driver();
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // 0, or the exit status after the message. verbose asks for the library's driver-call log.
    int Load(bool verbose);

  private:
    bool loaded_ = false;
};

// An open channel, closed at the end; Close() tells how the close went.
class Channel {
  public:
    Channel() = default;
    ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    // Opens and initialises the channel at settings.clockHz, or defaultClockHz without one, as
    // a ceiling: above the chip's fastest rate it runs at that. A clock below the chip's
    // slowest is a usage error naming the chip's range (exit status 2), found before the
    // channel is opened. settings.gpio, when given, is set once the channel is initialised.
    // 0, or the exit status after the message.
    int Open(const ChannelSettings &settings, uint32_t defaultClockHz);
    int Close();

    // Sets the high GPIO byte (directions, levels) after the initialisation, which reset it; it
    // keeps that setting until the chip is reset again, the close included. 0, or the exit
    // status after the message.
    int HoldGpio(uint8_t direction, uint8_t value);

    DeviceHandle handle() const { return handle_; }
    uint32_t index() const { return index_; }

  private:
    DeviceHandle handle_ = nullptr;
    uint32_t index_ = 0;
};

#endif  // SPIBRIDGE_APP_SESSION_H
