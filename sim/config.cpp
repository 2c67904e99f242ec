/*
 * Builds the simulator's configuration from JSON, or from built-in defaults when no file is named.
 * loadConfigFromEnvironment() chooses the source, loadConfigFile() reads and parses the text, and
 * parseConfig() hands each array element to its own parser. Those parsers read through an
 * ObjectReader, which checks the key names first and then the type and range of each value as it
 * is fetched. The first problem throws a ConfigError that carries the path of the offending value,
 * so a caller gets a complete configuration or none.
 */
#include "config.h"

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

using nlohmann::json;

namespace {

// The library names every number "number"; telling integers apart keeps a message about a wrong
// type exact.
const char *typeName(const json &j) {
    return j.is_number_integer() || j.is_number_unsigned() ? "an integer" : j.type_name();
}

// Reads one JSON object field by field. A new key is one more name in the reader's key list and
// one more call in the parser of its object.
class ObjectReader {
  public:
    // `keys`: every key the object may hold. A key outside it is reported before anything else,
    // so a misspelt required key reads as the typo it is, not as a missing key.
    ObjectReader(const json &j, std::string path, std::initializer_list<const char *> keys)
        : j_(j), path_(std::move(path)), known_(keys.begin(), keys.end()) {
        // Must come before the loop, because only an object's iterators have keys.
        if (!j_.is_object()) {
            fail(path_, std::string("expected an object, found ") + typeName(j_));
        }
        for (auto it = j_.begin(); it != j_.end(); ++it) {
            if (!known_.count(it.key())) {
                fail(pathOf(it.key()), "unknown key");
            }
        }
    }

    // Static, so that the parsers and checks outside the class report errors in the same form. It
    // never returns, so callers need no value after it.
    [[noreturn]] static void fail(const std::string &path, const std::string &what) {
        throw ConfigError((path.empty() ? std::string("top level") : path) + ": " + what);
    }

    std::string pathOf(const std::string &key) const {
        // Key "type" under "devices[0]" becomes "devices[0].type"; a top-level key stands alone.
        return path_.empty() ? key : path_ + "." + key;
    }

    const json *find(const std::string &key) {
        if (!known_.count(key)) {
            // Reading an undeclared key is a mistake in the parser, not in the user's file, hence
            // a different exception than ConfigError.
            throw std::logic_error("configuration key " + pathOf(key) + " read but not declared");
        }
        auto it = j_.find(key);
        // Null means the key is absent. An explicit JSON null is present and goes on to fail the
        // type check of whoever reads it. The pointer leads into the document and lives no longer
        // than it.
        return it == j_.end() ? nullptr : &*it;
    }

    const json &require(const std::string &key) {
        const json *v = find(key);
        if (!v) {
            fail(pathOf(key), "missing");
        }
        return *v;
    }

    // An unsigned 32-bit value: a JSON integer, or a string "0x..." for ids and masks.
    static uint64_t unsignedValue(const json &v, const std::string &path, uint64_t max) {
        // The limit is the caller's: UINT32_MAX for most fields, UINT64_MAX for a fault's call
        // number.
        uint64_t value = 0;
        if (v.is_number_unsigned()) {
            value = v.get<uint64_t>();
        } else if (v.is_number_integer()) {
            // A document built in code holds signed integers even for values that fit.
            if (v.get<int64_t>() < 0) {
                fail(path, "must not be negative");
            }
            value = static_cast<uint64_t>(v.get<int64_t>());
        } else if (v.is_string()) {
            const std::string s = v.get<std::string>();
            size_t used = 0;
            // At least one and at most 16 characters may follow the prefix, so the conversion
            // cannot overflow 64 bits.
            bool ok = s.size() > 2 && s.size() <= 18 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
            if (ok) {
                try {
                    // Throws when no digit can be read at all, as for "0xZZ".
                    value = std::stoull(s.substr(2), &used, 16);
                } catch (const std::exception &) {
                    ok = false;
                }
                // The conversion stops quietly at the first character it cannot use. For "0x12G4"
                // it uses 2 of 4 characters, so the string is refused instead of being read as
                // 0x12.
                ok = ok && used == s.size() - 2;
            }
            if (!ok) {
                fail(path,
                     "expected an integer or a hexadecimal string \"0x...\", found \"" + s + "\"");
            }
        } else {
            // Floating-point numbers end here too, even whole ones such as 1.0.
            fail(path, std::string("expected an integer, found ") + typeName(v));
        }
        // Checked once for all three forms of input; the casts to 32 bits in the callers rely on
        // it to lose nothing.
        if (value > max) {
            fail(path, "out of range (at most " + std::to_string(max) + ")");
        }
        return value;
    }

    uint32_t u32(const std::string &key, uint32_t fallback) {
        const json *v = find(key);
        // The fallback serves only an absent key; a value that is present but wrong is still an
        // error.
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
    // A reference, not a copy: the JSON object must outlive the reader.
    const json &j_;
    std::string path_;
    std::set<std::string> known_;
};

// Serial numbers appear as one word of each trace line, so they hold no blanks.
void checkText(const std::string &s, const std::string &path, size_t maxLength, bool blanks) {
    if (s.size() > maxLength) {
        ObjectReader::fail(path, "longer than " + std::to_string(maxLength) + " characters");
    }
    for (char c : s) {
        // Where char is signed, bytes above 0x7F would be negative; the cast lets the upper bound
        // catch them, so UTF-8 text beyond ASCII is refused. Tabs fail the lower bound even where
        // blanks are allowed.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || (!blanks && u == 0x20)) {
            ObjectReader::fail(path, blanks ? "only printable ASCII characters are allowed"
                                            : "only printable ASCII characters without blanks "
                                              "are allowed");
        }
    }
}

DeviceConfig parseDevice(const json &j, const std::string &path) {
    ObjectReader r(j, path, {"type", "locationId", "serialNumber", "description", "flags", "id"});
    DeviceConfig d;
    d.type = r.requiredU32("type");
    d.locationId = r.requiredU32("locationId");
    d.serialNumber = ObjectReader::text(r.require("serialNumber"), r.pathOf("serialNumber"));
    checkText(d.serialNumber, r.pathOf("serialNumber"), kMaxSerialLength, false);
    if (d.serialNumber.empty() || d.serialNumber == "-") {
        ObjectReader::fail(r.pathOf("serialNumber"), "must be a non-empty text other than \"-\"");
    }
    // Optional: without the key the description keeps the value DeviceConfig starts with.
    if (const json *v = r.find("description")) {
        d.description = ObjectReader::text(*v, r.pathOf("description"));
        checkText(d.description, r.pathOf("description"), kMaxDescriptionLength, true);
    }
    d.flags = r.u32("flags", 0);
    if (d.flags & UB_FLAG_OPENED) {
        ObjectReader::fail(r.pathOf("flags"),
                           "bit 0 (opened) is set by the simulator while a device is open");
    }
    d.id = r.u32("id", 0);
    return d;
}

FaultRule parseFault(const json &j, const std::string &path) {
    ObjectReader r(j, path, {"call", "nth", "size", "status", "repeat"});
    FaultRule f;
    const std::string call = ObjectReader::text(r.require("call"), r.pathOf("call"));
    const auto e = entryPointByName(call);
    if (!e) {
        ObjectReader::fail(r.pathOf("call"), "\"" + call + "\" is not an entry point");
    }
    // Has to be set before "size" is looked at, since whether a size is allowed depends on the
    // call.
    f.call = *e;
    f.nth = ObjectReader::unsignedValue(r.require("nth"), r.pathOf("nth"), UINT64_MAX);
    if (f.nth == 0) {
        ObjectReader::fail(r.pathOf("nth"), "calls count from 1");
    }
    if (const json *v = r.find("size")) {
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

// Turns an optional JSON array into a vector. A null pointer, meaning an absent key, gives an
// empty result just as an empty array does. Each element is parsed with its index in the path, so
// an error in the third fault reads "faults[2]...".
template <typename T, typename Parse>
std::vector<T> parseArray(const json *j, const std::string &path, Parse parse) {
    std::vector<T> out;
    if (!j) {
        return out;
    }
    if (!j->is_array()) {
        ObjectReader::fail(path, std::string("expected an array, found ") + typeName(*j));
    }
    for (size_t i = 0; i < j->size(); ++i) {
        out.push_back(parse((*j)[i], path + "[" + std::to_string(i) + "]"));
    }
    return out;
}

}  // namespace

// These entries do not pass through parseDevice(), so whoever edits them must keep its rules by
// hand: serial numbers printable, without blanks and all different, and the opened flag clear.
SimConfig defaultConfig() {
    SimConfig c;
    c.devices = {
        {UB_DEVICE_SINGLE_UART, 0x11, "UB5U001", "Single UART Bridge", 0, 0x0000B005},
        {UB_DEVICE_DUAL_HIGH_SPEED, 0x21, "UB6B01A", "Dual High-Speed Bridge A", UB_FLAG_HIGH_SPEED,
         0x0000B006},
        {UB_DEVICE_DUAL_HIGH_SPEED, 0x22, "UB6B01B", "Dual High-Speed Bridge B", UB_FLAG_HIGH_SPEED,
         0x0000B006},
    };
    return c;
}

SimConfig parseConfig(const json &doc) {
    ObjectReader r(doc, "", {"devices", "faults", "timing"});
    SimConfig c;
    // Without "devices" the default set is attached, so a file may name only faults or timing.
    if (const json *devices = r.find("devices")) {
        // A list in the file replaces the default set and is not merged with it; an empty array
        // therefore means no devices at all.
        c.devices = parseArray<DeviceConfig>(devices, "devices", parseDevice);
    } else {
        c.devices = defaultConfig().devices;
    }
    c.faults = parseArray<FaultRule>(r.find("faults"), "faults", parseFault);
    // Without the key, the timing SimConfig starts with stays in force.
    if (const json *t = r.find("timing")) {
        const std::string timing = ObjectReader::text(*t, "timing");
        if (timing == "real") {
            c.timing = Timing::Real;
        } else if (timing == "instant") {
            c.timing = Timing::Instant;
        } else {
            ObjectReader::fail("timing",
                               "expected \"real\" or \"instant\", found \"" + timing + "\"");
        }
    }
    // Uniqueness can only be checked once all devices are known. insert() reports false for a
    // serial number already in the set, so the error names the later of the two entries.
    std::set<std::string> serials;
    for (size_t i = 0; i < c.devices.size(); ++i) {
        if (!serials.insert(c.devices[i].serialNumber).second) {
            ObjectReader::fail("devices[" + std::to_string(i) + "].serialNumber",
                               "\"" + c.devices[i].serialNumber + "\" is already used");
        }
    }
    return c;
}

SimConfig loadConfigFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ConfigError(path + ": cannot be read");
    }
    std::ostringstream text;
    // An empty file leaves the text empty, which the parser below rejects as invalid JSON.
    text << in.rdbuf();
    if (in.bad()) {
        throw ConfigError(path + ": cannot be read");
    }
    json doc;
    try {
        doc = json::parse(text.str());
    } catch (const json::parse_error &e) {
        throw ConfigError(path + ": not valid JSON: " + e.what());
    }
    // Errors from the parsers know only the path inside the document; they are thrown again with
    // the file name in front, as in "sim.json: devices[1].serialNumber: ...".
    try {
        return parseConfig(doc);
    } catch (const ConfigError &e) {
        throw ConfigError(path + ": " + e.what());
    }
}

SimConfig loadConfigFromEnvironment() {
    const char *path = std::getenv("USBBRIDGE_SIM_CONFIG");
    // An unset and an empty variable both select the defaults. Once a path is given, a file that
    // cannot be read is an error and does not fall back to them.
    if (!path || !*path) {
        return defaultConfig();
    }
    return loadConfigFile(path);
}
