// spibridge-flash: reads, writes, erases and verifies a serial NOR flash on one chip select of a
// channel, through the library's public calls only. A write erases only the sectors it needs,
// with the largest erase that fits, skips those already holding the data, and checks the result.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "flash.h"
#include "options.h"
#include "progress.h"
#include "session.h"
#include "spibridge.h"
#include "values.h"

const char kProgramName[] = "spibridge-flash";

namespace {

// --- Ctrl-C ---------------------------------------------------------------------------------

volatile std::sig_atomic_t gStop = 0;

extern "C" void OnSignal(int) {
    gStop = 1;
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

int Error(const std::string &what) {
    std::fprintf(stderr, "%s: %s\n", kProgramName, what.c_str());
    return 1;
}

// --- The operations -------------------------------------------------------------------------

class Programmer {
  public:
    Programmer(const Options &options, DeviceHandle handle, uint32_t clockHz)
        : options_(options),
          clockHz_(clockHz),
          flash_(handle, clockHz, Times(options)),
          showProgress_(!options.quiet && isatty(fileno(stderr)) != 0) {}

    int Run() {
        FlashInfo info;
        if (const StatusCode status = flash_.Identify(&info); status != 0) {
            return Failed("cannot read the flash's identification", status);
        }
        const bool blank = (info.id[0] == 0xFF && info.id[1] == 0xFF && info.id[2] == 0xFF) ||
                           (info.id[0] == 0 && info.id[1] == 0 && info.id[2] == 0);
        if (blank) {
            return Error("no flash answers on chip select " + std::to_string(options_.channel.cs) +
                         " (identification " + IdText(info) + ")");
        }
        if (info.size == 0) {
            return Error("flash " + IdText(info) + " tells no size");
        }
        switch (*options_.command) {
            case Command::Id:
                return RunId(info);
            case Command::Read:
                return RunRead(info);
            case Command::Write:
                return RunWrite(info);
            case Command::Erase:
                return RunErase(info);
            case Command::Verify:
                return RunVerify(info);
        }
        return 1;
    }

  private:
    static FlashTimes Times(const Options &options) {
        FlashTimes times;
        times.pageUs = options.pageUs;
        return times;
    }

    static std::string IdText(const FlashInfo &info) {
        char text[16];
        std::snprintf(text, sizeof text, "%02x %02x %02x", info.id[0], info.id[1], info.id[2]);
        return text;
    }

    int RunId(const FlashInfo &info) {
        std::string erases;
        for (const EraseType &type : info.erases) {
            erases += " " + Size(type.size);
        }
        std::printf("id %s, %llu bytes (%s, %s), erase%s\n", IdText(info).c_str(),
                    static_cast<unsigned long long>(info.size),
                    Size(static_cast<double>(info.size)).c_str(),
                    info.sizeFromTable ? "parameter table" : "identification", erases.c_str());
        return 0;
    }

    // A range of the chip asked for: its end must lie within the chip.
    int Within(const FlashInfo &info, uint64_t offset, uint64_t length, const char *what) {
        if (offset > info.size || length > info.size - offset) {
            return Error(std::string(what) + " of " + std::to_string(length) + " bytes at " +
                         Hex(offset) + " ends beyond the chip's " + std::to_string(info.size) +
                         " bytes");
        }
        return 0;
    }

    int Interrupted(const char *what, uint64_t address) {
        return Error(std::string("interrupted: ") + what + " stopped at " + Hex(address) +
                     ", after the operation in flight");
    }

    // Reads [offset, offset + size) into data, in pieces; 0, or the exit status.
    int ReadRange(uint64_t offset, uint8_t *data, uint64_t size, const char *label) {
        Progress progress(label, size, showProgress_);
        for (uint64_t done = 0; done < size;) {
            if (gStop) {
                return Interrupted(label, offset + done);
            }
            const uint32_t piece =
                static_cast<uint32_t>(std::min<uint64_t>(FLASH_READ_PIECE, size - done));
            if (const StatusCode status = flash_.Read(offset + done, data + done, piece);
                status != 0) {
                return Failed("the read at " + Hex(offset + done) + " failed", status);
            }
            done += piece;
            progress.Add(piece);
        }
        return 0;
    }

    bool LoadFile(std::vector<uint8_t> *data) {
        std::ifstream in(options_.file, std::ios::binary);
        if (!in) {
            Error("cannot read '" + options_.file + "': " + std::strerror(errno));
            return false;
        }
        data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            Error("cannot read '" + options_.file + "'");
            return false;
        }
        return true;
    }

    // "1 page", "2 pages": the summary's counts.
    static std::string Count(uint64_t n, const char *thing) {
        return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
    }

    void Summary(const char *what, uint64_t bytes, uint64_t address, const std::string &extra) {
        if (options_.quiet) {
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        std::printf("%s %llu bytes at %s in %.2f s (%s/s)%s\n", what,
                    static_cast<unsigned long long>(bytes), Hex(address).c_str(), seconds,
                    Size(seconds > 0 ? static_cast<double>(bytes) / seconds : 0).c_str(),
                    extra.c_str());
        std::fflush(stdout);
    }

    int RunRead(const FlashInfo &info) {
        const uint64_t offset = options_.offset.value_or(0);
        if (offset >= info.size) {
            return Within(info, offset, 1, "the read");
        }
        const uint64_t length = options_.length.value_or(info.size - offset);
        if (const int status = Within(info, offset, length, "the read"); status != 0) {
            return status;
        }
        std::vector<uint8_t> data(length);
        start_ = Clock::now();
        if (const int status = ReadRange(offset, data.data(), length, "reading"); status != 0) {
            return status;
        }
        std::ofstream out(options_.file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data.data()),
                  static_cast<std::streamsize>(data.size()));
        out.close();
        if (!out) {
            return Error("cannot write '" + options_.file + "'");
        }
        Summary("read", length, offset, "");
        return 0;
    }

    // Compares the flash from offset with data; 0, or the exit status after naming the first
    // difference.
    int Compare(uint64_t offset, const std::vector<uint8_t> &data, const char *label) {
        std::vector<uint8_t> flash(data.size());
        if (const int status = ReadRange(offset, flash.data(), data.size(), label); status != 0) {
            return status;
        }
        const auto mismatch = std::mismatch(data.begin(), data.end(), flash.begin());
        if (mismatch.first == data.end()) {
            return 0;
        }
        const uint64_t at = offset + static_cast<uint64_t>(mismatch.first - data.begin());
        char text[96];
        std::snprintf(text, sizeof text,
                      "verify failed: first difference at %s: 0x%02x expected, 0x%02x read",
                      Hex(at).c_str(), *mismatch.first, *mismatch.second);
        return Error(text + ProtectionNote());
    }

    // What the status register says about protection, for a message on a write that did not
    // take.
    std::string ProtectionNote() {
        uint8_t status = 0;
        if (flash_.ReadStatus(&status) == 0 && (status & FLASH_STATUS_PROTECT) != 0) {
            char text[96];
            std::snprintf(text, sizeof text,
                          " (the area is protected: status register 0x%02x has block-protect bits "
                          "set)",
                          status);
            return text;
        }
        return "";
    }

    // Writes and erases are refused up front where the part's block protection guards them.
    int CheckUnprotected(uint64_t offset, uint64_t length) {
        uint8_t status = 0;
        uint64_t begin = 0;
        uint64_t end = 0;
        if (const StatusCode result = flash_.ProtectedArea(&status, &begin, &end); result != 0) {
            return Failed("cannot read the flash's status", result);
        }
        if (offset + length <= begin || offset >= end) {
            return 0;
        }
        char text[200];
        std::snprintf(text, sizeof text,
                      "the area %s to %s is protected (status register 0x%02x has block-protect "
                      "bits set): it takes no program or erase",
                      Hex(begin).c_str(), Hex(end - 1).c_str(), status);
        return Error(text);
    }

    int NotTaken(const char *what, uint64_t address, Taken taken) {
        if (taken == Taken::StillBusy) {
            return Error(std::string(what) + " at " + Hex(address) +
                         " did not finish: the flash stayed busy");
        }
        return Error(std::string(what) + " at " + Hex(address) +
                     " did not take: the flash refused it, the area is protected" +
                     ProtectionNote());
    }

    int RunVerify(const FlashInfo &info) {
        std::vector<uint8_t> data;
        if (!LoadFile(&data)) {
            return 1;
        }
        const uint64_t offset = options_.offset.value_or(0);
        if (const int status = Within(info, offset, data.size(), "FILE"); status != 0) {
            return status;
        }
        start_ = Clock::now();
        if (const int status = Compare(offset, data, "verifying"); status != 0) {
            return status;
        }
        Summary("verified", data.size(), offset, "");
        return 0;
    }

    int RunErase(const FlashInfo &info) {
        if (const int status =
                CheckUnprotected(options_.offset.value_or(0), options_.length.value_or(info.size));
            status != 0) {
            return status;
        }
        start_ = Clock::now();
        if (options_.all) {
            Taken taken = Taken::Yes;
            if (const StatusCode status = flash_.EraseChip(&taken); status != 0) {
                return Failed("the chip erase failed", status);
            }
            if (taken != Taken::Yes) {
                return NotTaken("the chip erase", 0, taken);
            }
            if (const int status = Compare(0, std::vector<uint8_t>(info.size, 0xFF), "checking");
                status != 0) {
                return status;
            }
            Summary("erased", info.size, 0, "");
            return 0;
        }
        const uint64_t offset = *options_.offset;
        const uint64_t length = *options_.length;
        const uint32_t unit = info.erases.front().size;
        if (offset % unit != 0 || length % unit != 0) {
            std::fprintf(stderr, "%s: %s %s is not a multiple of the smallest erase, %u bytes\n%s",
                         kProgramName, offset % unit != 0 ? "offset" : "length",
                         Hex(offset % unit != 0 ? offset : length).c_str(), unit, kFlashUsage);
            return 2;
        }
        if (const int status = Within(info, offset, length, "the erase"); status != 0) {
            return status;
        }
        Progress progress("erasing", length, showProgress_);
        uint32_t erases = 0;
        for (uint64_t at = offset; at < offset + length;) {
            if (gStop) {
                return Interrupted("the erase", at);
            }
            const EraseType &type = Largest(info, at, offset + length, nullptr);
            if (const int status = EraseOne(at, type); status != 0) {
                return status;
            }
            ++erases;
            at += type.size;
            progress.Add(type.size);
        }
        if (const int status = Compare(offset, std::vector<uint8_t>(length, 0xFF), "checking");
            status != 0) {
            return status;
        }
        Summary("erased", length, offset, ", " + Count(erases, "erase"));
        return 0;
    }

    // The largest erase that starts at `at`, aligned, and ends by `end`, covering only units
    // that need it (needs: one flag per smallest unit from `at`, or null: all do).
    static const EraseType &Largest(const FlashInfo &info, uint64_t at, uint64_t end,
                                    const std::vector<bool> *needs) {
        const uint32_t unit = info.erases.front().size;
        for (auto type = info.erases.rbegin(); type != info.erases.rend(); ++type) {
            if (at % type->size != 0 || end - at < type->size) {
                continue;
            }
            bool covered = true;
            for (uint64_t i = 0; needs != nullptr && i < type->size / unit; ++i) {
                covered = covered && i < needs->size() && (*needs)[i];
            }
            if (covered) {
                return *type;
            }
        }
        return info.erases.front();
    }

    int EraseOne(uint64_t at, const EraseType &type) {
        Taken taken = Taken::Yes;
        if (const StatusCode status = flash_.Erase(at, type, &taken); status != 0) {
            return Failed("the erase at " + Hex(at) + " failed", status);
        }
        return taken == Taken::Yes ? 0 : NotTaken("the erase", at, taken);
    }

    int ProgramPages(const std::vector<PageWrite> &pages) {
        for (size_t first = 0; first < pages.size(); first += FLASH_PAGE_BATCH) {
            if (gStop) {
                return Interrupted("the write", pages[first].address);
            }
            const std::vector<PageWrite> batch(
                pages.begin() + static_cast<std::ptrdiff_t>(first),
                pages.begin() +
                    static_cast<std::ptrdiff_t>(std::min(first + FLASH_PAGE_BATCH, pages.size())));
            size_t done = 0;
            Taken taken = Taken::Yes;
            if (const StatusCode status = flash_.Program(batch, &done, &taken); status != 0) {
                return Failed("the program at " +
                                  Hex(batch[done < batch.size() ? done : 0].address) + " failed",
                              status);
            }
            pagesWritten_ += done;
            if (taken != Taken::Yes) {
                return NotTaken("the program", batch[done].address, taken);
            }
        }
        return 0;
    }

    int RunWrite(const FlashInfo &info) {
        std::vector<uint8_t> data;
        if (!LoadFile(&data)) {
            return 1;
        }
        const uint64_t offset = options_.offset.value_or(0);
        if (offset > info.size || data.size() > info.size - offset) {
            return Error("'" + options_.file + "' holds " + std::to_string(data.size()) +
                         " bytes: more than the chip's " + std::to_string(info.size) +
                         " bytes take from " + Hex(offset));
        }
        if (data.empty()) {
            return Error("'" + options_.file + "' is empty");
        }
        if (const int status = CheckUnprotected(offset, data.size()); status != 0) {
            return status;
        }
        start_ = Clock::now();
        // The sectors touched, read first: what they hold outside the file is kept, and those
        // already holding the data are left alone.
        const uint32_t unit = info.erases.front().size;
        const uint64_t first = offset / unit * unit;
        const uint64_t end = (offset + data.size() + unit - 1) / unit * unit;
        std::vector<uint8_t> now(end - first);
        if (const int status = ReadRange(first, now.data(), now.size(), "reading"); status != 0) {
            return status;
        }
        std::vector<uint8_t> target = now;
        std::copy(data.begin(), data.end(),
                  target.begin() + static_cast<std::ptrdiff_t>(offset - first));
        // Per sector: nothing to do, a program alone (it only clears bits), or an erase first.
        const size_t units = static_cast<size_t>((end - first) / unit);
        std::vector<bool> needsErase(units);
        std::vector<bool> same(units);
        uint32_t skipped = 0;
        for (size_t u = 0; u < units; ++u) {
            const size_t at = u * unit;
            same[u] = std::equal(target.begin() + static_cast<std::ptrdiff_t>(at),
                                 target.begin() + static_cast<std::ptrdiff_t>(at + unit),
                                 now.begin() + static_cast<std::ptrdiff_t>(at));
            bool clearsOnly = true;
            for (size_t i = at; i < at + unit && clearsOnly; ++i) {
                clearsOnly = (now[i] & target[i]) == target[i];
            }
            needsErase[u] = !clearsOnly;
            skipped += same[u] ? 1 : 0;
        }
        Progress progress("writing", end - first, showProgress_);
        uint32_t erases = 0;
        for (size_t u = 0; u < units;) {
            const uint64_t at = first + u * unit;
            size_t span = 1;
            if (needsErase[u]) {
                if (gStop) {
                    return Interrupted("the write", at);
                }
                const std::vector<bool> needs(needsErase.begin() + static_cast<std::ptrdiff_t>(u),
                                              needsErase.end());
                const EraseType &type = Largest(info, at, end, &needs);
                if (const int status = EraseOne(at, type); status != 0) {
                    return status;
                }
                ++erases;
                span = type.size / unit;
                std::fill(now.begin() + static_cast<std::ptrdiff_t>(u * unit),
                          now.begin() + static_cast<std::ptrdiff_t>((u + span) * unit), 0xFF);
            }
            // The pages of these sectors that differ from what the flash holds now.
            std::vector<PageWrite> pages;
            for (size_t at2 = u * unit; at2 < (u + span) * unit; at2 += FLASH_PAGE) {
                if (!std::equal(target.begin() + static_cast<std::ptrdiff_t>(at2),
                                target.begin() + static_cast<std::ptrdiff_t>(at2 + FLASH_PAGE),
                                now.begin() + static_cast<std::ptrdiff_t>(at2))) {
                    pages.push_back(PageWrite{first + at2, target.data() + at2});
                }
            }
            if (const int status = ProgramPages(pages); status != 0) {
                return status;
            }
            progress.Add(span * unit);
            u += span;
        }
        const double writeSeconds = std::chrono::duration<double>(Clock::now() - start_).count();
        if (!options_.noVerify) {
            if (const int status = Compare(offset, data, "verifying"); status != 0) {
                return status;
            }
        }
        char seconds[64];
        std::snprintf(seconds, sizeof seconds, " (%.2f s before the check)", writeSeconds);
        Summary("wrote", data.size(), offset,
                ", " + Count(erases, "erase") + ", " + Count(pagesWritten_, "page") + ", " +
                    std::to_string(skipped) + " of " + Count(units, "sector") + " unchanged" +
                    (options_.noVerify ? ", not verified" : ", verified") + seconds);
        return 0;
    }

    using Clock = std::chrono::steady_clock;
    const Options &options_;
    uint32_t clockHz_;
    Flash flash_;
    bool showProgress_;
    Clock::time_point start_ = Clock::now();
    size_t pagesWritten_ = 0;
};

int Run(const Options &options) {
    Driver driver;
    if (const int status = driver.Load(false); status != 0) {
        return status;
    }
    Channel channel;
    if (const int status = channel.Open(options.channel, 30000000); status != 0) {
        return status;
    }
    uint32_t clockHz = 0;
    if (const StatusCode status = SPI_GetClock(channel.handle(), &clockHz, nullptr); status != 0) {
        return Failed("cannot tell the clock of channel " + std::to_string(channel.index()),
                      status);
    }
    const int result = Programmer(options, channel.handle(), clockHz).Run();
    const int closed = channel.Close();
    return result != 0 ? result : closed;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (const int status = ParseArguments(argc, argv, &options); status >= 0) {
        return status;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    try {
        return Run(options);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "%s: out of memory\n", kProgramName);
        return 1;
    }
}
