#include "plan.h"

#include <algorithm>
#include <functional>

namespace spiflash {
namespace {

const Region &RegionAt(const Geometry &geometry, uint64_t at) {
    auto region =
        std::upper_bound(geometry.regions.begin(), geometry.regions.end(), at,
                         [](uint64_t address, const Region &r) { return address < r.begin; });
    return *(region == geometry.regions.begin() ? region : region - 1);
}

uint64_t PartSize(const Geometry &geometry) {
    const Region &last = geometry.regions.back();
    return last.begin + last.size;
}

// The largest erase that works at `at`, is aligned there, ends by `end` within the region and
// covers only what `covers` allows; else the region's smallest.
int LargestErase(const Geometry &geometry, uint64_t at, uint64_t end,
                 const std::function<bool(uint64_t, uint64_t)> &covers) {
    const Region &region = RegionAt(geometry, at);
    int smallest = -1;
    for (int i = static_cast<int>(geometry.erases.size()) - 1; i >= 0; --i) {
        if ((region.types >> i & 1u) == 0) {
            continue;
        }
        smallest = i;
        const uint64_t size = geometry.erases[static_cast<size_t>(i)].size;
        if (at % size == 0 && at + size <= end && at + size <= region.begin + region.size &&
            covers(at, at + size)) {
            return i;
        }
    }
    return smallest;
}

bool Erased(const uint8_t *bytes, uint64_t size) {
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

Geometry UniformGeometry(uint64_t size, uint32_t pageSize, const std::vector<EraseType> &erases) {
    Geometry geometry;
    geometry.pageSize = pageSize;
    geometry.erases = erases;
    geometry.regions = {Region{0, size, (1u << erases.size()) - 1}};
    return geometry;
}

uint32_t UnitAt(const Geometry &geometry, uint64_t at) {
    const Region &region = RegionAt(geometry, std::min(at, PartSize(geometry) - 1));
    for (size_t i = 0; i < geometry.erases.size(); ++i) {
        if ((region.types >> i & 1u) != 0) {
            return geometry.erases[i].size;
        }
    }
    return 0;
}

void TouchedUnits(const Geometry &geometry, uint64_t address, uint64_t length, uint64_t *begin,
                  uint64_t *end) {
    *begin = address - address % UnitAt(geometry, address);
    const uint64_t last = address + length - 1;
    const uint32_t unit = UnitAt(geometry, last);
    *end = last - last % unit + unit;
}

WritePlan PlanWrite(const Geometry &geometry, uint64_t address, const uint8_t *data,
                    uint64_t length, const uint8_t *current) {
    WritePlan plan;
    TouchedUnits(geometry, address, length, &plan.begin, &plan.end);
    const uint64_t begin = plan.begin;
    const uint64_t dataEnd = address + length;
    plan.target.assign(current, current + (plan.end - begin));
    std::copy(data, data + length,
              plan.target.begin() + static_cast<std::ptrdiff_t>(address - begin));
    const uint8_t *target = plan.target.data();

    // Per unit: nothing to do, a program alone (it only clears bits), or an erase first.
    std::vector<uint64_t> units;
    std::vector<bool> needsErase;
    std::vector<bool> same;
    for (uint64_t at = begin; at < plan.end; at += UnitAt(geometry, at)) {
        const uint64_t from = at - begin;
        const uint64_t to = from + UnitAt(geometry, at);
        units.push_back(at);
        same.push_back(std::equal(target + from, target + to, current + from));
        bool clearsOnly = true;
        for (uint64_t i = from; i < to && clearsOnly; ++i) {
            clearsOnly = (current[i] & target[i]) == target[i];
        }
        needsErase.push_back(!clearsOnly);
        plan.unchanged += same.back() ? 1 : 0;
    }
    plan.units = static_cast<uint32_t>(units.size());
    // An erase may only take units that need one: the others are programmed, or left, as they are.
    const auto allNeedErase = [&](uint64_t from, uint64_t to) {
        for (size_t i = static_cast<size_t>(std::lower_bound(units.begin(), units.end(), from) -
                                            units.begin());
             i < units.size() && units[i] < to; ++i) {
            if (!needsErase[i]) {
                return false;
            }
        }
        return true;
    };
    const uint32_t page = geometry.pageSize;
    for (size_t u = 0; u < units.size();) {
        const uint64_t at = units[u];
        if (needsErase[u]) {
            const int erase = LargestErase(geometry, at, plan.end, allNeedErase);
            Step step{at, at + geometry.erases[static_cast<size_t>(erase)].size, erase, {}};
            for (uint64_t p = step.begin; p < step.end; p += page) {
                if (!Erased(target + (p - begin), page)) {
                    step.pages.push_back(p);
                }
            }
            for (const Range &outside : {Range{step.begin, std::min(step.end, address)},
                                         Range{std::max(step.begin, dataEnd), step.end}}) {
                if (outside.begin >= outside.end) {
                    continue;
                }
                if (!plan.kept.empty() && plan.kept.back().end == outside.begin) {
                    plan.kept.back().end = outside.end;
                } else {
                    plan.kept.push_back(outside);
                }
            }
            plan.steps.push_back(std::move(step));
            while (u < units.size() && units[u] < plan.steps.back().end) {
                ++u;
            }
            continue;
        }
        const uint64_t unitEnd = u + 1 < units.size() ? units[u + 1] : plan.end;
        if (!same[u]) {
            Step step{at, unitEnd, -1, {}};
            for (uint64_t p = at; p < unitEnd; p += page) {
                if (!std::equal(target + (p - begin), target + (p - begin) + page,
                                current + (p - begin))) {
                    step.pages.push_back(p);
                }
            }
            plan.steps.push_back(std::move(step));
        }
        ++u;
    }
    return plan;
}

ErasePlan PlanErase(const Geometry &geometry, uint64_t address, uint64_t length) {
    ErasePlan plan;
    // Regions hold whole blocks of their types, so a boundary is a multiple of the unit there.
    if (const uint32_t unit = UnitAt(geometry, address); address % unit != 0) {
        plan.offsetAligned = false;
        plan.unit = unit;
        return plan;
    }
    const uint64_t end = address + length;
    if (const uint32_t unit = UnitAt(geometry, end - 1); end % unit != 0) {
        plan.lengthAligned = false;
        plan.unit = unit;
        return plan;
    }
    if (end > PartSize(geometry) || end < address) {
        plan.fits = false;
        return plan;
    }
    const auto any = [](uint64_t, uint64_t) { return true; };
    for (uint64_t at = address; at < end;) {
        const int erase = LargestErase(geometry, at, end, any);
        plan.erases.emplace_back(at, erase);
        at += geometry.erases[static_cast<size_t>(erase)].size;
    }
    return plan;
}

}  // namespace spiflash
