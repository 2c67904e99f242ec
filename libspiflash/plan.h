// The write's and the erase's planning: which blocks to erase, with which erase, and which pages
// to program, from the part's geometry and what the chip holds now. Pure: no I/O.
#ifndef SPIFLASH_PLAN_H
#define SPIFLASH_PLAN_H

#include <cstdint>
#include <vector>

#include "device.h"

namespace spiflash {

struct Geometry {
    uint32_t pageSize = kPageSize;
    std::vector<EraseType> erases;  // smallest first
    std::vector<Region> regions;    // in order, covering the part
};

// Every erase type everywhere: the part's one region.
Geometry UniformGeometry(uint64_t size, uint32_t pageSize, const std::vector<EraseType> &erases);

// The smallest erase unit at `at`: the smallest type that works in its region (at the part's
// end, the last region's).
uint32_t UnitAt(const Geometry &geometry, uint64_t at);

struct Range {
    uint64_t begin;
    uint64_t end;
};

// One erase (or none) and the pages programmed after it, in address order: the write stops
// only between steps, so an erased block always gets its kept bytes back first.
struct Step {
    uint64_t begin;
    uint64_t end;
    int erase;                    // index into Geometry::erases, -1: none
    std::vector<uint64_t> pages;  // page addresses, ascending
};

struct WritePlan {
    uint64_t begin = 0;  // the smallest-erase units the write touches
    uint64_t end = 0;
    std::vector<uint8_t> target;  // what [begin, end) must hold afterwards
    std::vector<Step> steps;      // only where something changes
    uint32_t units = 0;
    uint32_t unchanged = 0;   // units that already hold the data
    std::vector<Range> kept;  // bytes outside the data that an erase takes, to program back
};

// The units [*begin, *end) that [address, address + length) touches (length > 0).
void TouchedUnits(const Geometry &geometry, uint64_t address, uint64_t length, uint64_t *begin,
                  uint64_t *end);

// `current`: what the chip holds in the touched units now. A unit whose change only clears bits
// is programmed without an erase; those that need one get the largest aligned erase that covers
// only such units.
WritePlan PlanWrite(const Geometry &geometry, uint64_t address, const uint8_t *data,
                    uint64_t length, const uint8_t *current);

struct ErasePlan {
    bool offsetAligned = true;                     // address on a unit boundary
    bool lengthAligned = true;                     // and the end
    uint32_t unit = 0;                             // the unit the misaligned boundary missed
    bool fits = true;                              // the range lies within the part
    std::vector<std::pair<uint64_t, int>> erases;  // address, erase type
};

// [address, address + length) by the largest erases that fit, once both ends lie on boundaries
// and within the part (checked in that order; length > 0).
ErasePlan PlanErase(const Geometry &geometry, uint64_t address, uint64_t length);

}  // namespace spiflash

#endif  // SPIFLASH_PLAN_H
