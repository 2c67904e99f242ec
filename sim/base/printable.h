// Outside text (a file's contents, a path) as it may appear in a message of one line: every
// byte outside printable ASCII escaped, backslash and quote escaped, and the whole cut to a
// length a terminal shows.
#ifndef USBBRIDGE_SIM_BASE_PRINTABLE_H
#define USBBRIDGE_SIM_BASE_PRINTABLE_H

#include <cstddef>
#include <string>

// Line ends and tabs as \n, \r, \t, other bytes outside 0x20 to 0x7E (NUL included) as \xNN,
// \ and " as \\ and \". What would pass `max` characters is cut and marked with "...".
std::string printable(const std::string &text, size_t max = 64);

// A file's name the same way, but with \ and " as they are: a Windows path stays readable, and
// a name holds no quoted text to tell apart.
std::string printablePath(const std::string &path, size_t max = 256);

#endif  // USBBRIDGE_SIM_BASE_PRINTABLE_H
