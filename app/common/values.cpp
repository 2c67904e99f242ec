/*
 * Turns command-line text into bounded integers; each parser returns false on bad text and writes
 * its output only on success. ParseNumber hands text without a 0x prefix to ParseDecimal,
 * ParseByte narrows ParseNumber to one byte, and ParseClock joins two ParseDecimal results in
 * integer arithmetic. Signs and spaces are refused because they are not digits.
 */
#include "values.h"

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool ParseDecimal(const std::string &text, uint64_t limit, uint64_t *value) {
    // The largest 64-bit value has 20 digits; a longer text is refused even when the rest is
    // leading zeros.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + static_cast<uint64_t>(c - '0');
        if (result > limit) {
            return false;
        }
    }
    *value = result;
    return true;
}

bool ParseNumber(const std::string &text, uint64_t limit, uint64_t *value) {
    if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return ParseDecimal(text, limit, value);
    }
    if (text.size() == 2) {
        return false;
    }
    uint64_t result = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const int digit = HexDigit(text[i]);
        // Tests result * 16 + digit against the limit without computing it, so nothing wraps. With
        // limit 255, "0x100" fails at its last digit: 16 > (255 - 0) / 16 = 15.
        if (digit < 0 || static_cast<uint64_t>(digit) > limit ||
            result > (limit - static_cast<uint64_t>(digit)) / 16) {
            return false;
        }
        result = result * 16 + static_cast<uint64_t>(digit);
    }
    *value = result;
    return true;
}

bool ParseByte(const std::string &text, uint8_t *value) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    uint64_t result = 0;
    // The length test refuses 0x0FF, although its value would fit.
    if ((hex && text.size() > 4) || !ParseNumber(text, 0xFF, &result)) {
        return false;
    }
    *value = static_cast<uint8_t>(result);
    return true;
}

bool ParseClock(const std::string &text, uint32_t *hz) {
    std::string number = text;
    uint64_t scale = 1;
    if (!number.empty() && (number.back() == 'k' || number.back() == 'M')) {
        scale = number.back() == 'k' ? 1000 : 1000000;
        number.pop_back();
    }
    const size_t point = number.find('.');
    std::string whole = number.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
    if (whole.empty() || (point != std::string::npos && fraction.empty()) || fraction.size() > 6) {
        return false;
    }
    uint64_t wholeValue = 0;
    uint64_t fractionValue = 0;
    if (!ParseDecimal(whole, UINT32_MAX, &wholeValue) ||
        (!fraction.empty() && !ParseDecimal(fraction, 999999, &fractionValue))) {
        return false;
    }
    // The divisor follows the fraction's length, so its leading zeros count: 1.05k is (1 * 100 +
    // 5) * 1000 / 100 = 1050 Hz.
    uint64_t divisor = 1;
    for (size_t i = 0; i < fraction.size(); ++i) {
        divisor *= 10;
    }
    const uint64_t scaled = (wholeValue * divisor + fractionValue) * scale;
    // A remainder means a part of a hertz: 1.0005k would be 1000.5 Hz and is refused.
    if (scaled % divisor != 0 || scaled / divisor > UINT32_MAX) {
        return false;
    }
    *hz = static_cast<uint32_t>(scaled / divisor);
    return true;
}
