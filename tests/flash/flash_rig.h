// The rig the flash program's tests share: a simulated bridge with a flash whose contents live
// in a file, the program run on it as a child process, and the few byte helpers they need.
#ifndef SPIBRIDGE_TESTS_FLASH_RIG_H
#define SPIBRIDGE_TESTS_FLASH_RIG_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "json_text.h"
#include "run_process.h"
#include "scratch_folder.h"

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kChip = 256 * 1024;

inline Bytes Random(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (uint8_t &b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

inline void Save(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline Bytes Load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A rig: a configuration with a flash on chip select 0 (nothing on 1) whose contents are the
// file `chip`, written back at unload.
struct Rig {
    std::string config;
    std::string chip;
    std::string trace;
};

// The rig's configuration written again, its chip file left as it is.
inline void Configure(const Rig &rig, const char *timing = "instant", int pageUs = 700,
                      int protect = 0, const char *faults = "[]", uint32_t size = kChip,
                      int sectorUs = 45000) {
    std::ofstream(rig.config) << R"({ "timing": ")" << timing << R"(", "devices": [
        { "type": 6, "locationId": "0x21", "serialNumber": "FL01", "flags": 2,
          "spi": [ { "device": "flash", "cs": 0, "size": )"
                              << size << R"(, "file": ")" << JsonText(rig.chip)
                              << R"(", "writeBack": true, "protect": )" << protect
                              << R"(, "busyUs": { "pageProgram": )" << pageUs
                              << R"(, "sectorErase": )" << sectorUs << R"( } } ] } ], "faults": )"
                              << faults << "}";
}

// A rig of several parts: a flash on chip select 0 of each of `chips.size()` channels (serial
// numbers FL01, FL02, ...), each part's contents in its own file; the part at `withoutFlash`, when
// given, has nothing on its bus; `flashKeys`, when not empty, are more keys of every flash; the
// last part is `lastSize` bytes when that is not 0.
struct PartsRig {
    std::string config;
    std::vector<std::string> chips;
    std::string trace;
};

inline std::string PartSerial(size_t part) {
    return "FL0" + std::to_string(part + 1);
}

inline void ConfigureParts(const PartsRig &rig, const char *timing = "instant",
                           const char *faults = "[]", uint32_t size = kChip, int withoutFlash = -1,
                           const std::string &flashKeys = "", uint32_t lastSize = 0) {
    std::ofstream config(rig.config);
    config << R"({ "timing": ")" << timing << R"(", "devices": [)";
    for (size_t i = 0; i < rig.chips.size(); ++i) {
        // Two channels a chip: location 0x21, 0x22, then 0x31, 0x32, ...
        char location[8];
        std::snprintf(location, sizeof location, "0x%x",
                      static_cast<unsigned>(0x21 + (i / 2) * 0x10 + i % 2));
        config << (i > 0 ? "," : "") << R"({ "type": 6, "locationId": ")" << location
               << R"(", "serialNumber": ")" << PartSerial(i) << R"(", "flags": 2)";
        if (static_cast<int>(i) != withoutFlash) {
            const bool last = i + 1 == rig.chips.size();
            config << R"(, "spi": [ { "device": "flash", "cs": 0, "size": )"
                   << (last && lastSize != 0 ? lastSize : size) << R"(, "file": ")"
                   << JsonText(rig.chips[i]) << R"(", "writeBack": true)"
                   << (flashKeys.empty() ? "" : ", " + flashKeys) << " } ]";
        }
        config << " }";
    }
    config << R"(], "faults": )" << faults << "}";
}

inline PartsRig MakePartsRig(const std::string &name, const std::vector<Bytes> &contents,
                             const char *timing = "instant", uint32_t size = kChip) {
    PartsRig rig{scratchPath(name + ".json"), {}, scratchPath(name + ".trace")};
    for (size_t i = 0; i < contents.size(); ++i) {
        rig.chips.push_back(scratchPath(name + "-" + std::to_string(i) + ".bin"));
        Save(rig.chips.back(), contents[i]);
    }
    ConfigureParts(rig, timing, "[]", size);
    return rig;
}

inline Rig MakeRig(const std::string &name, const Bytes &contents, const char *timing = "instant",
                   int pageUs = 700, int protect = 0, const char *faults = "[]",
                   uint32_t size = kChip) {
    Rig rig{scratchPath(name + ".json"), scratchPath(name + ".bin"), scratchPath(name + ".trace")};
    Save(rig.chip, contents);
    Configure(rig, timing, pageUs, protect, faults, size);
    return rig;
}

// The program on the rig. Its timeout only catches a hang: a write of 1 MiB in real timing, about
// 3 s of the part's own time, took 17 s on a machine loaded 30 deep and 39 s in the sanitized
// build there, past the usual 20 s.
inline ProcessSpec Spec(const Rig &rig, const std::vector<std::string> &arguments) {
    ProcessSpec spec = DriverProgramSpec(FLASH_PROGRAM, FLASH_SIM_DRIVER_DIR);
    spec.timeoutMs = 120000;
    spec.environment["USBBRIDGE_SIM_CONFIG"] = rig.config;
    spec.environment["USBBRIDGE_SIM_TRACE"] = rig.trace;
    spec.arguments = arguments;
    return spec;
}

inline ProcessResult RunFlash(const Rig &rig, const std::vector<std::string> &arguments) {
    return RunProcess(Spec(rig, arguments));
}

inline ProcessSpec Spec(const PartsRig &rig, const std::vector<std::string> &arguments) {
    return Spec(Rig{rig.config, "", rig.trace}, arguments);
}

inline ProcessResult RunFlash(const PartsRig &rig, const std::vector<std::string> &arguments) {
    return RunProcess(Spec(rig, arguments));
}

inline std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

#endif  // SPIBRIDGE_TESTS_FLASH_RIG_H
