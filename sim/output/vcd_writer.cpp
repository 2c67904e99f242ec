#include "output/vcd_writer.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/printable.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {
// Streamed text goes out in chunks of about this size.
constexpr size_t kTextChunk = 1 << 16;

// A scope's spool: a temporary file that goes when it is closed. The C library's tmpfile() on
// Windows makes its files in the root of the drive, where a user may not write and two
// processes' names can meet ("Permission denied" seen under wine with tests side by side): there
// the file is made in the user's temporary folder under a name the system makes unique.
std::FILE *openSpoolFile() {
#if defined(_WIN32)
    char folder[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof folder, folder);
    char path[MAX_PATH + 1];
    if (length == 0 || length > MAX_PATH || GetTempFileNameA(folder, "vcd", 0, path) == 0) {
        return nullptr;
    }
    // T: kept in memory where it can be, D: deleted when closed.
    return std::fopen(path, "w+bTD");
#else
    return std::tmpfile();
#endif
}

// Writes t in decimal at p, which has room for it; returns the end. Out of line, as the time
// lines' loop needs it only when a time does not follow the last one closely.
[[gnu::noinline]] char *putDecimal(char *p, SimTime t) {
    return std::to_chars(p, p + 20, t).ptr;
}

// Writes t as a time line "#t" at p; returns the end.
char *putTime(char *p, SimTime t) {
    *p++ = '#';
    p = putDecimal(p, t);
    *p++ = '\n';
    return p;
}

// The time of the last time line streamed, with its decimal digits kept so the next time line
// is a small addition to them. Edges follow each other a few nanoseconds apart: the step is
// added to the last two digits, and only when they pass 99 does the rest change, by one. The
// rest is kept apart from the last two so copying it never reads bytes just stored (a stall on
// most cores). Copied into a local while a batch is written, so the text's stores cannot be
// taken to change it.
class StreamTime {
  public:
    SimTime value() const { return time_; }

    // Writes the time line "#t" at p for a time after value(); returns the end.
    char *put(char *p, SimTime t) {
        const SimTime step = t - time_;
        time_ = t;
        uint32_t pair = lastPair_ + static_cast<uint32_t>(step);
        bool known = known_ && step < 100;
        if (known && pair >= 100) {
            pair -= 100;
            size_t i = prefixLength_;
            while (i > 0 && prefix_[i - 1] == '9') {
                prefix_[--i] = '0';
            }
            if (i == 0) {
                known = false;  // the time gains a digit
            } else {
                ++prefix_[i - 1];
            }
        }
        if (!known) {
            if (t < 100) {
                known_ = false;
                return putTime(p, t);
            }
            prefixLength_ =
                static_cast<size_t>(putDecimal(prefix_.data(), t / 100) - prefix_.data());
            pair = static_cast<uint32_t>(t % 100);
            known_ = true;
        }
        lastPair_ = pair;
        *p++ = '#';
        // A fixed size the compiler moves in two stores; the room of a record has space for
        // it, and only the digits count.
        std::memcpy(p, prefix_.data(), prefix_.size());
        p += prefixLength_;
        *p++ = static_cast<char>('0' + pair / 10);
        *p++ = static_cast<char>('0' + pair % 10);
        *p++ = '\n';
        return p;
    }

  private:
    SimTime time_ = 0;
    std::array<char, 24> prefix_{};  // all digits but the last two
    size_t prefixLength_ = 0;
    uint32_t lastPair_ = 0;  // the value of the last two
    bool known_ = false;     // the digits are kept (not while the time is below 100)
};
}  // namespace

// State the writer and its scopes share, under one lock: scopes may outlive the writer.
struct VcdScope::Shared {
    enum class Mode { NotStarted, Streaming, Merging };
    std::mutex mutex;
    std::string path;
    std::FILE *out = nullptr;
    Mode mode = Mode::NotStarted;
    bool finished = false;
    size_t scopeCount = 0;
    VcdScope *streaming = nullptr;  // the one scope whose changes go to the file
    StreamTime streamed;            // the last time written while streaming
    SimTime flushed = 0;            // the time of the last flush to the file
    // Streamed text not yet handed to the file: `used` bytes of `text`.
    std::vector<char> text = std::vector<char>(kTextChunk + 256);
    size_t used = 0;

    // Room for one record's text (a time line and sixteen wires).
    char *room() {
        if (used + 128 > text.size()) {
            drain(false);
        }
        return text.data() + used;
    }

    // Hands the streamed text to the file; with `sync`, to the system as well.
    void drain(bool sync) {
        if (used > 0) {
            std::fwrite(text.data(), 1, used, out);
            used = 0;
        }
        if (sync) {
            std::fflush(out);
        }
    }
};

namespace {
// How often, in simulated time, the streamed file is flushed: often enough that a killed
// process loses little, rarely enough that it costs nothing against the edges it records.
constexpr SimTime kFlushInterval = 1000000;
// The file ends this long after its last change. A dump holds only changes, so without a closing
// time the lines' last levels last no time at all and a decoder never samples them: the frame
// whose release is the last change would be lost.
constexpr SimTime kEndMargin = 1000;
}  // namespace

namespace {

const char *const kWireNames[16] = {"SCLK",   "MOSI",   "MISO",   "CS0",    "CS1",    "CS2",
                                    "CS3",    "CS4",    "GPIOH0", "GPIOH1", "GPIOH2", "GPIOH3",
                                    "GPIOH4", "GPIOH5", "GPIOH6", "GPIOH7"};

// Identifier codes: printable characters, as many as the number needs. '$' and '#' are left out
// so no code reads like a keyword or a time to a hasty parser. Plain arithmetic, no table: the
// merged file is written while the process ends, when a function's static objects may already
// be gone.
std::string identifier(size_t index) {
    constexpr size_t kDigits = 2 + ('~' - '%' + 1);  // '!' and '"', then '%' to '~'
    std::string id;
    do {
        const size_t digit = index % kDigits;
        id += static_cast<char>(digit < 2 ? '!' + digit : '%' + (digit - 2));
        index /= kDigits;
    } while (index > 0);
    return id;
}

std::string scopeName(const std::string &name) {
    std::string out = name.empty() ? "channel" : name;
    for (char &c : out) {
        if (c <= ' ' || c > '~' || c == '$') {
            c = '_';
        }
    }
    return out;
}

uint16_t levels(uint8_t low, uint8_t high) {
    return static_cast<uint16_t>(low | (high << 8));
}

bool bit(uint16_t levels, int line) {
    return ((levels >> line) & 1) != 0;
}

void writeHeader(std::FILE *out, const std::vector<const VcdScope *> &scopes) {
    std::fputs("$version spibridge bridge simulator $end\n$timescale 1 ns $end\n", out);
    for (size_t s = 0; s < scopes.size(); ++s) {
        std::fprintf(out, "$scope module %s $end\n", scopes[s]->name().c_str());
        for (int line = 0; line < 16; ++line) {
            std::fprintf(out, "$var wire 1 %s %s $end\n", identifier(s * 16 + line).c_str(),
                         kWireNames[line]);
        }
        std::fputs("$upscope $end\n", out);
    }
    std::fputs("$enddefinitions $end\n#0\n$dumpvars\n", out);
}

// Writes a line per wire whose level differs between `before` and `after` at p; returns the
// end. The room a record gets holds sixteen wires with codes of up to three characters.
inline char *putLevels(char *p, const std::array<std::string, 16> &ids,
                       const std::array<VcdScope::BusText, 64> &busText, uint16_t before,
                       uint16_t after) {
    const uint16_t changed = static_cast<uint16_t>(before ^ after);
    // The clock and the two data lines change on almost every record, in no pattern a branch
    // predicts: their lines come whole from the table, copied at a fixed size.
    const VcdScope::BusText &bus = busText[((changed & 7u) << 3) | (after & 7u)];
    std::memcpy(p, &bus, sizeof bus);
    p += bus.length;
    uint16_t rest = static_cast<uint16_t>(changed & ~7u);
    while (rest != 0) {
        const int line = __builtin_ctz(rest);
        rest = static_cast<uint16_t>(rest & (rest - 1));
        *p++ = bit(after, line) ? '1' : '0';
        for (char c : ids[static_cast<size_t>(line)]) {
            *p++ = c;
        }
        *p++ = '\n';
    }
    return p;
}

// Writes a change to the spool at q as the spool holds it: the time since the change before,
// six bits in the first byte and seven in each further one, low bits first, the top bit set
// on every byte but the last and bit 6 of the first set when the high byte's levels follow;
// then the low byte's levels, and the high byte's when they differ from the change before
// (`high`). Two bytes for most changes. Returns the end.
inline uint8_t *putSpooled(uint8_t *q, uint64_t delta, uint16_t levels, uint8_t &high) {
    const auto newHigh = static_cast<uint8_t>(levels >> 8);
    const bool withHigh = newHigh != high;
    high = newHigh;
    uint8_t byte = static_cast<uint8_t>((withHigh ? 0x40 : 0) | (delta & 0x3F));
    delta >>= 6;
    while (delta != 0) {
        *q++ = static_cast<uint8_t>(byte | 0x80);
        byte = static_cast<uint8_t>(delta & 0x7F);
        delta >>= 7;
    }
    *q++ = byte;
    *q++ = static_cast<uint8_t>(levels & 0xFF);
    if (withHigh) {
        *q++ = newHigh;
    }
    return q;
}
// The most one change takes there.
constexpr size_t kSpooledMax = 12;

// Where a scope's spool stands while a batch is recorded: the end of what it holds, the time
// and high byte of its last change, and (while streaming) the changes kept of the last time
// line, not yet spooled: the levels after them and the wires they changed. A loop keeps it in
// a local and hands it by value, so the text's stores cannot be taken to change it.
struct SpoolState {
    uint8_t *q;
    SimTime upTo;
    uint8_t high;
    uint16_t keptLevels;
    uint16_t keptChanged;
};

// While a scope streams, its spool keeps what the text says, line by line: the changes of a
// time line as one record, and a new one where a wire changes a second time within it (the
// lines of a record go in the order of the wires). Records that change different wires at one
// time so become one, which writes the same lines. This is a record at `at` that changes a
// wire the kept one changed already: what is kept up to that wire's line is spooled, and the
// rest kept.
SpoolState splitKept(SpoolState s, SimTime at, uint16_t before, uint16_t after) {
    uint16_t changed = static_cast<uint16_t>(before ^ after);
    uint16_t levels = before;
    while (changed != 0) {
        const uint16_t wire = static_cast<uint16_t>(changed & (~changed + 1));
        changed = static_cast<uint16_t>(changed & (changed - 1));
        if (s.keptChanged & wire) {
            s.q = putSpooled(s.q, at - s.upTo, levels, s.high);
            s.upTo = at;
            s.keptChanged = 0;
        }
        levels = static_cast<uint16_t>(levels ^ wire);
        s.keptChanged = static_cast<uint16_t>(s.keptChanged | wire);
    }
    s.keptLevels = levels;
    return s;
}

// The level of every wire of a scope, as the initial values list them.
void writeInitialLevels(std::FILE *out, size_t scope, uint16_t levels) {
    for (int line = 0; line < 16; ++line) {
        std::fprintf(out, "%d%s\n", bit(levels, line) ? 1 : 0,
                     identifier(scope * 16 + line).c_str());
    }
}

}  // namespace

VcdScope::VcdScope(std::shared_ptr<Shared> shared, std::string name, size_t index, uint8_t low,
                   uint8_t high)
    : shared_(std::move(shared)),
      name_(std::move(name)),
      index_(index),
      initialLow_(low),
      initialHigh_(high),
      low_(low),
      high_(high),
      spooledHigh_(high) {
    for (size_t line = 0; line < ids_.size(); ++line) {
        ids_[line] = identifier(index * 16 + line);
    }
    for (size_t entry = 0; entry < busText_.size(); ++entry) {
        BusText &bus = busText_[entry];
        for (int line = 0; line < 3; ++line) {
            if ((entry >> (3 + line)) & 1u) {
                bus.text[bus.length++] = (entry >> line) & 1u ? '1' : '0';
                for (char c : ids_[static_cast<size_t>(line)]) {
                    bus.text[bus.length++] = c;
                }
                bus.text[bus.length++] = '\n';
            }
        }
    }
    spool_ = openSpoolFile();
    if (!spool_) {
        throw std::runtime_error("cannot create a spool file for waveform scope " + name_ + ": " +
                                 std::strerror(errno));
    }
}

VcdScope::~VcdScope() {
    if (spool_) {
        std::fclose(spool_);
    }
}

void VcdScope::record(const LineChange *changes, size_t n) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Shared &shared = *shared_;
    uint16_t now = levels(low_, high_);
    size_t i = 0;
    while (i < n && levels(changes[i].low, changes[i].high) == now) {
        ++i;
    }
    if (i == n || shared.finished) {
        return;
    }
    // The first change that changes anything starts the file.
    if (shared.mode == Shared::Mode::NotStarted) {
        startLocked();
    }
    // The scope's, the stream's and the spool's state live in locals for the loop, where the
    // text's stores cannot be taken to change them.
    const bool streaming = shared.mode == Shared::Mode::Streaming;
    char *const text = shared.text.data();
    char *const limit = text + shared.text.size() - 128;
    char *p = text + shared.used;
    StreamTime streamed = shared.streamed;
    uint8_t *const spool = spooled_.data();
    // Room for the changes of one record, at most sixteen (splitKept).
    uint8_t *const spoolLimit = spool + spooled_.size() - 16 * kSpooledMax;
    SpoolState sp{spool + spooledBytes_, spooledUpTo_, spooledHigh_, keptLevels_, keptChanged_};
    SimTime last = last_;
    for (; i < n; ++i) {
        const uint16_t next = levels(changes[i].low, changes[i].high);
        if (next == now) {
            continue;
        }
        const SimTime t = changes[i].t < last ? last : changes[i].t;
        if (sp.q > spoolLimit) {
            spooledBytes_ = static_cast<size_t>(sp.q - spool);
            drainSpool();
            sp.q = spool;
        }
        if (!streaming) {
            sp.q = putSpooled(sp.q, t - sp.upTo, next, sp.high);
            sp.upTo = t;
        } else {
            if (p > limit) {
                shared.used = static_cast<size_t>(p - text);
                shared.drain(false);
                p = text;
            }
            const uint16_t changed = static_cast<uint16_t>(now ^ next);
            if (t > streamed.value()) {
                if (sp.keptChanged != 0) {
                    sp.q = putSpooled(sp.q, streamed.value() - sp.upTo, sp.keptLevels, sp.high);
                    sp.upTo = streamed.value();
                }
                p = streamed.put(p, t);
                sp.keptLevels = next;
                sp.keptChanged = changed;
            } else if ((sp.keptChanged & changed) == 0) {
                sp.keptLevels = next;
                sp.keptChanged = static_cast<uint16_t>(sp.keptChanged | changed);
            } else {
                sp = splitKept(sp, t, now, next);
            }
            p = putLevels(p, ids_, busText_, now, next);
            if (t >= shared.flushed + kFlushInterval) {
                shared.used = static_cast<size_t>(p - text);
                shared.drain(true);
                shared.flushed = t;
                p = text;
            }
        }
        now = next;
        last = t;
    }
    if (streaming) {
        shared.used = static_cast<size_t>(p - text);
        shared.streamed = streamed;
    }
    spooledBytes_ = static_cast<size_t>(sp.q - spool);
    spooledUpTo_ = sp.upTo;
    spooledHigh_ = sp.high;
    keptLevels_ = sp.keptLevels;
    keptChanged_ = sp.keptChanged;
    last_ = last;
    low_ = static_cast<uint8_t>(now & 0xFF);
    high_ = static_cast<uint8_t>(now >> 8);
}

// A single scope streams: the header and its initial levels go to the file at once. With more
// scopes every one spools, to be merged at the end.
void VcdScope::startLocked() {
    Shared &shared = *shared_;
    if (shared.scopeCount == 1) {
        writeHeader(shared.out, {this});
        writeInitialLevels(shared.out, 0, levels(initialLow_, initialHigh_));
        std::fputs("$end\n", shared.out);
        std::fflush(shared.out);
        shared.mode = Shared::Mode::Streaming;
        shared.streaming = this;
    } else {
        shared.mode = Shared::Mode::Merging;
    }
}

// The changes kept of the time line at `at` go to the spool: the scope stops streaming.
void VcdScope::spoolKept(SimTime at) {
    if (keptChanged_ != 0) {
        if (spooledBytes_ + kSpooledMax > spooled_.size()) {
            drainSpool();
        }
        uint8_t *const spool = spooled_.data();
        spooledBytes_ = static_cast<size_t>(
            putSpooled(spool + spooledBytes_, at - spooledUpTo_, keptLevels_, spooledHigh_) -
            spool);
        spooledUpTo_ = at;
        keptChanged_ = 0;
    }
}

void VcdScope::drainSpool() {
    if (spooledBytes_ > 0) {
        std::fwrite(spooled_.data(), 1, spooledBytes_, spool_);
        spooledBytes_ = 0;
    }
}

namespace {

// A scope's spool read back in pieces, each change as putSpooled() wrote it.
class SpoolReader {
  public:
    // `high`: the high byte's levels before the first change.
    SpoolReader(std::FILE *file, uint8_t high) : file_(file), high_(high) {}

    // The next change, or false at the end (or at a change cut short).
    bool next(LineChange &change) {
        int c = get();
        if (c < 0) {
            return false;
        }
        const bool withHigh = (c & 0x40) != 0;
        uint64_t delta = static_cast<uint64_t>(c & 0x3F);
        for (int shift = 6; c & 0x80; shift += 7) {
            c = get();
            if (c < 0 || shift > 63) {
                return false;
            }
            delta |= static_cast<uint64_t>(c & 0x7F) << shift;
        }
        const int low = get();
        const int high = withHigh ? get() : high_;
        if (low < 0 || high < 0) {
            return false;
        }
        high_ = static_cast<uint8_t>(high);
        time_ += delta;
        change = LineChange{time_, static_cast<uint8_t>(low), high_};
        return true;
    }

  private:
    int get() {
        if (at_ == end_) {
            end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
            at_ = 0;
            if (end_ == 0) {
                return -1;
            }
        }
        return buffer_[at_++];
    }

    std::FILE *file_;
    uint8_t high_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(1 << 16);
    size_t at_ = 0;
    size_t end_ = 0;
    SimTime time_ = 0;
};

}  // namespace

VcdWriter::VcdWriter(const std::string &path) : shared_(std::make_shared<VcdScope::Shared>()) {
    shared_->path = path;
    shared_->out = std::fopen(path.c_str(), "w");
    if (!shared_->out) {
        throw std::runtime_error("cannot create waveform file " + printablePath(path) + ": " +
                                 std::strerror(errno));
    }
}

VcdWriter::~VcdWriter() {
    finish();
}

std::shared_ptr<VcdScope> VcdWriter::addScope(const std::string &name, uint8_t low, uint8_t high) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::string base = scopeName(name);
    std::string unique = base;
    for (int n = 2;; ++n) {
        bool taken = false;
        for (const auto &scope : scopes_) {
            taken = taken || scope->name() == unique;
        }
        if (!taken) {
            break;
        }
        unique = base + "_" + std::to_string(n);
    }
    std::shared_ptr<VcdScope> scope(new VcdScope(shared_, unique, scopes_.size(), low, high));
    scopes_.push_back(scope);
    ++shared_->scopeCount;
    if (shared_->mode == VcdScope::Shared::Mode::Streaming) {
        // The streamed file cannot take another scope: it is written anew at finish, from the
        // spools, the streaming scope's holding what it streamed.
        shared_->drain(true);
        shared_->streaming->spoolKept(shared_->streamed.value());
        shared_->mode = VcdScope::Shared::Mode::Merging;
    }
    return scope;
}

void VcdWriter::finish() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    VcdScope::Shared &shared = *shared_;
    if (shared.finished) {
        return;
    }
    shared.finished = true;
    if (shared.mode == VcdScope::Shared::Mode::Streaming) {
        char *p = shared.room();
        shared.used = static_cast<size_t>(putTime(p, shared.streamed.value() + kEndMargin) -
                                          shared.text.data());
        shared.drain(false);
        std::fclose(shared.out);
        shared.out = nullptr;
        return;
    }
    std::FILE *out = std::freopen(shared.path.c_str(), "w", shared.out);
    shared.out = nullptr;
    if (!out) {
        return;
    }

    std::vector<const VcdScope *> all;
    for (const auto &scope : scopes_) {
        all.push_back(scope.get());
    }
    writeHeader(out, all);

    // Each scope's spool is read back in pieces, and the merged text goes out the way streamed
    // text does: a file of several scopes is no slower to finish than one to stream.
    struct Cursor {
        VcdScope *scope;
        SpoolReader spool;
        uint16_t levels;
        bool has;
        LineChange next;
    };
    std::vector<Cursor> cursors;
    for (auto &scope : scopes_) {
        scope->drainSpool();
        std::rewind(scope->spool_);
        uint16_t initial = levels(scope->initialLow_, scope->initialHigh_);
        writeInitialLevels(out, scope->index_, initial);
        cursors.push_back(Cursor{
            scope.get(), SpoolReader(scope->spool_, scope->initialHigh_), initial, false, {}});
    }
    for (Cursor &cursor : cursors) {
        cursor.has = cursor.spool.next(cursor.next);
    }
    std::fputs("$end\n", out);

    std::vector<char> text(kTextChunk + 256);
    char *p = text.data();
    StreamTime written;
    for (;;) {
        Cursor *first = nullptr;
        for (Cursor &cursor : cursors) {
            if (cursor.has && (!first || cursor.next.t < first->next.t)) {
                first = &cursor;
            }
        }
        if (!first) {
            break;
        }
        if (static_cast<size_t>(p - text.data()) > kTextChunk) {
            std::fwrite(text.data(), 1, static_cast<size_t>(p - text.data()), out);
            p = text.data();
        }
        const LineChange &change = first->next;
        if (change.t > written.value()) {
            p = written.put(p, change.t);
        }
        const uint16_t next = levels(change.low, change.high);
        p = putLevels(p, first->scope->ids_, first->scope->busText_, first->levels, next);
        first->levels = next;
        first->has = first->spool.next(first->next);
    }
    p = putTime(p, written.value() + kEndMargin);
    std::fwrite(text.data(), 1, static_cast<size_t>(p - text.data()), out);
    std::fclose(out);
}
