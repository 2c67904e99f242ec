#include "devices/flash_protect.h"

#include <algorithm>

namespace {

constexpr uint32_t k4KiB = 4u << 10;
constexpr uint32_t k32KiB = 32u << 10;
constexpr uint32_t k64KiB = 64u << 10;

// The layouts the parts use. Status register 2 bits are 8 to 15.
const ProtectLayout kLayouts[] = {
    // Three protect bits (2-4) counting fractions of the array, top/bottom at bit 5.
    {"bp3-tb", 2, 3, ProtectLayout::Unit::Fraction, 5, -1, -1},
    // As above, with 4 KiB sectors by bit 6 and a complement bit (bit 6 of status register 2).
    {"bp3-tb-sec-cmp", 2, 3, ProtectLayout::Unit::Fraction, 5, 6, 14},
    // Four protect bits (2-5) counting doubling 64 KiB blocks, top/bottom at bit 6.
    {"bp4-tb", 2, 4, ProtectLayout::Unit::Blocks, 6, -1, -1},
    // Five protect bits (2-6) counting doubling 64 KiB blocks from the top.
    {"bp5", 2, 5, ProtectLayout::Unit::Blocks, -1, -1, -1},
    // Three protect bits (2-4) with top/bottom in the second register (bit 5 of it), for parts
    // whose status bits 5 and 6 report errors.
    {"bp3-tb2", 2, 3, ProtectLayout::Unit::Fraction, 13, -1, -1},
};

bool bit(uint16_t status, int8_t at) {
    return at >= 0 && (status >> at) & 1u;
}

// The guarded length before top/bottom and complement.
uint32_t guardedLength(const ProtectLayout &layout, unsigned n, bool sectors, uint32_t size) {
    const unsigned all = (1u << layout.bpCount) - 1;
    if (n == 0) {
        return 0;
    }
    if (n == all) {
        return size;
    }
    if (layout.unit == ProtectLayout::Unit::Fraction) {
        if (sectors) {
            return std::min(k4KiB << std::min(n - 1, 3u), k32KiB);
        }
        return size >> (7 - n);
    }
    if (n - 1 >= 16) {
        return size;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{k64KiB} << (n - 1), size));
}

}  // namespace

const ProtectLayout *protectLayout(const std::string &name) {
    for (const ProtectLayout &layout : kLayouts) {
        if (name == layout.name) {
            return &layout;
        }
    }
    return nullptr;
}

const ProtectLayout &defaultProtectLayout() {
    return kLayouts[0];
}

std::string protectLayoutNames() {
    std::string names;
    const size_t count = sizeof kLayouts / sizeof kLayouts[0];
    for (size_t i = 0; i < count; ++i) {
        names += i == 0 ? "" : i + 1 == count ? " or " : ", ";
        names += std::string("\"") + kLayouts[i].name + "\"";
    }
    return names;
}

uint16_t protectBits(const ProtectLayout &layout) {
    uint16_t bits = static_cast<uint16_t>(((1u << layout.bpCount) - 1) << layout.bpFirst);
    for (const int8_t at : {layout.topBottom, layout.sector, layout.complement}) {
        if (at >= 0) {
            bits = static_cast<uint16_t>(bits | 1u << at);
        }
    }
    return bits;
}

bool usesStatusRegister2(const ProtectLayout &layout) {
    return (protectBits(layout) & 0xFF00) != 0;
}

ProtectedArea protectedArea(const ProtectLayout &layout, uint16_t status, uint32_t size) {
    const unsigned n = (status >> layout.bpFirst) & ((1u << layout.bpCount) - 1);
    const uint32_t length = guardedLength(layout, n, bit(status, layout.sector), size);
    const bool bottom = bit(status, layout.topBottom);
    ProtectedArea area = bottom ? ProtectedArea{0, length} : ProtectedArea{size - length, size};
    if (bit(status, layout.complement)) {
        // Everything the bits would not guard, and nothing else.
        area = bottom ? ProtectedArea{length, size} : ProtectedArea{0, size - length};
    }
    return area;
}
