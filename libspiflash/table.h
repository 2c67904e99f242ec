// The programmer's reading of a part's discoverable-parameters table (JESD216, revisions 1.0 to
// 1.6 and later): what the part says of its size, pages, erases, times and addressing, as the
// flash engine drives it. Independent of the simulator's own reading, which checks this one.
//
// The table is reached through a callback that reads its bytes (the caller sends 0x5A, a 3-byte
// address and 8 dummy clocks). Read in order, each only when needed: the 8-byte header, the
// parameter headers, the basic flash parameter table (id 0xFF00, at most its first 16 words),
// then the 4-byte address instruction table (id 0xFF84) and the sector map (id 0xFF81) when the
// headers list them. Vendor tables are skipped. Of several tables of one id the highest revision
// of major 1 is taken (the first of equals); other majors cannot be read. Every table must lie
// on a 4-byte boundary past the parameter headers and end within the first 64 KiB, so no reading
// goes further.
//
// A sector map with configuration-detection commands (the map depends on the part's registers)
// is not followed: the commands are not sent, and the table alone cannot tell which
// configuration the part is in. The part is then taken as uniform, erased only by the erase
// types that work everywhere in every configuration, and `why` says so.
#ifndef SPIFLASH_TABLE_H
#define SPIFLASH_TABLE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What a part's table says, as the programmer drives the part.
struct FlashGeometry {
    uint64_t size = 0;        // bytes
    uint32_t pageSize = 256;  // word 11; 256 when the table has fewer than 11 words
    struct Erase {
        uint32_t size;       // bytes, a power of two
        uint8_t opcode;      // with a 3-byte address (or 4 bytes in 4-byte mode)
        uint8_t opcode4;     // with a 4-byte address in any mode (4-byte table); 0: none
        uint32_t typicalUs;  // word 10; 0 when the table has fewer than 10 words
        uint32_t maxUs;
        uint8_t slot;  // the basic table's slot, 0 to 3
    };
    std::vector<Erase> erases;  // the used slots, smallest first (then by slot)
    struct Region {
        uint64_t begin;
        uint64_t size;
        uint8_t eraseMask;  // bit i: erases[i] works here
    };
    std::vector<Region> regions;  // from 0 to size, in order; one region when uniform
    uint32_t pageProgramTypicalUs = 0, pageProgramMaxUs = 0;  // 0: the table has none
    uint64_t chipEraseTypicalUs = 0, chipEraseMaxUs = 0;
    // Word 1, bits 18-17, as given: ThreeOnly above 16 MiB is left to the caller to judge.
    enum class Addressing { ThreeOnly, ThreeOrFour, FourOnly };
    Addressing addressing = Addressing::ThreeOnly;
    // A 4-byte address instruction table is present; it says which of read (0x13), fast read
    // (0x0C) and page program (0x12) exist, and the erases' opcode4.
    bool fourByteInstructions = false;
    bool read4 = false, fastRead4 = false, program4 = false;
};

// Reads `count` bytes of the table from `address` into `out`; returns 0 or the failed read's
// status.
using TableRead = std::function<uint32_t(uint32_t address, uint8_t *out, uint32_t count)>;

// The geometry the part's table gives. std::nullopt when there is none to use: no "SFDP"
// signature (the caller falls back on its defaults), a table that contradicts itself or holds
// nonsense (a density of 0 or above 2^40 bytes, a pointer out of reach), or a read that failed.
// Both pointers must be valid. *status receives the failed read's status, else 0. *why receives one
// line saying why nothing came back; on success it is empty, or a note of what was assumed (the
// sector map above).
std::optional<FlashGeometry> ReadParameterTable(const TableRead &read, uint32_t *status,
                                                std::string *why);

#endif  // SPIFLASH_TABLE_H
