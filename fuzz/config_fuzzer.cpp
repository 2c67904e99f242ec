// Fuzzes the configuration parser with arbitrary file contents. Every input must either parse
// or be refused with a ConfigError whose message is one line of printable text of sane length;
// anything else (a crash, a sanitizer report, another exception, a raw byte in a message)
// is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    try {
        parseConfigText(text, "fuzz.json");
    } catch (const ConfigError &e) {
        const std::string m = e.what();
        if (m.size() > 600) {
            std::abort();
        }
        for (char c : m) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u > 0x7E) {
                std::abort();
            }
        }
    }
    return 0;
}
