// A path or other text put inside a JSON string of a configuration a test writes: backslashes
// (a Windows path's) escaped.
#ifndef SPIBRIDGE_TESTS_SUPPORT_JSON_TEXT_H
#define SPIBRIDGE_TESTS_SUPPORT_JSON_TEXT_H

#include <string>

inline std::string JsonText(const std::string &text) {
    std::string escaped;
    for (char c : text) {
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return escaped;
}

#endif  // SPIBRIDGE_TESTS_SUPPORT_JSON_TEXT_H
