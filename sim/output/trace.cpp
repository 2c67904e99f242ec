#include "output/trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/printable.h"

TraceLine::TraceLine(const char *call, std::string serial)
    : call_(call), serial_(std::move(serial)) {}

// Leaves the on_ test to its callers, which must make it before adding the key or the value.
void TraceLine::startField(const char *key) {
    fields_ += ' ';
    fields_ += key;
    fields_ += '=';
}

TraceLine &TraceLine::field(const char *key, uint64_t value) {
    if (on_) {
        startField(key);
        fields_ += std::to_string(value);
    }
    return *this;
}

TraceLine &TraceLine::signedField(const char *key, int64_t value) {
    if (on_) {
        startField(key);
        fields_ += std::to_string(value);
    }
    return *this;
}

TraceLine &TraceLine::hexField(const char *key, uint64_t value) {
    if (on_) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
        startField(key);
        fields_ += buf;
    }
    return *this;
}

TraceLine &TraceLine::bytes(const char *key, const uint8_t *data, size_t n) {
    if (on_) {
        static const char kDigits[] = "0123456789abcdef";
        startField(key);
        // Two digits per byte, reserved ahead so a long transfer does not regrow the string
        // repeatedly.
        fields_.reserve(fields_.size() + 2 * n);
        for (size_t i = 0; i < n; ++i) {
            fields_ += kDigits[data[i] >> 4];
            fields_ += kDigits[data[i] & 0xF];
        }
    }
    return *this;
}

TraceLine &TraceLine::commands(const std::vector<std::string> &commands) {
    if (!on_) {
        return *this;
    }
    for (const std::string &c : commands) {
        // The separator depends on what is already collected, so a second call continues the list
        // with "; " instead of starting another.
        commands_ += commands_.empty() ? " | " : "; ";
        commands_ += c;
    }
    return *this;
}

std::string TraceLine::text() const {
    return std::string(call_) + ' ' + serial_ + " status=" + std::to_string(status_) + fields_ +
           commands_;
}

Trace::Trace(const std::string &path) : file_(std::fopen(path.c_str(), "a")) {
    if (!file_) {
        // The name is the environment's: escaped, so the message stays one line.
        throw std::runtime_error(printablePath(path) +
                                 ": cannot be opened for the trace: " + std::strerror(errno));
    }
}

Trace::~Trace() {
    std::fclose(file_);
}

// A path that is set but cannot be opened is not treated as unset: the constructor's exception
// passes through to the caller.
std::unique_ptr<Trace> Trace::fromEnvironment() {
    const char *path = std::getenv("USBBRIDGE_SIM_TRACE");
    if (!path || !*path) {
        return nullptr;
    }
    return std::make_unique<Trace>(path);
}

void Trace::write(const TraceLine &line) {
    // The text is built before the lock is taken, line end included, so other threads wait only
    // for the output and the line goes out in one piece.
    const std::string text = line.text() + '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
}
