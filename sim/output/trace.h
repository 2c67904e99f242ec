// The call trace: one line per entry-point call, appended to the file USBBRIDGE_SIM_TRACE names
// and flushed at once, so a crashed or killed caller still leaves every call it made.
//
// Line form: the entry point's name, the device's serial number ("-" when the call names no
// device), "status=N", then key=value fields, e.g. "UB_Write UB6B01A status=0 n=3 sent=3
// data=80080b". On UB_Write the engine's description of the commands the bytes completed follows
// the fields after " | ", separated by "; ": "... data=80080b | set low pins value 0x08
// direction 0x0B".
#ifndef USBBRIDGE_SIM_OUTPUT_TRACE_H
#define USBBRIDGE_SIM_OUTPUT_TRACE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TraceLine {
  public:
    TraceLine(const char *call, std::string serial);
    // A line that takes every field and keeps none, for calls made while no trace is open.
    static TraceLine off() {
        TraceLine line("", "");
        line.on_ = false;
        return line;
    }

    TraceLine &field(const char *key, uint64_t value);
    TraceLine &signedField(const char *key, int64_t value);
    TraceLine &hexField(const char *key, uint64_t value);              // 0x-prefixed, lowercase
    TraceLine &bytes(const char *key, const uint8_t *data, size_t n);  // lowercase hex, no blanks
    // Descriptions that follow the fields after " | "; none adds nothing.
    TraceLine &commands(const std::vector<std::string> &commands);
    TraceLine &serial(std::string serial) {
        if (on_) {
            serial_ = std::move(serial);
        }
        return *this;
    }
    // The call's status, as the driver returns it.
    TraceLine &status(uint32_t s) {
        status_ = s;
        return *this;
    }

    std::string text() const;

  private:
    void startField(const char *key);  // " key=" after the fields so far

    bool on_ = true;
    const char *call_;
    std::string serial_;
    uint32_t status_ = 0;
    std::string fields_;
    std::string commands_;
};

class Trace {
  public:
    // Opens `path` for appending. Throws std::runtime_error naming the file if it cannot.
    explicit Trace(const std::string &path);
    ~Trace();
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    // The trace the environment asks for, or null when USBBRIDGE_SIM_TRACE is unset or empty.
    static std::unique_ptr<Trace> fromEnvironment();

    void write(const TraceLine &line);

  private:
    std::mutex mutex_;
    std::FILE *file_ = nullptr;
};

#endif  // USBBRIDGE_SIM_OUTPUT_TRACE_H
