/*
 * Turns a JSON configuration into a SimConfig in two passes, and reports faults in the text or its
 * values as a ConfigError that names the key path. First DocumentReader builds the document from
 * the parser's events, stopping at syntax errors, repeated keys and too much nesting. Then
 * parseConfig walks it with one parse function per kind of object, each opening an ObjectReader
 * that rejects unknown keys before a field is read. The readers hold references into the document,
 * so it has to outlive them. loadConfigFromEnvironment leads to loadConfigFile and
 * parseConfigText, which put the file's name in front of the message.
 */
#include "driver/config_json.h"

#include <cmath>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "base/printable.h"
#include "devices/gyro.h"
#include "driver/device.h"

using nlohmann::json;

namespace {

// Limits that keep a mistaken file (a huge or deeply nested document) from taking the process's
// memory; the shipped configurations stay far below them.
constexpr size_t kMaxConfigBytes = 1 << 20;
// The root counts as the first level: with 32 containers open, the next "{" or "[" is refused.
constexpr size_t kMaxConfigDepth = 32;

// The library's type_name() says "number" for integers and fractions alike, so integers get their
// own words here.
const char *typeName(const json &j) {
    return j.is_number_integer() || j.is_number_unsigned() ? "an integer" : j.type_name();
}

// Reads one JSON object field by field. A new key is one more name in the reader's key list and
// one more call in the parser of its object.
class ObjectReader {
  public:
    // `keys`: every key the object may hold. A key outside it is reported before anything else,
    // so a misspelt required key reads as the typo it is, not as a missing key.
    ObjectReader(const json &j, std::string path, const std::vector<const char *> &keys)
        : j_(j), path_(std::move(path)), known_(keys.begin(), keys.end()) {
        // This has to come before the loop, since it.key() works only on the members of an object.
        if (!j_.is_object()) {
            fail(path_, std::string("expected an object, found ") + typeName(j_));
        }
        for (auto it = j_.begin(); it != j_.end(); ++it) {
            if (!known_.count(it.key())) {
                fail(pathOf(it.key()), "unknown key");
            }
        }
    }

    // Static, so that code holding only a path can report as well. An empty path stands for the
    // root of the document.
    [[noreturn]] static void fail(const std::string &path, const std::string &what) {
        throw ConfigError((path.empty() ? std::string("top level") : path) + ": " + what);
    }

    const std::string &path() const { return path_; }

    // Keys come from the file: shown escaped and cut like any text of it.
    std::string pathOf(const std::string &key) const {
        // The root's empty path adds no leading dot: "type" under "devices[0]" gives
        // "devices[0].type", while "devices" at the root stays "devices".
        return path_.empty() ? printable(key) : path_ + "." + printable(key);
    }

    // Returns null for an absent key only. A key whose value is JSON null counts as present, so
    // "id": null ends as "expected an integer, found null" and does not take the fallback.
    const json *find(const std::string &key) {
        if (!known_.count(key)) {
            // A parser asking for a key missing from its own list is a mistake in the program, not
            // in the file. Hence a logic_error, which parseConfigText does not turn into a
            // ConfigError.
            throw std::logic_error("configuration key " + pathOf(key) + " read but not declared");
        }
        auto it = j_.find(key);
        return it == j_.end() ? nullptr : &*it;
    }

    // The result refers into the document and is not a copy.
    const json &require(const std::string &key) {
        const json *v = find(key);
        if (!v) {
            fail(pathOf(key), "missing");
        }
        return *v;
    }

    // An unsigned 32-bit value: a JSON integer, or a string "0x..." for ids and masks.
    static uint64_t unsignedValue(const json &v, const std::string &path, uint64_t max) {
        uint64_t value = 0;
        // Every way through this branch fails; it only chooses the message. 1e30 is whole and
        // reads as out of range, -1e30 as negative, and 5.0 or 2.5 as not an integer.
        if (v.is_number_float()) {
            // An integer too large for 64 bits reads as a floating-point number: out of range
            // all the same.
            const double d = v.get<double>();
            if (std::isfinite(d) && d == std::floor(d)) {
                if (d < 0) {
                    fail(path, "must not be negative");
                }
                // The second test is needed when max is UINT64_MAX: as a double that limit rounds
                // up to 2^64, so 18446744073709551616 is not greater than it and only ">=" catches
                // it.
                if (d > static_cast<double>(max) || d >= 18446744073709551615.0) {
                    fail(path, "out of range (at most " + std::to_string(max) + ")");
                }
            }
            fail(path, "expected an integer, found number");
        }
        // Unsigned is asked first because is_number_integer() is true for unsigned values too.
        // Read as int64_t, a value above INT64_MAX would look negative.
        if (v.is_number_unsigned()) {
            value = v.get<uint64_t>();
        } else if (v.is_number_integer()) {
            // A document built in code holds signed integers even for values that fit.
            if (v.get<int64_t>() < 0) {
                fail(path, "must not be negative");
            }
            value = static_cast<uint64_t>(v.get<int64_t>());
        } else if (v.is_string()) {
            // "0x" and 1 to 16 hexadecimal digits, nothing else: no sign, blank or second "0x".
            const std::string s = v.get<std::string>();
            // The 18 characters are "0x" and 16 digits, which fill 64 bits exactly, so the shift
            // below never pushes a digit out.
            bool ok = s.size() > 2 && s.size() <= 18 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
            for (size_t i = 2; ok && i < s.size(); ++i) {
                const char c = s[i];
                const int digit = c >= '0' && c <= '9'   ? c - '0'
                                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
                ok = digit >= 0;
                // For "0x1F" the value goes 0, then 1, then 1 << 4 | 15 = 31. A bad digit adds 0
                // and ends the loop through ok.
                value = value << 4 | static_cast<uint64_t>(ok ? digit : 0);
            }
            if (!ok) {
                fail(path, "expected an integer or a hexadecimal string \"0x...\", found \"" +
                               printable(s) + "\"");
            }
        } else {
            fail(path, std::string("expected an integer, found ") + typeName(v));
        }
        // Integers and hexadecimal strings both pass this check, which is what lets callers cast
        // the result to a narrower type without losing bits.
        if (value > max) {
            fail(path, "out of range (at most " + std::to_string(max) + ")");
        }
        return value;
    }

    uint32_t u32(const std::string &key, uint32_t fallback) {
        const json *v = find(key);
        return v ? static_cast<uint32_t>(unsignedValue(*v, pathOf(key), UINT32_MAX)) : fallback;
    }

    uint32_t requiredU32(const std::string &key) {
        return static_cast<uint32_t>(unsignedValue(require(key), pathOf(key), UINT32_MAX));
    }

    static std::string text(const json &v, const std::string &path) {
        if (!v.is_string()) {
            fail(path, std::string("expected a string, found ") + typeName(v));
        }
        return v.get<std::string>();
    }

    // The fallback is returned as given; max applies only to a value from the file.
    uint64_t u64(const std::string &key, uint64_t fallback, uint64_t max = UINT64_MAX) {
        const json *v = find(key);
        return v ? unsignedValue(*v, pathOf(key), max) : fallback;
    }

    // Nothing is cut by the cast: a value from the file is at most 0xFF and the fallback is a byte
    // already.
    uint8_t byte(const std::string &key, uint8_t fallback) {
        return static_cast<uint8_t>(u64(key, fallback, 0xFF));
    }

    bool boolean(const std::string &key, bool fallback) {
        const json *v = find(key);
        if (!v) {
            return fallback;
        }
        if (!v->is_boolean()) {
            fail(pathOf(key), std::string("expected true or false, found ") + typeName(*v));
        }
        return v->get<bool>();
    }

  private:
    // A reference, not a copy: the JSON value must live as long as the reader.
    const json &j_;
    std::string path_;
    // Copied into strings, so the caller's key list is needed only during construction.
    std::set<std::string> known_;
};

// Serial numbers appear as one word of each trace line, so they hold no blanks.
void checkText(const std::string &s, const std::string &path, size_t maxLength, bool blanks) {
    // The length counts bytes. An empty text passes this function; a caller that needs some text
    // has to check for that itself.
    if (s.size() > maxLength) {
        ObjectReader::fail(path, "longer than " + std::to_string(maxLength) + " characters");
    }
    for (char c : s) {
        // Compared as unsigned, so that bytes of a non-ASCII character lie above 0x7E whether or
        // not char is signed. A two-byte UTF-8 letter is refused at its first byte.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || (!blanks && u == 0x20)) {
            ObjectReader::fail(path, blanks ? "only printable ASCII characters are allowed"
                                            : "only printable ASCII characters without blanks "
                                              "are allowed");
        }
    }
}

// Declared ahead of its definition because parseDevice uses it for "spi".
template <typename T, typename Parse>
std::vector<T> parseArray(const json *j, const std::string &path, Parse parse);

InputLevels parseInputs(const json &j, const std::string &path) {
    ObjectReader r(j, path, {"low", "high"});
    InputLevels levels;
    // The level set by InputLevels itself is the fallback, so a file may give "low" or "high"
    // alone.
    levels.low = r.byte("low", levels.low);
    levels.high = r.byte("high", levels.high);
    return levels;
}

// An absent key leaves its fault at false or 0, so an empty object means the same as these
// defaults.
EngineFaults parseEngineFaults(const json &j, const std::string &path) {
    ObjectReader r(j, path, {"silent", "answerAfterBytes", "dropEvery", "dropFirst"});
    EngineFaults f;
    f.silent = r.boolean("silent", false);
    f.answerAfterBytes = r.u64("answerAfterBytes", 0);
    f.dropEvery = r.u64("dropEvery", 0);
    f.dropFirst = r.u64("dropFirst", 0);
    return f;
}

// A device kind's view of its object in the file (devices/kinds.h), read and checked as every
// object here is.
class ObjectKeys : public ConfigKeys {
  public:
    ObjectKeys(const json &j, std::string path, std::vector<const char *> keys)
        : j_(j), r_(j, std::move(path), std::move(keys)) {}

    ObjectReader &reader() { return r_; }

    bool has(const char *key) override { return r_.find(key) != nullptr; }
    // Counts the keys present in the file's object, not those it is allowed to hold.
    size_t size() const override { return j_.size(); }
    uint64_t integer(const char *key, uint64_t fallback, uint64_t max) override {
        return r_.u64(key, fallback, max);
    }
    uint64_t requiredInteger(const char *key, uint64_t max) override {
        return ObjectReader::unsignedValue(r_.require(key), r_.pathOf(key), max);
    }
    bool boolean(const char *key, bool fallback) override { return r_.boolean(key, fallback); }

    std::optional<std::vector<double>> numbers(const char *key, size_t count,
                                               const char *expected) override {
        const json *v = r_.find(key);
        if (!v) {
            return std::nullopt;
        }
        const std::string path = r_.pathOf(key);
        // A value that is no array and an array of the wrong length share one message; `expected`
        // is the caller's description of the right form.
        if (!v->is_array() || v->size() != count) {
            ObjectReader::fail(path, std::string("expected ") + expected);
        }
        std::vector<double> numbers;
        for (size_t i = 0; i < count; ++i) {
            const json &n = (*v)[i];
            // The parser stops at a number too large for a double, but parseConfig also takes
            // documents built in code, which can hold an infinity or a NaN.
            if (!n.is_number() || !std::isfinite(n.get<double>())) {
                ObjectReader::fail(path + "[" + std::to_string(i) + "]",
                                   std::string("expected a finite number, found ") + typeName(n));
            }
            numbers.push_back(n.get<double>());
        }
        return numbers;
    }

    std::optional<std::vector<uint8_t>> bytes(const char *key) override {
        const json *v = r_.find(key);
        if (!v) {
            return std::nullopt;
        }
        const std::string path = r_.pathOf(key);
        if (!v->is_array()) {
            ObjectReader::fail(path,
                               std::string("expected an array of bytes, found ") + typeName(*v));
        }
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < v->size(); ++i) {
            // Elements follow the rules for integers, so both notations may be mixed: [255,
            // "0x0F"] gives 255 and 15. An element above 0xFF is reported with its index.
            bytes.push_back(static_cast<uint8_t>(
                ObjectReader::unsignedValue((*v)[i], path + "[" + std::to_string(i) + "]", 0xFF)));
        }
        return bytes;
    }

    std::optional<std::string> text(const char *key) override {
        const json *v = r_.find(key);
        return v ? std::optional<std::string>(ObjectReader::text(*v, r_.pathOf(key)))
                 : std::nullopt;
    }

    std::unique_ptr<ConfigKeys> object(const char *key, std::vector<const char *> keys) override {
        const json *v = r_.find(key);
        // The nested object's keys are checked right here, during construction. Null means the key
        // is absent.
        return v ? std::make_unique<ObjectKeys>(*v, r_.pathOf(key), std::move(keys)) : nullptr;
    }

    std::vector<std::unique_ptr<ConfigKeys>> objects(const char *key,
                                                     std::vector<const char *> keys) override {
        // An absent key and an empty array both give an empty result; has() tells them apart.
        std::vector<std::unique_ptr<ConfigKeys>> all;
        const json *v = r_.find(key);
        if (!v) {
            return all;
        }
        const std::string path = r_.pathOf(key);
        if (!v->is_array()) {
            ObjectReader::fail(path,
                               std::string("expected an array of objects, found ") + typeName(*v));
        }
        for (size_t i = 0; i < v->size(); ++i) {
            // The key list is copied, not moved, because the next element needs it again.
            all.push_back(
                std::make_unique<ObjectKeys>((*v)[i], path + "[" + std::to_string(i) + "]", keys));
        }
        return all;
    }

    // A null key puts the blame on the object as a whole, for faults that belong to no single key.
    [[noreturn]] void fail(const char *key, const std::string &what) override {
        ObjectReader::fail(key ? r_.pathOf(key) : r_.path(), what);
    }

  private:
    const json &j_;
    ObjectReader r_;
};

// The kind named by "device" reads the rest (devices/kinds.h).
SpiDeviceConfig parseSpiDevice(const json &j, const std::string &path) {
    // Unknown keys are rejected when the object is opened, before "device" has been read, so the
    // list has to cover the keys of all kinds. The two iterators come from separate calls, which
    // works only while spiDeviceKeys() returns the same container each time.
    std::vector<const char *> keys = {"device"};
    keys.insert(keys.end(), spiDeviceKeys().begin(), spiDeviceKeys().end());
    ObjectKeys object(j, path, std::move(keys));
    ObjectReader &r = object.reader();
    const std::string name = ObjectReader::text(r.require("device"), r.pathOf("device"));
    const SpiDeviceKind *kind = spiDeviceKind(name);
    if (!kind) {
        ObjectReader::fail(r.pathOf("device"), "expected " + spiDeviceKindNames() + ", found \"" +
                                                   printable(name) + "\"");
    }
    return readSpiDevice(*kind, object);
}

// The type and location are read before the optional parts, because together they decide whether
// "inputs", "engineFaults" and "spi" may appear at all.
DeviceConfig parseDevice(const json &j, const std::string &path) {
    ObjectReader r(j, path,
                   {"type", "locationId", "serialNumber", "description", "flags", "id", "inputs",
                    "engineFaults", "spi"});
    DeviceConfig d;
    d.type = r.requiredU32("type");
    d.locationId = r.requiredU32("locationId");
    d.serialNumber = ObjectReader::text(r.require("serialNumber"), r.pathOf("serialNumber"));
    checkText(d.serialNumber, r.pathOf("serialNumber"), kMaxSerialLength, false);
    // checkText lets an empty text through, so it is refused here.
    if (d.serialNumber.empty() || d.serialNumber == "-") {
        ObjectReader::fail(r.pathOf("serialNumber"), "must be a non-empty text other than \"-\"");
    }
    if (const json *v = r.find("description")) {
        d.description = ObjectReader::text(*v, r.pathOf("description"));
        checkText(d.description, r.pathOf("description"), kMaxDescriptionLength, true);
    }
    d.flags = r.u32("flags", 0);
    // Only this bit is refused; other flag bits are taken as they stand.
    if (d.flags & UB_FLAG_OPENED) {
        ObjectReader::fail(r.pathOf("flags"),
                           "bit 0 (opened) is set by the simulator while a device is open");
    }
    d.id = r.u32("id", 0);
    // Pins, bus and engine exist only where the interface has a serial engine.
    const bool engine = interfaceHasEngine(d.type, d.locationId);
    for (const char *key : {"inputs", "engineFaults", "spi"}) {
        // Presence alone is enough to fail: even "spi": [] is refused on an interface without an
        // engine.
        if (!engine && r.find(key)) {
            ObjectReader::fail(r.pathOf(key), "this interface has no serial engine");
        }
    }
    if (const json *v = r.find("inputs")) {
        d.inputs = parseInputs(*v, r.pathOf("inputs"));
    }
    if (const json *v = r.find("engineFaults")) {
        d.engineFaults = parseEngineFaults(*v, r.pathOf("engineFaults"));
    }
    // Without "spi" the pointer is null and the list comes back empty.
    d.spi = parseArray<SpiDeviceConfig>(r.find("spi"), r.pathOf("spi"), parseSpiDevice);
    return d;
}

FaultRule parseFault(const json &j, const std::string &path) {
    ObjectReader r(j, path, {"call", "nth", "size", "status", "repeat"});
    FaultRule f;
    const std::string call = ObjectReader::text(r.require("call"), r.pathOf("call"));
    const auto e = entryPointByName(call);
    // The name is looked up first, since whether "size" is allowed further down depends on the
    // call.
    if (!e) {
        ObjectReader::fail(r.pathOf("call"), "\"" + printable(call) + "\" is not an entry point");
    }
    f.call = *e;
    f.nth = ObjectReader::unsignedValue(r.require("nth"), r.pathOf("nth"), UINT64_MAX);
    // Zero gets its own check because unsignedValue limits only the upper end.
    if (f.nth == 0) {
        ObjectReader::fail(r.pathOf("nth"), "calls count from 1");
    }
    if (const json *v = r.find("size")) {
        // A "size" on any other call is an error and is not silently ignored.
        if (!entryPointMovesBytes(f.call)) {
            ObjectReader::fail(r.pathOf("size"), "only UB_Read and UB_Write move bytes");
        }
        f.size =
            static_cast<uint32_t>(ObjectReader::unsignedValue(*v, r.pathOf("size"), UINT32_MAX));
    }
    f.status = r.requiredU32("status");
    if (f.status == UB_OK) {
        ObjectReader::fail(r.pathOf("status"), "a failing call cannot return 0");
    }
    f.repeat = r.boolean("repeat", false);
    return f;
}

template <typename T, typename Parse>
std::vector<T> parseArray(const json *j, const std::string &path, Parse parse) {
    std::vector<T> out;
    if (!j) {
        return out;
    }
    if (!j->is_array()) {
        ObjectReader::fail(path, std::string("expected an array, found ") + typeName(*j));
    }
    // Elements keep their order, so an index in the result is also the index in the file.
    // parseConfig relies on this when it names a repeated serial number.
    for (size_t i = 0; i < j->size(); ++i) {
        out.push_back(parse((*j)[i], path + "[" + std::to_string(i) + "]"));
    }
    return out;
}

// Builds the document from the parser's events, knowing at every moment the key path of the
// value being read, so that a syntax error, a number out of range or a key given twice names
// where it is. The parser stops at the first of them.
class DocumentReader : public json::json_sax_t {
  public:
    // The document is built in place in the caller's object. The handlers below return true to go
    // on and false to stop the parser, having set error_ first.
    explicit DocumentReader(json &root) : root_(root) {}

    // "key path: what went wrong", once the parse has failed.
    const std::string &error() const { return error_; }

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t &) override { return put(v); }
    bool string(string_t &v) override { return put(std::move(v)); }
    // JSON text has no binary values, but the library's interface requires the handler.
    bool binary(binary_t &v) override { return put(json::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t &k) override {
        Frame &f = stack_.back();
        // The key is recorded before the test for repeats, so that path() names the repeated key
        // itself.
        f.key = k;
        f.hasKey = true;
        // Without this test the second value would silently replace the first. The set belongs to
        // one object, so "type" in devices[0] and again in devices[1] is no repeat, while {"id":
        // 1, "id": 2} fails at the second "id".
        if (!f.keys.insert(k).second) {
            error_ = path() + ": given twice (every key once)";
            return false;
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string &lastToken,
                     const nlohmann::detail::exception &ex) override {
        // The library's id for a number that does not fit. It gets a short message showing the
        // number as written.
        if (ex.id == 406) {
            error_ = path() + ": number out of range (" + printable(lastToken) + ")";
        } else {
            // The parser's own words, without its prefix: where, what it expected, what it read.
            std::string what = ex.what();
            // The library's messages start with a bracketed exception name; the text proper begins
            // two characters after its closing bracket. A message without one is kept whole.
            const size_t start = what.find("] ");
            what = start == std::string::npos ? what : what.substr(start + 2);
            error_ = path() + ": not valid JSON (byte " + std::to_string(position) +
                     "): " + printable(what, 200);
        }
        return false;
    }

  private:
    // One container that has been opened and not yet closed; the innermost is at the back of
    // stack_.
    struct Frame {
        // Points into the document. It stays valid because only the innermost container grows: an
        // array gets its next element, which may move the earlier ones, only after frames inside
        // those have been popped.
        json *value;
        bool object;
        std::set<std::string> keys;  // object: those read so far
        std::string key;             // object: the key whose value is being read
        bool hasKey = false;
        size_t count = 0;  // array: elements begun
        bool inChild = false;
    };

    // Where the next value goes: the root, the object's present key, or the array's end.
    json *slot() {
        if (stack_.empty()) {
            return &root_;
        }
        Frame &f = stack_.back();
        if (f.object) {
            // operator[] creates the entry as null, and the caller then assigns the value.
            return &(*f.value)[f.key];
        }
        // Counted as soon as the element begins, so during element 0 the count is already 1;
        // path() allows for that.
        ++f.count;
        f.value->push_back(nullptr);
        return &f.value->back();
    }

    template <typename V>
    bool put(V &&v) {
        *slot() = std::forward<V>(v);
        return true;
    }

    bool open(json empty) {
        // Checked before slot() touches the parent, so the path in the message is that of the
        // value about to be opened.
        if (stack_.size() >= kMaxConfigDepth) {
            error_ = path() + ": nested deeper than " + std::to_string(kMaxConfigDepth) +
                     " levels, the most a configuration may nest";
            return false;
        }
        json *j = slot();
        *j = std::move(empty);
        if (!stack_.empty()) {
            // Marks the parent, so it has to happen before the new frame becomes the back of the
            // stack.
            stack_.back().inChild = true;
        }
        stack_.push_back(Frame{j, j->is_object(), {}, {}, false, 0, false});
        return true;
    }

    bool close() {
        stack_.pop_back();
        // The parent is between elements again. In [{}, {}] the path is "[0]" inside the first
        // object, "[1]" after it closes (count 1, no child) and still "[1]" inside the second
        // (count 2, less 1).
        if (!stack_.empty()) {
            stack_.back().inChild = false;
        }
        return true;
    }

    // The key path of the value being read, "top level" at the root; cut short after 160
    // characters, however deep the document nests.
    std::string path() const {
        std::string p;
        for (const Frame &f : stack_) {
            // Tested before each step, so the result can pass 160 characters by the last step
            // added.
            if (p.size() > 160) {
                return p + "...";
            }
            if (f.object) {
                // Right after "{" no key has been read, and the path ends at the object itself.
                // After a value the last key stays, so a missing comma is reported at the key
                // before it.
                if (f.hasKey) {
                    p += (p.empty() ? "" : ".") + printable(f.key);
                }
            } else {
                // Inside an element, that element; between elements, the next one.
                p += "[" + std::to_string(f.inChild ? f.count - 1 : f.count) + "]";
            }
        }
        return p.empty() ? "top level" : p;
    }

    json &root_;
    std::vector<Frame> stack_;
    std::string error_;
};

}  // namespace

SimConfig defaultConfig() {
    SimConfig c;
    c.devices = {
        {UB_DEVICE_SINGLE_UART, 0x11, "UB5U001", "Single UART Bridge", 0, 0x0000B005, {}, {}, {}},
        {UB_DEVICE_DUAL_HIGH_SPEED,
         0x21,
         "UB6B01A",
         "Dual High-Speed Bridge A",
         UB_FLAG_HIGH_SPEED,
         0x0000B006,
         {},
         {},
         {}},
        {UB_DEVICE_DUAL_HIGH_SPEED,
         0x22,
         "UB6B01B",
         "Dual High-Speed Bridge B",
         UB_FLAG_HIGH_SPEED,
         0x0000B006,
         {},
         {},
         {}},
    };
    // Chip-select line 0, mode 0, active low, the default rotation.
    c.devices[1].spi.push_back(SpiDeviceConfig{&kGyroKind, GyroOptions{}});
    return c;
}

SimConfig parseConfig(const json &doc) {
    ObjectReader r(doc, "", {"devices", "faults", "timing"});
    SimConfig c;
    // Without "devices" the default set is attached, so a file may name only faults or timing.
    if (const json *devices = r.find("devices")) {
        c.devices = parseArray<DeviceConfig>(devices, "devices", parseDevice);
    } else {
        c.devices = defaultConfig().devices;
    }
    c.faults = parseArray<FaultRule>(r.find("faults"), "faults", parseFault);
    // Without the key, SimConfig's own initial timing stays.
    if (const json *t = r.find("timing")) {
        const std::string timing = ObjectReader::text(*t, "timing");
        if (timing == "real") {
            c.timing = Timing::Real;
        } else if (timing == "instant") {
            c.timing = Timing::Instant;
        } else {
            ObjectReader::fail(
                "timing", "expected \"real\" or \"instant\", found \"" + printable(timing) + "\"");
        }
    }
    // Uniqueness can be judged only once all devices are read. The later of two equal entries is
    // named: if entries 0 and 2 share a serial number, the message points at devices[2].
    std::set<std::string> serials;
    for (size_t i = 0; i < c.devices.size(); ++i) {
        if (!serials.insert(c.devices[i].serialNumber).second) {
            ObjectReader::fail("devices[" + std::to_string(i) + "].serialNumber",
                               "\"" + printable(c.devices[i].serialNumber) + "\" is already used");
        }
    }
    return c;
}

SimConfig parseConfigText(const std::string &text, const std::string &source) {
    const std::string shownSource = printablePath(source);
    json doc;
    DocumentReader reader(doc);
    bool parsed = false;
    try {
        // By default the parser wants the whole text to be one document, so anything but blanks
        // after it is an error too.
        parsed = json::sax_parse(text, &reader);
    } catch (const json::exception &e) {
        // Limits of the parser itself: no key path to give.
        throw ConfigError(shownSource + ": not valid JSON: " + printable(e.what(), 200));
    }
    if (!parsed) {
        throw ConfigError(shownSource + ": " + reader.error());
    }
    // Errors from here carry a key path but no file, so they are thrown again with the source in
    // front.
    try {
        return parseConfig(doc);
    } catch (const ConfigError &e) {
        throw ConfigError(shownSource + ": " + e.what());
    }
}

SimConfig loadConfigFile(const std::string &path) {
    const std::string shown = printablePath(path);
    // Only a regular file: a directory holds no text, and a device or a FIFO may never end.
    std::error_code error;
    // With an error code the call does not throw. A missing file passes both checks below and is
    // reported when opening it fails.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::is_directory(status)) {
        throw ConfigError(shown + ": cannot be read: a directory");
    }
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        throw ConfigError(shown + ": cannot be read: not a regular file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ConfigError(shown + ": cannot be read");
    }
    // One byte past the limit tells a file that passes it, whatever its size said before.
    std::string text(kMaxConfigBytes + 1, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read with the fail and end-of-file bits set, which
    // is the normal case; only bad() means that reading itself failed.
    if (in.bad()) {
        throw ConfigError(shown + ": cannot be read");
    }
    text.resize(static_cast<size_t>(in.gcount()));
    // A file of exactly 1048576 bytes is accepted; one more byte fills the buffer and is refused.
    if (text.size() > kMaxConfigBytes) {
        throw ConfigError(shown + ": larger than " + std::to_string(kMaxConfigBytes) +
                          " bytes, the most a configuration file may hold");
    }
    SimConfig config = parseConfigText(text, path);
    // Each name of the file (a link, a relative path) is the same machine.
    config.machine = std::filesystem::canonical(path, error).string();
    // canonical() clears the code when it succeeds, so nothing left from status() above counts
    // here. When it fails, its result is empty and the path as given is used.
    if (error) {
        config.machine = path;
    }
    return config;
}

SimConfig loadConfigFromEnvironment() {
    const char *path = std::getenv("USBBRIDGE_SIM_CONFIG");
    // An empty variable counts as unset. Once a file is named, a failure to load it is an error
    // and does not fall back to the default set.
    if (!path || !*path) {
        return defaultConfig();
    }
    return loadConfigFile(path);
}
