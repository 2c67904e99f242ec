#include "operations.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace spiflash {
namespace {

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

StatusCode Fail(SpiFlash &flash, StatusCode status, const std::string &line) {
    flash.error = line;
    return status;
}

// A status of the channel, named as the tools name it.
StatusCode ChannelFailed(SpiFlash &flash, StatusCode status, const std::string &what) {
    return Fail(
        flash, status,
        what + ": status " + std::to_string(status) + " (" + Infra_StatusName(status) + ")");
}

StatusCode Stopped(SpiFlash &flash, const char *what, uint64_t address) {
    return Fail(
        flash, FLASH_STATUS_STOPPED,
        std::string(what) + " stopped at " + Hex(address) + ", after the operation in flight");
}

StatusCode Within(SpiFlash &flash, uint64_t address, uint64_t length, const char *what) {
    const uint64_t size = flash.device.identity().size;
    if (address <= size && length <= size - address) {
        return 0;
    }
    return Fail(flash, FLASH_STATUS_OUT_OF_RANGE,
                std::string(what) + " of " + std::to_string(length) + " bytes at " + Hex(address) +
                    " ends beyond the chip's " + std::to_string(size) + " bytes");
}

// What the status register says about protection, for a message on a write that did not take.
std::string ProtectionNote(SpiFlash &flash) {
    uint8_t status = 0;
    if (flash.device.ReadStatus(&status) == 0 && (status & kStatusProtect) != 0) {
        char text[96];
        std::snprintf(text, sizeof text,
                      " (the area is protected: status register 0x%02x has block-protect bits "
                      "set)",
                      status);
        return text;
    }
    return "";
}

// The status registers as a message names them.
std::string Registers(uint8_t status, int status2) {
    char text[64];
    if (status2 < 0) {
        std::snprintf(text, sizeof text, "status register 0x%02x", status);
    } else {
        std::snprintf(text, sizeof text, "status registers 0x%02x, 0x%02x", status, status2);
    }
    return text;
}

const char kUnprotectFirst[] = ": run 'spibridge-flash unprotect' first";

// Programs and erases are refused up front where the part's block protection guards them.
StatusCode CheckUnprotected(SpiFlash &flash, uint64_t address, uint64_t length) {
    uint8_t status = 0;
    int status2 = -1;
    bool placed = true;
    uint64_t begin = 0;
    uint64_t end = 0;
    if (const StatusCode result =
            flash.device.ProtectedArea(&status, &begin, &end, &status2, &placed);
        result != 0) {
        return ChannelFailed(flash, result, "cannot read the flash's status");
    }
    flash.status = status;
    if (address + length <= begin || address >= end) {
        return 0;
    }
    if (!placed) {
        return Fail(flash, FLASH_STATUS_PROTECTED,
                    "the flash's protect bits (" + Registers(status, status2) +
                        ") guard an area whose place depends on the part's layout: taken as the "
                        "whole part" +
                        kUnprotectFirst);
    }
    return Fail(flash, FLASH_STATUS_PROTECTED,
                "the area " + Hex(begin) + " to " + Hex(end - 1) + " is protected (" +
                    Registers(status, status2) + " has block-protect bits set)" + kUnprotectFirst);
}

StatusCode NotTaken(SpiFlash &flash, const char *what, uint64_t address, Taken taken) {
    const std::string at = std::string(what) + " at " + Hex(address);
    switch (taken) {
        case Taken::StillBusy:
            return Fail(flash, FLASH_STATUS_TIMEOUT, at + " did not finish: the flash stayed busy");
        case Taken::Ignored:
            return Fail(flash, FLASH_STATUS_REFUSED,
                        "the flash ignored " + at +
                            ": it reported it done and nothing changed, so its blocks are locked "
                            "(a power-up lock) or protected" +
                            ProtectionNote(flash) + kUnprotectFirst);
        case Taken::NotErased:
            return Fail(flash, FLASH_STATUS_NOT_ERASED,
                        "the page at " + Hex(address) +
                            " holds neither its data nor erased bytes after a page outlasted its "
                            "wait: it is not programmed over");
        default:
            break;
    }
    const Refusal &refusal = flash.device.refusal();
    if (refusal.how == Refusal::How::LatchKept) {
        return Fail(flash, FLASH_STATUS_REFUSED,
                    at + " did not take: the flash refused it, the area is protected" +
                        ProtectionNote(flash));
    }
    char shown[120];
    if (refusal.how == Refusal::How::Sticky) {
        std::snprintf(shown, sizeof shown, "status register 0x%02x: %s error, cleared",
                      refusal.status, (refusal.status & 0x40) != 0 ? "a program" : "an erase");
    } else {
        std::snprintf(shown, sizeof shown, "flag status 0x%02x: %s error%s, cleared",
                      refusal.status, (refusal.status & 0x10) != 0 ? "a program" : "an erase",
                      (refusal.status & 0x02) != 0 ? " and a protection error" : "");
    }
    return Fail(flash, FLASH_STATUS_REFUSED,
                "the flash refused " + at + " (" + shown + "): protected?" + ProtectionNote(flash));
}

StatusCode EraseOne(SpiFlash &flash, uint64_t at, const EraseType &type) {
    Taken taken = Taken::Yes;
    if (const StatusCode status = flash.device.Erase(at, type, &taken); status != 0) {
        return ChannelFailed(flash, status, "the erase at " + Hex(at) + " failed");
    }
    return taken == Taken::Yes ? 0 : NotTaken(flash, "the erase", at, taken);
}

// [address, address + length) in pieces, a stop honoured before each.
StatusCode ReadRange(SpiFlash &flash, uint64_t address, uint8_t *data, uint64_t length,
                     const char *phase, Reporter &reporter) {
    reporter.Report(phase, 0, length);
    for (uint64_t done = 0; done < length;) {
        if (reporter.stopAsked()) {
            return Stopped(flash, phase, address + done);
        }
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(kReadPiece, length - done));
        if (const StatusCode status = flash.device.Read(address + done, data + done, piece);
            status != 0) {
            return ChannelFailed(flash, status, "the read at " + Hex(address + done) + " failed");
        }
        done += piece;
        reporter.Report(phase, done, length);
    }
    return 0;
}

// The part from `address` against `expected` (NULL: erased), a piece at a time.
StatusCode Compare(SpiFlash &flash, uint64_t address, const uint8_t *expected, uint64_t length,
                   const char *phase, Reporter &reporter, uint64_t *firstDifference) {
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kReadPiece, length)));
    reporter.Report(phase, 0, length);
    for (uint64_t done = 0; done < length;) {
        if (reporter.stopAsked()) {
            return Stopped(flash, phase, address + done);
        }
        const auto size = static_cast<uint32_t>(std::min<uint64_t>(kReadPiece, length - done));
        if (const StatusCode status = flash.device.Read(address + done, piece.data(), size);
            status != 0) {
            return ChannelFailed(flash, status, "the read at " + Hex(address + done) + " failed");
        }
        for (uint32_t i = 0; i < size; ++i) {
            const uint8_t want = expected != nullptr ? expected[done + i] : 0xFF;
            if (piece[i] != want) {
                const uint64_t at = address + done + i;
                if (firstDifference != nullptr) {
                    *firstDifference = at;
                }
                char text[96];
                std::snprintf(text, sizeof text,
                              "verify failed: first difference at %s: 0x%02x expected, 0x%02x "
                              "read",
                              Hex(at).c_str(), want, piece[i]);
                return Fail(flash, FLASH_STATUS_MISMATCH, text + ProtectionNote(flash));
            }
        }
        done += size;
        reporter.Report(phase, done, length);
    }
    return 0;
}

// One step of a write: its erase, then its pages in batches. A stop is honoured only between
// the batches of a step without an erase: an erased block gets all it must hold first.
StatusCode RunStep(SpiFlash &flash, const WritePlan &plan, const Step &step, Reporter &reporter,
                   FlashWriteReport *report) {
    const Geometry &geometry = flash.geometry;
    const uint64_t total = plan.end - plan.begin;
    if (step.erase >= 0) {
        if (const StatusCode status =
                EraseOne(flash, step.begin, geometry.erases[static_cast<size_t>(step.erase)]);
            status != 0) {
            return status;
        }
        ++report->erases;
    }
    for (size_t first = 0; first < step.pages.size(); first += kPageBatch) {
        if (step.erase < 0 && first > 0 && reporter.stopAsked()) {
            report->stoppedAt = step.pages[first];
            return Stopped(flash, "the write", step.pages[first]);
        }
        std::vector<PageWrite> batch;
        for (size_t i = first; i < std::min(first + kPageBatch, step.pages.size()); ++i) {
            batch.push_back(
                PageWrite{step.pages[i], plan.target.data() + (step.pages[i] - plan.begin)});
        }
        size_t done = 0;
        Taken taken = Taken::Yes;
        if (const StatusCode status = flash.device.Program(batch, &done, &taken); status != 0) {
            return ChannelFailed(
                flash, status,
                "the program at " + Hex(batch[done < batch.size() ? done : 0].address) + " failed");
        }
        report->pages += static_cast<uint32_t>(done);
        if (taken != Taken::Yes) {
            return NotTaken(flash, "the program", batch[done].address, taken);
        }
        reporter.Report("writing",
                        std::min(batch.back().address + geometry.pageSize, step.end) - plan.begin,
                        total);
    }
    reporter.Report("writing", step.end - plan.begin, total);
    return 0;
}

}  // namespace

void Reporter::Report(const char *phase, uint64_t done, uint64_t total) {
    if (progress_ != nullptr && progress_->callback != nullptr &&
        progress_->callback(phase, done, total, progress_->context) != 0) {
        stopAsked_ = true;
    }
}

StatusCode Identify(SpiFlash &flash) {
    Identity identity;
    if (const StatusCode status = flash.device.Identify(&identity); status != 0) {
        return ChannelFailed(flash, status, "cannot read the flash's identification");
    }
    if (identity.stillBusy) {
        char text[120];
        std::snprintf(text, sizeof text,
                      "the flash stayed busy for %.0f s after an earlier operation (status "
                      "register 0x%02x)",
                      identity.waitedUs / 1e6, identity.status);
        return Fail(flash, FLASH_STATUS_TIMEOUT, text);
    }
    char id[16];
    std::snprintf(id, sizeof id, "%02x %02x %02x", identity.id[0], identity.id[1], identity.id[2]);
    const bool answered =
        std::any_of(identity.id, identity.id + 3, [](uint8_t b) { return b != 0xFF; }) &&
        std::any_of(identity.id, identity.id + 3, [](uint8_t b) { return b != 0x00; });
    if (!answered) {
        return Fail(flash, FLASH_STATUS_NO_FLASH,
                    std::string("no flash answers (identification ") + id + ")");
    }
    if (identity.size == 0) {
        return Fail(flash, FLASH_STATUS_NO_SIZE, std::string("flash ") + id + " tells no size");
    }
    flash.geometry = UniformGeometry(identity.size, identity.pageSize, identity.erases);
    if (!identity.regions.empty()) {
        flash.geometry.regions = identity.regions;
    }
    flash.status = identity.status;
    return 0;
}

StatusCode Read(SpiFlash &flash, uint64_t address, uint8_t *data, uint64_t length,
                Reporter &reporter) {
    if (const StatusCode status = Within(flash, address, length, "the read"); status != 0) {
        return status;
    }
    return ReadRange(flash, address, data, length, "reading", reporter);
}

StatusCode Verify(SpiFlash &flash, uint64_t address, const uint8_t *data, uint64_t length,
                  Reporter &reporter, uint64_t *firstDifference) {
    if (const StatusCode status = Within(flash, address, length, "the verify"); status != 0) {
        return status;
    }
    return Compare(flash, address, data, length, "verifying", reporter, firstDifference);
}

StatusCode Write(SpiFlash &flash, uint64_t address, const uint8_t *data, uint64_t length,
                 bool verify, Reporter &reporter, FlashWriteReport *report) {
    if (const StatusCode status = Within(flash, address, length, "the write"); status != 0) {
        return status;
    }
    if (length == 0) {
        return 0;
    }
    if (flash.geometry.erases.empty()) {
        return Fail(flash, FLASH_STATUS_REFUSED, "the flash tells no erase it takes");
    }
    if (const StatusCode status = CheckUnprotected(flash, address, length); status != 0) {
        return status;
    }
    // The units touched, read first: what they hold outside the data is kept, and those
    // already holding the data are left alone.
    uint64_t begin = 0;
    uint64_t end = 0;
    TouchedUnits(flash.geometry, address, length, &begin, &end);
    std::vector<uint8_t> current(static_cast<size_t>(end - begin));
    if (const StatusCode status =
            ReadRange(flash, begin, current.data(), current.size(), "reading", reporter);
        status != 0) {
        report->stoppedAt = begin;
        return status;
    }
    const WritePlan plan = PlanWrite(flash.geometry, address, data, length, current.data());
    report->sectors = plan.units;
    report->sectorsUnchanged = plan.unchanged;
    reporter.Report("writing", 0, end - begin);
    for (const Step &step : plan.steps) {
        if (reporter.stopAsked()) {
            report->stoppedAt = step.begin;
            return Stopped(flash, "the write", step.begin);
        }
        if (const StatusCode status = RunStep(flash, plan, step, reporter, report); status != 0) {
            if (step.erase >= 0) {
                // The kept bytes of this block may be gone from the chip.
                for (const Range &kept : plan.kept) {
                    const uint64_t from = std::max(kept.begin, step.begin);
                    const uint64_t to = std::min(kept.end, step.end);
                    if (from < to) {
                        report->keptBegin = report->keptEnd > 0 ? report->keptBegin : from;
                        report->keptEnd = to;
                    }
                }
            }
            return status;
        }
    }
    if (!verify) {
        return 0;
    }
    if (const StatusCode status =
            Compare(flash, begin, plan.target.data(), end - begin, "verifying", reporter, nullptr);
        status != 0) {
        return status;
    }
    report->verified = 1;
    return 0;
}

StatusCode Erase(SpiFlash &flash, uint64_t address, uint64_t length, Reporter &reporter,
                 uint32_t *erases) {
    if (flash.geometry.erases.empty()) {
        return Fail(flash, FLASH_STATUS_REFUSED, "the flash tells no erase it takes");
    }
    const ErasePlan plan = PlanErase(flash.geometry, address, length);
    if (!plan.offsetAligned || !plan.lengthAligned) {
        return Fail(flash, FLASH_STATUS_BAD_ALIGNMENT,
                    std::string(plan.offsetAligned ? "length " : "offset ") +
                        Hex(plan.offsetAligned ? length : address) +
                        " is not a multiple of the smallest erase, " + std::to_string(plan.unit) +
                        " bytes");
    }
    if (!plan.fits) {
        return Within(flash, address, length, "the erase");
    }
    if (const StatusCode status = CheckUnprotected(flash, address, length); status != 0) {
        return status;
    }
    reporter.Report("erasing", 0, length);
    for (const auto &[at, type] : plan.erases) {
        if (reporter.stopAsked()) {
            return Stopped(flash, "the erase", at);
        }
        const EraseType &erase = flash.geometry.erases[static_cast<size_t>(type)];
        if (const StatusCode status = EraseOne(flash, at, erase); status != 0) {
            return status;
        }
        ++*erases;
        reporter.Report("erasing", at + erase.size - address, length);
    }
    return Compare(flash, address, nullptr, length, "checking", reporter, nullptr);
}

StatusCode EraseChip(SpiFlash &flash, Reporter &reporter) {
    const uint64_t size = flash.device.identity().size;
    if (const StatusCode status = CheckUnprotected(flash, 0, size); status != 0) {
        return status;
    }
    reporter.Report("erasing", 0, size);
    Taken taken = Taken::Yes;
    if (const StatusCode status = flash.device.EraseChip(&taken); status != 0) {
        return ChannelFailed(flash, status, "the chip erase failed");
    }
    if (taken != Taken::Yes) {
        return NotTaken(flash, "the chip erase", 0, taken);
    }
    reporter.Report("erasing", size, size);
    return Compare(flash, 0, nullptr, size, "checking", reporter, nullptr);
}

StatusCode Unprotect(SpiFlash &flash) {
    Unprotected result;
    if (const StatusCode status = flash.device.Unprotect(&result); status != 0) {
        return ChannelFailed(flash, status, "the unprotect failed");
    }
    flash.status = result.status1;
    const bool complement = result.status2 >= 0 && (result.status2 & 0x40) != 0;
    if ((result.status1 & kStatusProtect) != 0 || complement) {
        return Fail(flash, FLASH_STATUS_PROTECTED,
                    "the protect bits stay set: " + Registers(result.status1, result.status2));
    }
    return 0;
}

}  // namespace spiflash
