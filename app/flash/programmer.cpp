// One part of a spibridge-flash run: the engine's calls for the command, and what the user sees
// of them (the lines, the bar, the summary).
#include "programmer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "files.h"
#include "progress.h"
#include "session.h"
#include "signals.h"
#include "spibridge.h"
#include "spiflash.h"
#include "values.h"

namespace {

// --- Ctrl-C ---------------------------------------------------------------------------------

// The engine's answer to a stop request: the first (Ctrl-C, SIGTERM or a closed pipe) stops it
// where nothing promised is lost; a second after the transaction in flight, the erased bytes
// left in the recovery file.
int StopAnswer() {
    return StopRequests() >= 2 ? -1 : StopSignal() != 0 ? 1 : 0;
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string RegistersText(uint8_t status1, int32_t status2) {
    char text[64];
    if (status2 < 0) {
        std::snprintf(text, sizeof text, "status register 0x%02x", status1);
    } else {
        std::snprintf(text, sizeof text, "status registers 0x%02x, 0x%02x", status1,
                      static_cast<unsigned>(status2));
    }
    return text;
}

// "1 page", "2 pages": the summary's counts.
std::string Count(uint64_t n, const char *thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

std::string TooLargeText(const std::string &file, uint64_t size, uint64_t chipSize,
                         uint64_t offset) {
    return "'" + file + "' holds " + Count(size, "byte") + ": more than the chip's " +
           std::to_string(chipSize) + " bytes take from " + Hex(offset);
}

// Standard input whole, in pieces, refused as soon as it holds more than `room`.
int LoadInput(uint64_t chipSize, uint64_t offset, uint64_t room, std::vector<uint8_t> *data) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    std::vector<uint8_t> piece(1 << 16);
    for (;;) {
        if (StopSignal() != 0) {
            Error("interrupted: reading standard input stopped");
            return Interrupted();
        }
        const size_t got = std::fread(piece.data(), 1, piece.size(), stdin);
        if (got == 0) {
            break;
        }
        if (got > room - data->size()) {
            data->clear();
            return Error("standard input holds more than the chip's " + std::to_string(chipSize) +
                         " bytes take from " + Hex(offset));
        }
        data->insert(data->end(), piece.begin(), piece.begin() + static_cast<long>(got));
    }
    if (std::ferror(stdin)) {
        return Error(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    return 0;
}

}  // namespace

int Error(const std::string &what) {
    Say(stderr, std::string(kProgramName) + ": " + what);
    return 1;
}

int Interrupted() {
    const int status = StopExitStatus();
    return status != 0 ? status : 1;
}

int LoadImage(const Options &options, uint64_t chipSize, uint64_t offset,
              std::vector<uint8_t> *data) {
    const uint64_t room = offset < chipSize ? chipSize - offset : 0;
    const std::string &file = options.file;
    if (IsStandardStream(file)) {
        return LoadInput(chipSize, offset, room, data);
    }
    std::string why;
    if (ReadInputFile(file, room, data, &why, [] { return StopSignal() != 0; })) {
        return 0;
    }
    if (StopSignal() != 0) {
        Error("interrupted: reading '" + file + "' stopped");
        return Interrupted();
    }
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(file, error);
    if (!error && std::filesystem::is_regular_file(file, error) && size > room) {
        return Error(TooLargeText(file, size, chipSize, offset));
    }
    return Error(why);
}

// --- The progress bar ---------------------------------------------------------------------

// What the engine reports of one part, drawn: a bar per phase on the part's row. Its answer
// carries Ctrl-C to the engine, which stops at the next point where nothing it promised is
// lost.
class ProgressView {
  public:
    ProgressView(bool shown, const PartName &name) : shown_(shown), name_(name) {}

    // The line said once the recovery file is on the disk.
    void SetKeptLine(const std::string &line) { keptLine_ = line; }

    FlashProgress callback() { return FlashProgress{&ProgressView::OnProgress, this}; }
    // For one part of a longer run, drawn on the run's bar: the part's bytes counted from
    // `base` of `total`. Valid until the next call.
    FlashProgress partCallback(uint64_t base, uint64_t total) {
        partBase_ = base;
        partTotal_ = total;
        return FlashProgress{&ProgressView::OnPartProgress, this};
    }
    // The bar wiped, before a line is printed.
    void Close() {
        const std::lock_guard<std::mutex> hold(lock_);
        bar_.reset();
    }

    // A chip erase, which the engine runs as one command and reports only at its start and
    // end: meanwhile a bar drawn from the part's typical time, and a stop request answered at
    // once with what it waits for (the part erases on its own; the program stops after it).
    template <typename Erase>
    StatusCode WhileErasingChip(uint64_t size, uint64_t typicalUs, Erase erase) {
        std::atomic<bool> erasing{true};
        std::thread ticker([&] {
            const auto start = std::chrono::steady_clock::now();
            bool said = false;
            while (erasing.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const double us = std::chrono::duration<double, std::micro>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
                const double share = typicalUs > 0 ? std::min(us / typicalUs, 0.99) : 0;
                const std::lock_guard<std::mutex> hold(lock_);
                if (StopSignal() != 0 && !said) {
                    said = true;
                    char seconds[32];
                    std::snprintf(seconds, sizeof seconds, "%.0f",
                                  static_cast<double>(typicalUs) / 1e6);
                    Error(name_.prefix +
                          "stopping once the chip erase in flight ends (the part takes about " +
                          seconds + " s in all)");
                }
                if (erasing.load()) {
                    Draw("erasing", static_cast<uint64_t>(share * static_cast<double>(size)), size);
                }
            }
        });
        const StatusCode status = erase();
        erasing.store(false);
        ticker.join();
        return status;
    }
    // When the write's read-back began (or now, when it did not).
    std::chrono::steady_clock::time_point verifyStart() const {
        return verifying_ ? verifyStart_ : std::chrono::steady_clock::now();
    }

  private:
    static int OnProgress(const char *phase, uint64_t done, uint64_t total, void *context) {
        static_cast<ProgressView *>(context)->Update(phase, done, total);
        return StopAnswer();
    }
    static int OnPartProgress(const char *phase, uint64_t done, uint64_t, void *context) {
        auto *view = static_cast<ProgressView *>(context);
        view->Update(phase, view->partBase_ + done, view->partTotal_);
        return StopAnswer();
    }
    void Update(const char *phase, uint64_t done, uint64_t total) {
        const std::lock_guard<std::mutex> hold(lock_);
        Draw(phase, done, total);
    }
    void Draw(const char *phase, uint64_t done, uint64_t total) {
        if (std::strcmp(phase, "keeping") == 0) {
            if (done == total && !keptLine_.empty()) {
                bar_.reset();
                Error(name_.prefix + keptLine_);
            }
            return;
        }
        if (!bar_ || phase_ != phase) {
            bar_.reset();
            phase_ = phase;
            bar_ = std::make_unique<Progress>(name_.label + phase_, total, shown_, name_.row);
            if (phase_ == "verifying" && !verifying_) {
                verifying_ = true;
                verifyStart_ = std::chrono::steady_clock::now();
            }
        }
        bar_->Set(done);
    }

    bool shown_;
    const PartName &name_;
    std::string phase_;
    std::unique_ptr<Progress> bar_;
    bool verifying_ = false;
    std::chrono::steady_clock::time_point verifyStart_;
    std::string keptLine_;
    uint64_t partBase_ = 0;
    uint64_t partTotal_ = 0;
    std::mutex lock_;  // the bar, drawn by the engine's calls and a chip erase's ticker
};

// --- The commands ---------------------------------------------------------------------------

namespace {

// Where the read's data goes: FILE, put in place once whole, or standard output as it
// comes.
class ReadOutput {
  public:
    bool Open(const std::string &path, std::string *why) {
        toStdout_ = IsStandardStream(path);
        if (!toStdout_) {
            return file_.Open(path, why);
        }
#ifdef _WIN32
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        return true;
    }
    bool Write(const uint8_t *data, size_t n, std::string *why) {
        if (!toStdout_) {
            return file_.Write(data, n, why);
        }
        if (std::fwrite(data, 1, n, stdout) == n && std::fflush(stdout) == 0) {
            return true;
        }
        if (errno == EPIPE) {
            NoteOutputClosed();  // the stop comes at the next part
            return true;
        }
        *why = std::string("cannot write standard output: ") + std::strerror(errno);
        return false;
    }
    bool Commit(std::string *why) {
        return toStdout_ || file_.Commit(why);
    }

  private:
    bool toStdout_ = false;
    OutputFile file_;
};

}  // namespace

Programmer::Programmer(const Options &options, DeviceHandle handle, PartName name, bool barsShown)
    : options_(options),
      handle_(handle),
      name_(std::move(name)),
      view_(std::make_unique<ProgressView>(barsShown, name_)) {}

Programmer::~Programmer() = default;

int Programmer::Error(const std::string &what) {
    return ::Error(name_.prefix + what);
}

void Programmer::Print(const std::string &line) {
    Say(stdout, name_.prefix + line);
}

int Programmer::Open() {
    SpiFlash *opened = nullptr;
    const StatusCode status = Flash_Open(handle_, static_cast<uint32_t>(options_.pageUs), &opened);
    if (opened == nullptr) {
        return Failed(name_.prefix + "cannot open the flash", status);
    }
    flash_.reset(opened);
    Flash_GetInfo(flash_.get(), &info_);
    if (status == FLASH_STATUS_NO_FLASH) {
        return Error("no flash answers on chip select " + std::to_string(options_.channel.cs) +
                     " (identification " + IdText() + ")");
    }
    return status != 0 ? EngineError(status) : 0;
}

int Programmer::Run(const std::vector<uint8_t> &image) {
    switch (*options_.command) {
        case Command::Id:
            return RunId();
        case Command::Read:
            return RunRead();
        case Command::Write:
            return RunWrite(image);
        case Command::Erase:
            return RunErase();
        case Command::Verify:
            return RunVerify(image);
        case Command::Unprotect:
            return RunUnprotect();
    }
    return 1;
}

std::string Programmer::IdText() const {
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x %02x", info_.id[0], info_.id[1], info_.id[2]);
    return text;
}

// The engine's line for its last failure; a stop as the interruption it was.
int Programmer::EngineError(StatusCode status) {
    view_->Close();
    const std::string line = Flash_LastError(flash_.get());
    if (status == FLASH_STATUS_STOPPED) {
        Error("interrupted: " + line);
        return Interrupted();
    }
    return Error(line);
}

int Programmer::RunId() {
    std::string erases;
    for (uint32_t i = 0; i < info_.eraseCount; ++i) {
        erases += " " + Size(info_.erase[i].size);
    }
    Print("id " + IdText() + ", " + std::to_string(info_.size) + " bytes (" +
          Size(static_cast<double>(info_.size)) + ", " +
          (info_.source == FLASH_FROM_TABLE ? "parameter table" : "identification") + "), erase" +
          erases);
    // Where the bits guard depends on the part's layout, which it does not tell: the
    // common one is read, and bits it has no place for count as guarding all.
    if ((info_.guards & FLASH_GUARD_PROTECT_BITS) != 0) {
        const std::string area =
            (info_.guards & FLASH_GUARD_UNPLACED) != 0
                ? "all of it, as the common layout has no place for the protect bits"
                : (info_.protectedEnd > info_.protectedBegin
                       ? Hex(info_.protectedBegin) + " to " + Hex(info_.protectedEnd - 1)
                       : std::string("nothing")) +
                      ", as the common layout reads the protect bits";
        Print("guarded: " + area + " (" + RegistersText(info_.status1, info_.status2) +
              "); 'spibridge-flash unprotect' clears them");
    }
    if (info_.cleared != 0) {
        Print("cleared: the error an earlier run left the part with");
    }
    return 0;
}

int Programmer::RunUnprotect() {
    const FlashInfo before = info_;
    const StatusCode status = Flash_Unprotect(flash_.get());
    Flash_GetInfo(flash_.get(), &info_);
    if (status != 0) {
        return EngineError(status);
    }
    Print("unprotected: " + RegistersText(before.status1, before.status2) + ", now " +
          RegistersText(info_.status1, info_.status2) + "; " +
          (info_.unlocked != 0 ? "block locks lifted (global unlock taken)"
                               : "no block locks (global unlock ignored)"));
    return 0;
}

int Programmer::TooLarge(uint64_t size, uint64_t offset) {
    return Error(TooLargeText(options_.file, size, info_.size, offset));
}

void Programmer::Summary(const char *what, uint64_t bytes, uint64_t address,
                         const std::string &extra) {
    if (options_.quiet) {
        return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    // Data on standard output leaves it to the data alone.
    std::FILE *out = options_.file == "-" ? stderr : stdout;
    char time[32];
    std::snprintf(time, sizeof time, "%.2f", seconds);
    Say(out, name_.prefix + what + " " + Count(bytes, "byte") + " at " + Hex(address) + " in " +
                 time + " s (" + Size(seconds > 0 ? static_cast<double>(bytes) / seconds : 0) +
                 "/s)" + extra);
}

int Programmer::RunRead() {
    const uint64_t offset = options_.offset.value_or(0);
    // Past the end, a read of one byte: the engine names the range it refuses.
    const uint64_t length = options_.length.value_or(offset < info_.size ? info_.size - offset : 1);
    // The file's place is checked first, so a whole chip is not read for nothing.
    ReadOutput out;
    std::string why;
    if (!out.Open(options_.file, &why)) {
        return Error(why);
    }
    start_ = Clock::now();
    if (offset >= info_.size || length > info_.size - offset) {
        return Error("the read of " + Count(length, "byte") + " at " + Hex(offset) +
                     " ends beyond the chip's " + std::to_string(info_.size) + " bytes");
    }
    // In parts, each written out before the next is read: memory stays the same for any
    // length, and standard output gets the data as it comes.
    constexpr uint64_t kPart = 1 << 20;
    const uint64_t passes = options_.check ? 2 : 1;
    std::vector<uint8_t> data(static_cast<size_t>(std::min(length, kPart)));
    std::vector<uint8_t> again(options_.check ? data.size() : 0);
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = std::min(kPart, length - done);
        const uint64_t at = offset + done;
        FlashProgress progress = view_->partCallback(done * passes, length * passes);
        if (const StatusCode status = Flash_Read(flash_.get(), at, data.data(), n, &progress);
            status != 0) {
            return EngineError(status);
        }
        if (options_.check) {
            progress = view_->partCallback(done * passes + n, length * passes);
            if (const StatusCode status = Flash_Read(flash_.get(), at, again.data(), n, &progress);
                status != 0) {
                return EngineError(status);
            }
            const auto n64 = static_cast<std::ptrdiff_t>(n);
            const auto differ = std::mismatch(data.begin(), data.begin() + n64, again.begin());
            if (differ.first != data.begin() + n64) {
                view_->Close();
                char text[160];
                std::snprintf(text, sizeof text,
                              "the two reads differ at %s (0x%02x, then 0x%02x): '%s' not written",
                              Hex(at + static_cast<uint64_t>(differ.first - data.begin())).c_str(),
                              *differ.first, *differ.second, options_.file.c_str());
                return Error(text);
            }
        }
        if (!out.Write(data.data(), static_cast<size_t>(n), &why)) {
            view_->Close();
            return Error(why);
        }
        done += n;
        if (done < length && StopSignal() != 0) {
            view_->Close();
            Error("interrupted: the read stopped at " + Hex(offset + done) + ", after " +
                  Count(done, "byte") +
                  (IsStandardStream(options_.file) ? "" : ": '" + options_.file + "' not written"));
            return Interrupted();
        }
    }
    view_->Close();
    if (!out.Commit(&why)) {
        return Error(why);
    }
    Summary("read", length, offset, "");
    return 0;
}

int Programmer::RunVerify(const std::vector<uint8_t> &data) {
    const uint64_t offset = options_.offset.value_or(0);
    start_ = Clock::now();
    const FlashProgress progress = view_->callback();
    const StatusCode status =
        Flash_Verify(flash_.get(), offset, data.data(), data.size(), &progress, nullptr);
    if (status == FLASH_STATUS_OUT_OF_RANGE) {
        return Error("FILE of " + std::to_string(data.size()) + " bytes at " + Hex(offset) +
                     " ends beyond the chip's " + std::to_string(info_.size) + " bytes");
    }
    if (status != 0) {
        return EngineError(status);
    }
    view_->Close();
    Summary("verified", data.size(), offset, "");
    return 0;
}

int Programmer::RunErase() {
    start_ = Clock::now();
    const FlashProgress progress = view_->callback();
    if (options_.all) {
        if (const StatusCode status =
                view_->WhileErasingChip(info_.size, info_.chipEraseTypicalUs,
                                        [&] { return Flash_EraseChip(flash_.get(), &progress); });
            status != 0) {
            return EngineError(status);
        }
        view_->Close();
        Summary("erased", info_.size, 0, "");
        return 0;
    }
    const uint64_t offset = *options_.offset;
    const uint64_t length = *options_.length;
    uint32_t erases = 0;
    const StatusCode status = Flash_Erase(flash_.get(), offset, length, &progress, &erases);
    if (status == FLASH_STATUS_BAD_ALIGNMENT) {
        Error(Flash_LastError(flash_.get()));
        // Among several parts the run prints the usage once, after its last line.
        if (name_.prefix.empty()) {
            std::fputs(kFlashUsage, stderr);
        }
        return 2;
    }
    if (status != 0) {
        return EngineError(status);
    }
    view_->Close();
    Summary("erased", length, offset, ", " + Count(erases, "erase"));
    return 0;
}

int Programmer::RunWrite(const std::vector<uint8_t> &data) {
    const uint64_t offset = options_.offset.value_or(0);
    const std::string &file = options_.file;
    // Alone, a part keeps its bytes in FILE.recovery; among several, in FILE.recovery.SERIAL.
    // A file of the other form is an earlier run's that this run would not put back: the write
    // is refused, before anything is erased, so that those bytes are not written over.
    const std::string base = options_.recovery.value_or(file + ".recovery");
    const std::string recovery = name_.several ? base + "." + name_.key : base;
    const std::string other = name_.several ? base : base + "." + name_.key;
    std::error_code error;
    if (std::filesystem::exists(other, error) && !data.empty()) {
        return Error(
            "'" + other + "' keeps bytes that an earlier write of '" + file + "' erased on " +
            (name_.several ? "a part written alone: run that write again, on that part alone,"
                           : "this part among several: run that write again, or this one with "
                             "'--recovery " +
                                 other + "',") +
            " to put them back; nothing was erased");
    }
    if (std::filesystem::exists(recovery, error) && !data.empty()) {
        Error("'" + recovery + "' keeps bytes an earlier write of '" + file +
              "' erased: they go back with this write");
    }
    view_->SetKeptLine("the bytes around '" + file + "' that the write erases are kept in '" +
                       recovery + "' until it ends");
    start_ = Clock::now();
    const FlashProgress progress = view_->callback();
    FlashWriteReport report{};
    const StatusCode status =
        Flash_Write(flash_.get(), offset, data.data(), data.size(), recovery.c_str(),
                    options_.noVerify ? 0 : 1, &progress, &report);
    if (status == FLASH_STATUS_OUT_OF_RANGE) {
        return TooLarge(data.size(), offset);
    }
    if (status != 0) {
        const int failed = EngineError(status);
        // The lost bytes lie either side of FILE, never in it.
        std::string lost;
        const uint64_t fileEnd = offset + data.size();
        for (const auto &[from, to] :
             {std::pair{report.keptBegin, std::min(report.keptEnd, offset)},
              std::pair{std::max(report.keptBegin, fileEnd), report.keptEnd}}) {
            if (from < to) {
                lost += (lost.empty() ? "" : " and ") + Hex(from) + " to " + Hex(to - 1);
            }
        }
        if (report.recoveryFile[0] == '\0') {
            if (!lost.empty()) {
                Error("the bytes " + lost + " outside '" + file +
                      "' were erased and are not on the chip again");
            }
        } else if (!lost.empty()) {
            Error("the bytes " + lost + " outside '" + file +
                  "' were erased and are not on the chip again: they are kept in '" +
                  std::string(report.recoveryFile) +
                  "', and the same write run again puts "
                  "them back");
        } else {
            Error("the bytes around '" + file + "' that the write erased are kept in '" +
                  std::string(report.recoveryFile) +
                  "' until the same write, run again, has verified them");
        }
        return failed;
    }
    view_->Close();
    // An empty file is a write of nothing, which the engine takes; the tool refuses it.
    if (data.empty()) {
        return Error("'" + options_.file + "' is empty");
    }
    char seconds[64] = "";
    if (!options_.noVerify) {
        std::snprintf(seconds, sizeof seconds, " (%.2f s before the check)",
                      std::chrono::duration<double>(view_->verifyStart() - start_).count());
    }
    Summary("wrote", data.size(), offset,
            ", " + Count(report.erases, "erase") + ", " + Count(report.pages, "page") + ", " +
                std::to_string(report.sectorsUnchanged) + " of " + Count(report.sectors, "sector") +
                " unchanged" + (options_.noVerify ? ", not verified" : ", verified") + seconds);
    return 0;
}
