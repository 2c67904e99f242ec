/*
 * Turns the "device" object of a configuration into SPI devices, by way of one table of kind rows.
 * A name is first looked up to get its row; readSpiDevice then checks the keys and lets the row's
 * read function build an options record, and makeBusDevices later hands that record back to the
 * same row's make function. The key list and the list of names in messages are derived from the
 * same table, so they follow it when a row is added.
 */
#include "devices/kinds.h"

#include <cstring>
#include <stdexcept>

#include "devices/echo.h"
#include "devices/flash.h"
#include "devices/gyro.h"
#include "devices/pattern.h"
#include "devices/wire.h"

namespace {

// The table: a new kind is one more row.
const SpiDeviceKind *const kKinds[] = {&kGyroKind, &kEchoKind, &kPatternKind, &kFlashKind,
                                       &kWireKind};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

const char *const kChipSelectKeys[] = {"cs", "mode", "activeLow"};

// A kind without a chip select does not own "cs", "mode" or "activeLow", so readSpiDevice refuses
// them for it like any foreign key.
bool owns(const SpiDeviceKind &kind, const char *key) {
    if (kind.chipSelect) {
        for (const char *own : kChipSelectKeys) {
            if (std::strcmp(own, key) == 0) {
                return true;
            }
        }
    }
    for (const char *own : kind.keys) {
        if (std::strcmp(own, key) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

const SpiDeviceKind *spiDeviceKind(const std::string &name) {
    for (const SpiDeviceKind *kind : kKinds) {
        if (name == kind->name) {
            return kind;
        }
    }
    return nullptr;
}

std::string spiDeviceKindNames() {
    std::string names;
    for (size_t i = 0; i < kKindCount; ++i) {
        names += i == 0 ? "" : i + 1 == kKindCount ? " or " : ", ";
        names += std::string("\"") + kKinds[i]->name + "\"";
    }
    return names;
}

const std::vector<const char *> &spiDeviceKeys() {
    // Built once, on the first call. Text is compared, not pointers, so a key that several kinds
    // share is listed once.
    static const std::vector<const char *> keys = [] {
        std::vector<const char *> all(std::begin(kChipSelectKeys), std::end(kChipSelectKeys));
        for (const SpiDeviceKind *kind : kKinds) {
            for (const char *key : kind->keys) {
                bool listed = false;
                for (const char *seen : all) {
                    listed = listed || std::strcmp(seen, key) == 0;
                }
                if (!listed) {
                    all.push_back(key);
                }
            }
        }
        return all;
    }();
    return keys;
}

void refuseModesOneAndTwo(ConfigKeys &keys, const SpiDeviceOptions &spi, const char *name) {
    if (spi.mode == 1 || spi.mode == 2) {
        keys.fail("mode", std::string("a ") + name + " works in mode 0 or 3");
    }
}

SpiDeviceConfig readSpiDevice(const SpiDeviceKind &kind, ConfigKeys &keys) {
    // Keys that belong to another kind of device are errors, not silently ignored.
    for (const char *key : spiDeviceKeys()) {
        // Runs before any value is read, so a misplaced key is reported ahead of a bad or missing
        // value.
        if (!owns(kind, key) && keys.has(key)) {
            keys.fail(key, std::string("not a key of device \"") + kind.name + "\"");
        }
    }
    SpiDeviceOptions spi;
    if (kind.chipSelect) {
        spi.csLine = static_cast<int>(keys.requiredInteger("cs", 4));
        spi.mode = static_cast<int>(keys.integer("mode", 0, 3));
        spi.activeLow = keys.boolean("activeLow", true);
    }
    return SpiDeviceConfig{&kind, kind.read(keys, spi)};
}

std::vector<std::unique_ptr<SpiDevice>> makeBusDevices(const std::vector<SpiDeviceConfig> &spi,
                                                       const BusSetting &setting) {
    std::vector<std::unique_ptr<SpiDevice>> devices;
    for (const SpiDeviceConfig &d : spi) {
        // A default-constructed SpiDeviceConfig has a null kind, which would be dereferenced on
        // the next line.
        if (!d.kind) {
            throw std::invalid_argument("an SPI device of no kind");
        }
        devices.push_back(d.kind->make(d.options, setting));
    }
    return devices;
}
