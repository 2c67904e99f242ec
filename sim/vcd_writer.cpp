/*
 * Records level changes per scope in temporary binary spools and turns them into one VCD text file
 * at the end. addScope() makes a scope, record() appends its changes to that scope's spool, and
 * finish() writes the header and initial levels, then merges the spools by time. The writer's
 * mutex guards the scope list and the output handle, while each scope's own mutex guards its
 * levels and spool. finish() takes the writer's mutex first and then the scopes', and record()
 * takes only its scope's.
 */
#include "vcd_writer.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// Indexed by bit number in the 16-bit levels, low byte in bits 0 to 7 and high byte in 8 to 15, so
// the order must match how finish() combines the bytes.
const char *const kWireNames[16] = {"SCLK",   "MOSI",   "MISO",   "CS0",    "CS1",    "CS2",
                                    "CS3",    "CS4",    "GPIOH0", "GPIOH1", "GPIOH2", "GPIOH3",
                                    "GPIOH4", "GPIOH5", "GPIOH6", "GPIOH7"};

// Identifier codes: printable characters, as many as the number needs. '$' and '#' are left out
// so no code reads like a keyword or a time to a hasty parser.
std::string identifier(size_t index) {
    static const std::string digits = [] {
        std::string d;
        for (char c = '!'; c <= '~'; ++c) {
            if (c != '$' && c != '#') {
                d += c;
            }
        }
        return d;
    }();
    std::string id;
    // Writes the index in base 92, least significant digit first: 0 gives "!", 16 gives "3", and
    // 92 gives "!" followed by a double quote. The do-while gives index 0 its one character.
    do {
        id += digits[index % digits.size()];
        index /= digits.size();
    } while (index > 0);
    return id;
}

std::string scopeName(const std::string &name) {
    std::string out = name.empty() ? "channel" : name;
    for (char &c : out) {
        // Bytes above 0x7E are caught whether char is signed (negative, so below ' ') or unsigned
        // (above '~').
        if (c <= ' ' || c > '~' || c == '$') {
            c = '_';
        }
    }
    return out;
}

bool bit(uint16_t levels, int line) {
    return ((levels >> line) & 1) != 0;
}

}  // namespace

VcdScope::VcdScope(std::string name, uint8_t low, uint8_t high)
    : name_(std::move(name)), initialLow_(low), initialHigh_(high), low_(low), high_(high) {
    spool_ = std::tmpfile();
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

void VcdScope::record(SimTime t, uint8_t low, uint8_t high) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || (low == low_ && high == high_)) {
        return;
    }
    // Keeps the spool in time order, which the merge in finish() relies on: after a change at 500,
    // one reported at 480 is stored as 500.
    if (t < last_) {
        t = last_;
    }
    last_ = t;
    low_ = low;
    high_ = high;
    Change change{t, low, high};
    std::fwrite(&change, sizeof change, 1, spool_);
}

VcdWriter::VcdWriter(const std::string &path) : path_(path) {
    out_ = std::fopen(path.c_str(), "w");
    if (!out_) {
        throw std::runtime_error("cannot create waveform file " + path + ": " +
                                 std::strerror(errno));
    }
}

VcdWriter::~VcdWriter() {
    finish();
}

std::shared_ptr<VcdScope> VcdWriter::addScope(const std::string &name, uint8_t low, uint8_t high) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string base = scopeName(name);
    std::string unique = base;
    // Each suffixed candidate is checked against all scopes again: with "x" and "x_2" present, a
    // second "x" becomes "x_3". The comparison uses cleaned names, so "a b" and "a_b" collide too.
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
    auto scope = std::make_shared<VcdScope>(unique, low, high);
    // A null out_ means finish() has run, so the new scope starts closed and drops its records.
    if (!out_) {
        scope->closed_ = true;
    }
    scopes_.push_back(scope);
    return scope;
}

void VcdWriter::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!out_) {
        return;
    }
    std::FILE *out = out_;
    // Marks the writer finished, so a second call, such as the destructor's, returns early.
    out_ = nullptr;

    std::fputs("$version spibridge bridge simulator $end\n$timescale 1 ns $end\n", out);
    for (size_t s = 0; s < scopes_.size(); ++s) {
        std::fprintf(out, "$scope module %s $end\n", scopes_[s]->name().c_str());
        for (int line = 0; line < 16; ++line) {
            std::fprintf(out, "$var wire 1 %s %s $end\n", identifier(s * 16 + line).c_str(),
                         kWireNames[line]);
        }
        std::fputs("$upscope $end\n", out);
    }
    std::fputs("$enddefinitions $end\n#0\n$dumpvars\n", out);

    struct Cursor {
        VcdScope *scope;
        uint16_t levels;
        bool has = false;
        VcdScope::Change next{};
    };
    std::vector<Cursor> cursors;
    for (size_t s = 0; s < scopes_.size(); ++s) {
        VcdScope &scope = *scopes_[s];
        scope.mutex_.lock();
        scope.closed_ = true;
        // The stream was last written to, and C requires a repositioning before it may be read.
        std::rewind(scope.spool_);
        uint16_t levels = static_cast<uint16_t>(scope.initialLow_ | (scope.initialHigh_ << 8));
        for (int line = 0; line < 16; ++line) {
            std::fprintf(out, "%d%s\n", bit(levels, line) ? 1 : 0,
                         identifier(s * 16 + line).c_str());
        }
        Cursor cursor{&scope, levels};
        cursor.has = std::fread(&cursor.next, sizeof cursor.next, 1, scope.spool_) == 1;
        cursors.push_back(cursor);
    }
    std::fputs("$end\n", out);

    // Time 0 already has its "#0" line in the header, so changes at 0 follow without another.
    SimTime written = 0;
    for (;;) {
        Cursor *first = nullptr;
        size_t firstIndex = 0;
        for (size_t s = 0; s < cursors.size(); ++s) {
            // Each cursor holds its scope's earliest unread change, so the smallest of these is
            // next overall. On equal times the scope added first wins.
            if (cursors[s].has && (!first || cursors[s].next.t < first->next.t)) {
                first = &cursors[s];
                firstIndex = s;
            }
        }
        if (!first) {
            break;
        }
        const VcdScope::Change &change = first->next;
        if (change.t > written) {
            std::fprintf(out, "#%llu\n", static_cast<unsigned long long>(change.t));
            written = change.t;
        }
        uint16_t levels = static_cast<uint16_t>(change.low | (change.high << 8));
        for (int line = 0; line < 16; ++line) {
            // Compares with the scope's previous levels, so going from 0xFFFF to 0xFFF7 in the
            // first scope prints just "0&", its CS0.
            if (bit(levels, line) != bit(first->levels, line)) {
                std::fprintf(out, "%d%s\n", bit(levels, line) ? 1 : 0,
                             identifier(firstIndex * 16 + line).c_str());
            }
        }
        first->levels = levels;
        // Overwrites the record that change refers to, so it must come after the last use of
        // change. A failed read at the spool's end retires the cursor.
        first->has = std::fread(&first->next, sizeof first->next, 1, first->scope->spool_) == 1;
    }
    for (auto &scope : scopes_) {
        scope->mutex_.unlock();
    }
    std::fclose(out);
}
