// Numbers as the programs on the library take them on their command lines.
#ifndef SPIBRIDGE_APP_VALUES_H
#define SPIBRIDGE_APP_VALUES_H

#include <cstdint>
#include <string>

// The value of one hex digit, either case; -1 for anything else.
int HexDigit(char c);

// Decimal digits only, at most `limit`.
bool ParseDecimal(const std::string &text, uint64_t limit, uint64_t *value);

// Decimal, or 0x (or 0X) and hex digits; at most `limit`.
bool ParseNumber(const std::string &text, uint64_t limit, uint64_t *value);

// A byte: 0x and one or two hex digits, or decimal up to 255.
bool ParseByte(const std::string &text, uint8_t *value);

// Hz, with an optional fraction and a k or M: 1000000, 400k, 2.5M. Whole Hz only.
bool ParseClock(const std::string &text, uint32_t *hz);

#endif  // SPIBRIDGE_APP_VALUES_H
