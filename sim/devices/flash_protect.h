// Block protection of a serial NOR flash: which status-register bits guard which part of the
// array. The parts agree on the idea (a few block-protect bits give the size of a guarded area
// at the top of the array, a top/bottom bit moves it to the bottom) and differ on the bits:
// how many protect bits there are and where, whether a sector/block bit shrinks the unit to
// 4 KiB sectors, whether a complement bit in the second status register inverts the area, and
// whether the top/bottom bit sits in the second register. Each layout is a row of the table in
// flash_protect.cpp, named in the configuration's "protection".
//
// The two status registers are one 16-bit word here: bits 0-7 status register 1, bits 8-15
// status register 2.
#ifndef USBBRIDGE_SIM_DEVICES_FLASH_PROTECT_H
#define USBBRIDGE_SIM_DEVICES_FLASH_PROTECT_H

#include <cstdint>
#include <string>

struct ProtectLayout {
    // How the protect bits' number n (BP0 its lowest bit) sizes the area:
    // Fraction: 3 bits; n = 1 to 6 the top 1/64 to 1/2 of the array, 7 all of it.
    // Blocks: n 64 KiB blocks doubling, 64 KiB << (n - 1); all of it once that reaches the size
    // or n has every bit set.
    enum class Unit : uint8_t { Fraction, Blocks };

    const char *name;
    uint8_t bpFirst;  // the first protect bit in status register 1
    uint8_t bpCount;  // 3 to 5
    Unit unit;
    int8_t topBottom;   // bit (0-15) of the top/bottom bit; -1: none (always the top)
    int8_t sector;      // bit of the sector/block bit; -1: none
    int8_t complement;  // bit of the complement bit; -1: none
};

// The guarded addresses [begin, end); begin == end: none.
struct ProtectedArea {
    uint32_t begin;
    uint32_t end;
    bool touches(uint32_t at, uint32_t length) const {
        return begin < end && at < end && begin < at + length;
    }
};

// The layout named so, or null; the names for a message.
const ProtectLayout *protectLayout(const std::string &name);
const ProtectLayout &defaultProtectLayout();
std::string protectLayoutNames();

// The bits of the 16-bit status word that hold protection in `layout`.
uint16_t protectBits(const ProtectLayout &layout);
// Whether the layout needs a second status register (a bit at 8 or above).
bool usesStatusRegister2(const ProtectLayout &layout);

// The area `status` guards on a part of `size` bytes (a power of two of 64 KiB or more).
ProtectedArea protectedArea(const ProtectLayout &layout, uint16_t status, uint32_t size);

#endif  // USBBRIDGE_SIM_DEVICES_FLASH_PROTECT_H
