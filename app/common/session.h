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

// The channel and the bus as a command asks for them.
struct ChannelSettings {
    Selector selector;
    std::optional<uint32_t> clockHz;
    uint32_t cs = 0;
    bool csHigh = false;
    uint32_t mode = 0;
};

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

    // Opens and initialises the channel at settings.clockHz, or defaultClockHz without one;
    // 0, or the exit status after the message.
    int Open(const ChannelSettings &settings, uint32_t defaultClockHz);
    int Close();

    DeviceHandle handle() const { return handle_; }
    uint32_t index() const { return index_; }

  private:
    int Choose(const Selector &selector);

    DeviceHandle handle_ = nullptr;
    uint32_t index_ = 0;
};

#endif  // SPIBRIDGE_APP_SESSION_H
