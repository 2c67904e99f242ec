#include "output/printable.h"

#include <cstdio>

std::string printable(const std::string &text, size_t max) {
    std::string out;
    size_t i = 0;
    for (; i < text.size(); ++i) {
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
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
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
    if (i < text.size()) {
        out += "...";
    }
    return out;
}
