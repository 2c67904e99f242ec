// The serial flash discoverable parameters (JESD216): the table a flash answers to 0x5A, built
// from what the part is like and parsed back from the bytes a real part answers. Pure functions;
// the flash device holds the bytes and the facts.
//
// A table is: the header ("SFDP", minor and major revision, number of parameter headers minus
// one, access protocol), parameter headers of 8 bytes from 0x08 (id low byte, minor, major,
// length in 4-byte words, 24-bit pointer, id high byte), and the tables they point to. Known ids:
// 0xFF00 the basic flash parameter table, 0xFF81 the sector map, 0xFF84 the 4-byte address
// instruction table; any other is a vendor's and is skipped.
//
// Revisions: 1.0 (JESD216) has a basic table of 9 words, 1.5 (JESD216A) and 1.6 (JESD216B) of
// 16, and later revisions add words past 16, which are not read. Words are little-endian.
#ifndef USBBRIDGE_SIM_DEVICES_SFDP_H
#define USBBRIDGE_SIM_DEVICES_SFDP_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// One of the basic table's four erase-type slots (words 8 and 9; times in word 10).
struct SfdpEraseType {
    uint32_t bytes = 0;          // a power of two; 0: the slot is unused
    uint8_t opcode = 0;          // with a 3-byte (or, in 4-byte mode, 4-byte) address
    uint8_t fourByteOpcode = 0;  // from the 4-byte address instruction table; 0: none
    uint32_t typicalUs = 0;      // 0 in a table of 9 words, which has no times
    uint32_t maxUs = 0;
};

// A stretch of the array, from the end of the one before (the first from address 0).
struct SfdpRegion {
    uint64_t bytes = 0;      // a multiple of 256
    uint8_t eraseTypes = 0;  // bit i: the erase type of slot i works here
};

// What a part's table says, in the device's own terms. Times are 0 where the table has none
// (9 words); a built table always has them, rounded up to what its fields can say.
struct SfdpFacts {
    enum class Addressing { ThreeOnly, ThreeOrFour, FourOnly };  // word 1, bits 18-17

    uint64_t sizeBytes = 0;  // word 2
    std::array<SfdpEraseType, 4> erase{};
    uint32_t pageBytes = 256;  // word 11; 256 in a table of 9 words
    uint32_t pageProgramTypicalUs = 0;
    uint32_t pageProgramMaxUs = 0;
    uint32_t chipEraseTypicalMs = 0;
    uint32_t chipEraseMaxMs = 0;
    Addressing addressing = Addressing::ThreeOnly;
    bool fourByteOpcodes = false;       // a 4-byte address instruction table: 0x13, 0x0C, 0x12
    std::vector<SfdpRegion> sectorMap;  // empty: every erase type works everywhere
};

bool operator==(const SfdpEraseType &a, const SfdpEraseType &b);
bool operator==(const SfdpRegion &a, const SfdpRegion &b);
bool operator==(const SfdpFacts &a, const SfdpFacts &b);

// A revision 1.6 table: the basic table's 16 words at 0x30, then the 4-byte address instruction
// table when `fourByteOpcodes`, then the sector map when `sectorMap` is not empty; the rest 0xFF.
// It encodes without judging (parseSfdp does); it throws std::invalid_argument only for facts
// its fields cannot hold (a time too long, an erase or page size not a power of two).
std::vector<uint8_t> buildSfdp(const SfdpFacts &facts);

// The facts of a table as a part answers it, from address 0. Throws std::invalid_argument with a
// one-line reason, starting "sfdp: ", for a table the simulated flash cannot take.
SfdpFacts parseSfdp(const std::vector<uint8_t> &table);

// The configuration's text form of a table: two hex digits a byte (either case), whitespace
// allowed between bytes, nothing else (no 0x prefixes, no separators). Throws
// std::invalid_argument naming the first character that is wrong.
std::vector<uint8_t> parseSfdpHex(const std::string &text);

#endif  // USBBRIDGE_SIM_DEVICES_SFDP_H
