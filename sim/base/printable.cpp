/*
 * Both public functions share one byte-by-byte loop and differ only in whether a backslash or
 * quote gains a backslash in front.
 */
#include "base/printable.h"

#include <cstdio>

namespace {

std::string escaped(const std::string &text, size_t max, bool quoting) {
    std::string out;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        // Where plain char is signed, byte 0xE9 would be negative and widen to FFFFFFE9 when
        // formatted; as unsigned it gives \xE9.
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t before = out.size();
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += quoting ? "\\\\" : "\\";
                break;
            case '"':
                out += quoting ? "\\\"" : "\"";
                break;
            default:
                if (c < 0x20 || c > 0x7E) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02X", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
        if (out.size() > max) {
            // This character's escape would pass the limit: cut before it.
            out.resize(before);
            break;
        }
    }
    // Only a cut leaves i short of the end. The dots come on top of max: with max 4, "abc" plus a
    // newline gives "abc...", six characters, while "abcd" fits and stays unmarked.
    if (i < text.size()) {
        out += "...";
    }
    return out;
}

}  // namespace

std::string printable(const std::string &text, size_t max) {
    return escaped(text, max, true);
}

std::string printablePath(const std::string &path, size_t max) {
    return escaped(path, max, false);
}
