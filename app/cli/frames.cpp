/*
 * Turns the text of a frame into the bytes to clock out, and received bytes back into hex text.
 * The two parsers answer false for bad text and hand their result over through pointers. FrameText
 * carries an unfinished digit and the need for a blank from one Add to the next, so a frame's
 * segments must be added in the order they were received.
 */
#include "frames.h"

#include <cctype>

#include "values.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool HasHexPrefix(const std::string &text, size_t at) {
    return at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X');
}

const char kDigits[] = "0123456789abcdef";

}  // namespace

bool ParseHexBytes(const std::string &text, std::vector<uint8_t> *bytes) {
    bytes->clear();
    size_t at = 0;
    while (at < text.size()) {
        if (IsBlank(text[at])) {
            ++at;
            continue;
        }
        // A group: an optional 0x, then pairs up to the next blank.
        if (HasHexPrefix(text, at)) {
            // A prefix is looked for only at the start of a group, so "8f0x00" is refused at its
            // x.
            at += 2;
        }
        size_t pairs = 0;
        while (at < text.size() && !IsBlank(text[at])) {
            const int high = HexDigit(text[at]);
            // A digit without a partner counts as bad, so "8f0" is refused, and so is a pair split
            // by a blank.
            const int low = at + 1 < text.size() ? HexDigit(text[at + 1]) : -1;
            if (high < 0 || low < 0) {
                return false;
            }
            bytes->push_back(static_cast<uint8_t>(high << 4 | low));
            at += 2;
            ++pairs;
        }
        if (pairs == 0) {
            return false;  // a 0x with nothing after it
        }
    }
    return !bytes->empty();
}

bool ParseBitFrame(const std::string &text, std::vector<uint8_t> *bytes, uint32_t *bits) {
    const size_t colon = text.find(':');
    // Ten digits hold the largest count, 4294967295, and keep the sum below far from overflowing
    // 64 bits.
    if (colon == std::string::npos || colon == 0 || colon > 10) {
        return false;
    }
    uint64_t count = 0;
    for (size_t i = 0; i < colon; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
        count = count * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (count == 0 || count > UINT32_MAX) {
        return false;
    }
    size_t at = colon + 1;
    if (HasHexPrefix(text, at)) {
        at += 2;
    }
    if (at == text.size()) {
        return false;
    }
    // The value's bits, most significant first, then only the last `count` of them kept: the
    // ones dropped must be zero, and a value with fewer digits is padded with zeros in front.
    std::vector<bool> value;
    for (; at < text.size(); ++at) {
        const int digit = HexDigit(text[at]);
        if (digit < 0) {
            return false;
        }
        for (int bit = 3; bit >= 0; --bit) {
            value.push_back((digit >> bit & 1) != 0);
        }
    }
    // 3:5 gives the bits 0101, so one is extra; it is zero and goes, leaving 101. 3:d gives 1101
    // and is refused.
    const size_t extra = value.size() > count ? value.size() - count : 0;
    for (size_t i = 0; i < extra; ++i) {
        if (value[i]) {
            return false;
        }
    }
    std::vector<bool> frame(count > value.size() ? count - value.size() : 0, false);
    frame.insert(frame.end(), value.begin() + static_cast<std::ptrdiff_t>(extra), value.end());
    // Rounds up to whole bytes. 12:abc becomes ab c0, as bit i goes into byte i / 8 from the top:
    // bit 9 sets 0x40 of the second byte.
    bytes->assign((frame.size() + 7) / 8, 0);
    for (size_t i = 0; i < frame.size(); ++i) {
        if (frame[i]) {
            (*bytes)[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        }
    }
    *bits = static_cast<uint32_t>(count);
    return true;
}

// Starts the first digit as if its padding zeros were already in it. 3 bits count 1 zero and make
// one digit; 13 bits count 3 and make four.
FrameText::FrameText(uint64_t frameBits)
    : bits_(frameBits != 0), digitBits_(static_cast<int>((4 - frameBits % 4) % 4)) {}

std::string FrameText::Add(const uint8_t *buffer, uint64_t bits) {
    std::string text;
    if (!bits_) {
        text.reserve(static_cast<size_t>(bits / 8 * 3));
        for (uint64_t i = 0; i < bits / 8; ++i) {
            if (!first_) {
                text += ' ';
            }
            first_ = false;
            text += kDigits[buffer[i] >> 4];
            text += kDigits[buffer[i] & 0xF];
        }
        return text;
    }
    const auto take = [&](bool bit) {
        digit_ = digit_ << 1 | (bit ? 1 : 0);
        if (++digitBits_ == 4) {
            text += kDigits[digit_];
            digit_ = 0;
            digitBits_ = 0;
        }
    };
    const uint64_t whole = bits / 8;
    for (uint64_t byte = 0; byte < whole; ++byte) {
        for (int bit = 7; bit >= 0; --bit) {
            take((buffer[byte] >> bit & 1) != 0);
        }
    }
    // With a whole number of bytes this starts at -1 and does not touch buffer[whole]. With 13
    // bits it takes bits 4 to 0 of the second byte.
    for (int bit = static_cast<int>(bits % 8) - 1; bit >= 0; --bit) {
        take((buffer[whole] >> bit & 1) != 0);
    }
    return text;
}
