#include "operations.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "recovery.h"

namespace spiflash {
namespace {

// Offsets and addresses are shown in hex, lengths and sizes as a count of bytes.
std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Bytes(uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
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
                std::string(what) + " of " + Bytes(length) + " at " + Hex(address) +
                    " ends beyond the chip's " + Bytes(size));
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
    if (const StatusCode result = ReadStatus(flash, &status, &status2, &begin, &end, &placed);
        result != 0) {
        return result;
    }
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
                            " reads back neither its data nor erased bytes: it is not programmed "
                            "over");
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

// One step of a write: its erase, then its pages in batches from `program`. A stop is honoured
// only between the batches of a step without an erase: an erased block gets all it must hold
// first. A stop asked for at once (a negative answer) is honoured after any batch.
StatusCode RunStep(SpiFlash &flash, const WritePlan &plan, const std::vector<uint8_t> &program,
                   const Step &step, Reporter &reporter, FlashWriteReport *report) {
    const Geometry &geometry = flash.geometry;
    const uint64_t total = plan.end - plan.begin;
    if (step.erase >= 0) {
        if (const StatusCode status =
                EraseOne(flash, step.begin, geometry.erases[static_cast<size_t>(step.erase)]);
            status != 0) {
            return status;
        }
        ++report->erases;
        reporter.Report("writing", step.begin - plan.begin, total);
    }
    for (size_t first = 0; first < step.pages.size(); first += kPageBatch) {
        if (reporter.stopNow() || (step.erase < 0 && first > 0 && reporter.stopAsked())) {
            report->stoppedAt = step.pages[first];
            return Stopped(flash, "the write", step.pages[first]);
        }
        std::vector<PageWrite> batch;
        for (size_t i = first; i < std::min(first + kPageBatch, step.pages.size()); ++i) {
            batch.push_back(
                PageWrite{step.pages[i], program.data() + (step.pages[i] - plan.begin)});
        }
        Programmed programmed;
        const StatusCode status = flash.device.Program(batch, &programmed);
        report->pages += static_cast<uint32_t>(programmed.pages);
        const uint64_t failedAt = batch[std::min(programmed.failed, batch.size() - 1)].address;
        if (status != 0) {
            return ChannelFailed(flash, status, "the program at " + Hex(failedAt) + " failed");
        }
        if (programmed.taken != Taken::Yes) {
            return NotTaken(flash, "the program", failedAt, programmed.taken);
        }
        reporter.Report("writing",
                        std::min(batch.back().address + geometry.pageSize, step.end) - plan.begin,
                        total);
    }
    reporter.Report("writing", step.end - plan.begin, total);
    return 0;
}

std::string IdText(const uint8_t id[3]) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x %02x", id[0], id[1], id[2]);
    return text;
}

// A recovery file is taken only by the write it was made for, on the part it was made on, and
// only when its ranges are what that write keeps: the touched units' bytes either side of the
// data.
StatusCode CheckRecovery(SpiFlash &flash, const std::string &path, const Recovery &found,
                         uint64_t address, uint64_t length, uint64_t begin, uint64_t end) {
    const Identity &part = flash.device.identity();
    if (!std::equal(found.id, found.id + 3, part.id) || found.size != part.size ||
        found.address != address || found.length != length) {
        return Fail(flash, FLASH_STATUS_RECOVERY,
                    "'" + path + "' keeps the bytes around a write of " + Bytes(found.length) +
                        " at " + Hex(found.address) + " on flash " + IdText(found.id) + " of " +
                        Bytes(found.size) + ", not this write's (" + Bytes(length) + " at " +
                        Hex(address) + " on flash " + IdText(part.id) + " of " + Bytes(part.size) +
                        "): run that write again to put them back");
    }
    for (const KeptRange &range : found.ranges) {
        const bool before = range.begin >= begin && range.end() == address;
        const bool after = range.begin == address + length && range.end() <= end;
        if (!before && !after) {
            return Fail(flash, FLASH_STATUS_RECOVERY,
                        "'" + path + "' keeps bytes at " + Hex(range.begin) + " to " +
                            Hex(range.end() - 1) + ", which this write does not keep");
        }
    }
    return 0;
}

}  // namespace

StatusCode ReadStatus(SpiFlash &flash, uint8_t *status, int *status2, uint64_t *begin,
                      uint64_t *end, bool *placed) {
    if (const StatusCode result = flash.device.ProtectedArea(status, begin, end, status2, placed);
        result != 0) {
        return ChannelFailed(flash, result, "cannot read the flash's status");
    }
    flash.status = *status;
    return 0;
}

void Reporter::Report(const char *phase, uint64_t done, uint64_t total) {
    if (progress_ == nullptr || progress_->callback == nullptr) {
        return;
    }
    const int answer = progress_->callback(phase, done, total, progress_->context);
    stopAsked_ = stopAsked_ || answer != 0;
    stopNow_ = stopNow_ || answer < 0;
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
                 const char *recoveryFile, bool verify, Reporter &reporter,
                 FlashWriteReport *report) {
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
    uint64_t begin = 0;
    uint64_t end = 0;
    TouchedUnits(flash.geometry, address, length, &begin, &end);

    // A recovery file left by this write: its bytes join the data, so they go back (programmed
    // where erased, erased again where something else is there) and are verified with it.
    const std::string path = recoveryFile != nullptr ? recoveryFile : "";
    Recovery kept;
    bool found = false;
    if (!path.empty()) {
        std::string why;
        const int loaded = LoadRecovery(path, &kept, &why);
        if (loaded < 0) {
            return Fail(flash, FLASH_STATUS_RECOVERY,
                        "the recovery file '" + path + "' cannot be used: " + why);
        }
        found = loaded > 0;
        if (found) {
            if (const StatusCode status =
                    CheckRecovery(flash, path, kept, address, length, begin, end);
                status != 0) {
                return status;
            }
        }
    }
    const uint8_t *writeData = data;
    uint64_t writeAt = address;
    uint64_t writeEnd = address + length;
    std::vector<uint8_t> whole;
    if (!kept.ranges.empty()) {
        writeAt = std::min(writeAt, kept.ranges.front().begin);
        writeEnd = std::max(writeEnd, kept.ranges.back().end());
        whole.resize(static_cast<size_t>(writeEnd - writeAt));
        std::copy(data, data + length, whole.begin() + static_cast<long>(address - writeAt));
        for (const KeptRange &range : kept.ranges) {
            std::copy(range.bytes.begin(), range.bytes.end(),
                      whole.begin() + static_cast<long>(range.begin - writeAt));
        }
        writeData = whole.data();
    }

    // Before anything is erased, a found file's bytes are all that may be missing.
    const Range foundSpan = kept.ranges.empty()
                                ? Range{0, 0}
                                : Range{kept.ranges.front().begin, kept.ranges.back().end()};
    const auto notYet = [&](StatusCode status) {
        if (found) {
            report->keptBegin = foundSpan.begin;
            report->keptEnd = foundSpan.end;
            std::snprintf(report->recoveryFile, sizeof report->recoveryFile, "%s", path.c_str());
        }
        return status;
    };

    // The units touched, read first: what they hold outside the data is kept, and those
    // already holding the data are left alone.
    std::vector<uint8_t> current(static_cast<size_t>(end - begin));
    if (const StatusCode status =
            ReadRange(flash, begin, current.data(), current.size(), "reading", reporter);
        status != 0) {
        report->stoppedAt = begin;
        return notYet(status);
    }
    const WritePlan plan =
        PlanWrite(flash.geometry, writeAt, writeData, writeEnd - writeAt, current.data());
    report->sectors = plan.units;
    report->sectorsUnchanged = plan.unchanged;
    const auto at = [&](uint64_t a) { return current.data() + (a - begin); };

    // What an erase takes is trusted only when read twice the same.
    std::vector<uint8_t> again;
    for (const Range &range : plan.kept) {
        again.resize(static_cast<size_t>(range.end - range.begin));
        for (uint64_t done = 0; done < again.size(); done += kReadPiece) {
            const auto piece =
                static_cast<uint32_t>(std::min<uint64_t>(kReadPiece, again.size() - done));
            if (const StatusCode status =
                    flash.device.Read(range.begin + done, again.data() + done, piece);
                status != 0) {
                return notYet(ChannelFailed(flash, status,
                                            "the read at " + Hex(range.begin + done) + " failed"));
            }
        }
        const auto differ = std::mismatch(again.begin(), again.end(), at(range.begin));
        if (differ.first != again.end()) {
            char text[200];
            std::snprintf(
                text, sizeof text,
                "two reads of the bytes the write keeps differ at %s (0x%02x, then "
                "0x%02x): the bytes read are not trusted, nothing erased",
                Hex(range.begin + static_cast<uint64_t>(differ.first - again.begin())).c_str(),
                *differ.second, *differ.first);
            return notYet(Fail(flash, FLASH_STATUS_UNSTABLE, text));
        }
    }

    // Before the first erase, its kept bytes go to the disk too.
    bool madeFile = false;
    if (!path.empty() && !plan.kept.empty()) {
        uint64_t bytes = 0;
        for (const Range &range : plan.kept) {
            kept.ranges.push_back(
                KeptRange{range.begin, std::vector<uint8_t>(at(range.begin), at(range.end))});
            bytes += range.end - range.begin;
        }
        std::sort(kept.ranges.begin(), kept.ranges.end(),
                  [](const KeptRange &a, const KeptRange &b) { return a.begin < b.begin; });
        const Identity &part = flash.device.identity();
        std::copy(part.id, part.id + 3, kept.id);
        kept.size = part.size;
        kept.address = address;
        kept.length = length;
        kept.dataCrc = Crc32(data, static_cast<size_t>(length));
        reporter.Report("keeping", 0, bytes);
        std::string why;
        if (!SaveRecovery(path, kept, &why)) {
            return notYet(
                Fail(flash, FLASH_STATUS_RECOVERY,
                     "cannot write the recovery file '" + path + "': " + why + "; nothing erased"));
        }
        madeFile = !found;
        reporter.Report("keeping", bytes, bytes);
    }
    const bool haveFile = found || madeFile;
    // The kept bytes, and those of them not on the chip now (a found file's, before the write).
    std::vector<Range> guarded;
    std::vector<Range> missing;
    if (haveFile) {
        for (const KeptRange &range : kept.ranges) {
            guarded.push_back(Range{range.begin, range.end()});
            if (!std::equal(range.bytes.begin(), range.bytes.end(), at(range.begin))) {
                missing.push_back(guarded.back());
            }
        }
    } else {
        guarded = plan.kept;
    }
    const auto within = [](const Range &range, const Step &step) {
        return range.begin >= step.begin && range.end <= step.end;
    };
    bool erased = false;
    const auto failed = [&](StatusCode status) {
        for (const Range &range : missing) {
            report->keptBegin = report->keptEnd > 0 ? report->keptBegin : range.begin;
            report->keptEnd = range.end;
        }
        if (madeFile && !erased) {
            RemoveRecovery(path);  // the chip holds all it held
        } else if (haveFile) {
            std::snprintf(report->recoveryFile, sizeof report->recoveryFile, "%s", path.c_str());
        }
        return status;
    };

    // Outside the data, a page without an erase gets ones: its bytes there stay as they are
    // whatever the read said of them.
    std::vector<uint8_t> program = plan.target;
    for (const Step &step : plan.steps) {
        if (step.erase >= 0) {
            continue;
        }
        for (uint64_t a = step.begin; a < step.end; ++a) {
            if (a < writeAt || a >= writeEnd) {
                program[static_cast<size_t>(a - begin)] = 0xFF;
            }
        }
    }
    reporter.Report("writing", 0, end - begin);
    for (const Step &step : plan.steps) {
        if (reporter.stopAsked()) {
            report->stoppedAt = step.begin;
            return failed(Stopped(flash, "the write", step.begin));
        }
        if (step.erase >= 0) {
            erased = true;
            for (const Range &range : guarded) {
                if (within(range, step) &&
                    std::none_of(missing.begin(), missing.end(),
                                 [&](const Range &m) { return m.begin == range.begin; })) {
                    missing.push_back(range);
                }
            }
            std::sort(missing.begin(), missing.end(),
                      [](const Range &a, const Range &b) { return a.begin < b.begin; });
        }
        if (const StatusCode status = RunStep(flash, plan, program, step, reporter, report);
            status != 0) {
            return failed(status);
        }
        missing.erase(std::remove_if(missing.begin(), missing.end(),
                                     [&](const Range &range) { return within(range, step); }),
                      missing.end());
    }
    if (verify) {
        uint64_t difference = 0;
        if (const StatusCode status = Compare(flash, begin, plan.target.data(), end - begin,
                                              "verifying", reporter, &difference);
            status != 0) {
            // A kept byte read back wrong is not on the chip, as far as anyone can tell.
            if (status == FLASH_STATUS_MISMATCH &&
                (difference < address || difference >= address + length)) {
                missing = guarded;
            }
            return failed(status);
        }
        report->verified = 1;
    } else if (haveFile) {
        // The file goes only once what it holds is on the chip.
        for (const KeptRange &range : kept.ranges) {
            if (const StatusCode status =
                    Compare(flash, range.begin, range.bytes.data(), range.bytes.size(), "verifying",
                            reporter, nullptr);
                status != 0) {
                if (status == FLASH_STATUS_MISMATCH) {
                    missing = guarded;
                }
                return failed(status);
            }
        }
    }
    if (haveFile) {
        RemoveRecovery(path);
    }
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
                    (plan.offsetAligned ? "length " + Bytes(length) : "offset " + Hex(address)) +
                        " is not a multiple of the smallest erase, " + Bytes(plan.unit));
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
