// Channel discovery: the exported calls that read the driver's device list (count, describe,
// find, open, traits). Each reads the list the one way below.
#include "discovery.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "chips.h"
#include "commands.h"
#include "infra.h"
#include "state.h"

namespace {

// The driver's device list for one call: created (which counts it), then taken from the heap
// and filled. Value-initialised, so records the driver leaves unfilled read as type 0, which is
// never an engine channel.
class DeviceList {
  public:
    // Has the driver build its list. count() is then the driver's count, whatever the status.
    StatusCode Create() { return Drv_CreateDeviceInfoList(&count_); }

    // Allocates and fills the list created, unless it is empty: 5 when it cannot be allocated,
    // else the driver's status, with count() as the driver reports it, never above what fits.
    StatusCode Fill() {
        if (count_ == 0) {
            return STATUS_OK;
        }
        nodes_.reset(new (std::nothrow) DeviceInfoNode[count_]());
        if (nodes_ == nullptr) {
            count_ = 0;
            return STATUS_NO_MEMORY;
        }
        const uint32_t allocated = count_;
        const StatusCode status = Drv_GetDeviceInfoList(nodes_.get(), &count_);
        count_ = std::min(count_, allocated);
        return status;
    }

    uint32_t count() const { return count_; }
    const DeviceInfoNode &operator[](uint32_t i) const { return nodes_[i]; }

  private:
    uint32_t count_ = 0;
    std::unique_ptr<DeviceInfoNode[]> nodes_;
};

// Looks up the engine channel with one-based `index`: its record and its position in the
// driver's list (the driver device index).
StatusCode FindChannel(uint32_t index, DeviceInfoNode *record, uint32_t *position) {
    DeviceList list;
    StatusCode status = list.Create();
    if (status != STATUS_OK) {
        return status;
    }
    // The guard counts all devices, not only engine channels; the scan settles the rest.
    if (index == 0 || index > list.count()) {
        return STATUS_NO_SUCH_CHANNEL;
    }
    status = list.Fill();
    if (status != STATUS_OK) {
        return status;
    }
    uint32_t channels = 0;
    for (uint32_t i = 0; i < list.count(); ++i) {
        if (Chip_IsEngineChannel(list[i]) && ++channels == index) {
            std::memcpy(record, &list[i], sizeof(DeviceInfoNode));
            *position = i;
            return STATUS_OK;
        }
    }
    return STATUS_NO_SUCH_CHANNEL;
}

// Whether a record's text field holds exactly `text`. The driver's fields are fixed-size and
// need not end in a NUL: a text that fills the field matches its whole length.
bool FieldIs(const char *field, size_t size, const char *text) {
    const size_t length = std::strlen(text);
    return length <= size && std::memcmp(field, text, length) == 0 &&
           (length == size || field[length] == '\0');
}

StatusCode FindByTexts(const char *serialNumber, const char *description, uint32_t *index) {
    DeviceList list;
    StatusCode status = list.Create();
    if (status == STATUS_OK) {
        status = list.Fill();
    }
    if (status != STATUS_OK) {
        return status;
    }
    uint32_t channel = 0;  // engine channels met so far: the index of the next one
    uint32_t matches = 0;
    uint32_t found = 0;
    for (uint32_t i = 0; i < list.count(); ++i) {
        const DeviceInfoNode &node = list[i];
        if (!Chip_IsEngineChannel(node)) {
            continue;
        }
        if ((serialNumber == nullptr ||
             FieldIs(node.serialNumber, sizeof node.serialNumber, serialNumber)) &&
            (description == nullptr ||
             FieldIs(node.description, sizeof node.description, description))) {
            found = channel;
            ++matches;
        }
        ++channel;
    }
    if (matches == 0) {
        return CHANNEL_NOT_FOUND;
    }
    if (matches > 1) {
        return CHANNEL_AMBIGUOUS;
    }
    *index = found;
    return STATUS_OK;
}

// The fastest and slowest rates the divider makes on a chip, as SPI_InitChannel chooses them
// for the highest and the lowest clock it accepts.
SpiChannelTraits TraitsOf(const ChipTraits &chip) {
    CmdClock fastest{};
    Cmd_ChooseClock(chip, MAX_CLOCK_HZ, true, &fastest);
    CmdClock slowest{};
    Cmd_ChooseClock(chip, 1, false, &slowest);
    SpiChannelTraits traits{};
    traits.deviceType = chip.deviceType;
    traits.fastestClockHz = Cmd_ClockRate(fastest);
    traits.slowestClockHz = Cmd_ClockRate(slowest);
    traits.highLines = chip.highLines;
    return traits;
}

}  // namespace

StatusCode Discovery_CountChannels(uint32_t *numChannels) {
    *numChannels = 0;
    DeviceList list;
    StatusCode status = list.Create();
    if (status != STATUS_OK) {
        // The driver's count on a failed enumeration is its own affair, handed on.
        *numChannels = list.count();
        return status;
    }
    // A failing fill still gets its scan; its status is what the caller sees.
    status = list.Fill();
    for (uint32_t i = 0; i < list.count(); ++i) {
        if (Chip_IsEngineChannel(list[i])) {
            ++*numChannels;
        }
    }
    return status;
}

StatusCode Discovery_GetChannelInfo(uint32_t index, DeviceInfoNode *record) {
    DeviceInfoNode found{};
    uint32_t position = 0;
    StatusCode status = FindChannel(index, &found, &position);
    if (status == STATUS_OK) {
        *record = found;
    }
    return status;
}

StatusCode Discovery_OpenChannel(uint32_t index, DeviceHandle *handle) {
    DeviceInfoNode record{};
    uint32_t position = 0;
    StatusCode status = FindChannel(index, &record, &position);
    if (status != STATUS_OK) {
        return status;
    }
    return Drv_Open(static_cast<int32_t>(position), handle);
}

// Exported channel indexes count from 0, the lookups' from 1. Unsigned: the largest index wraps
// to 0, which the lookups refuse as no channel.

extern "C" SPIBRIDGE_API StatusCode SPI_GetNumChannels(uint32_t *numChannels) {
    const Required required[] = {
        REQUIRED(numChannels),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("SPI_GetNumChannels"), required);
        refused != STATUS_OK) {
        return refused;
    }
    return Infra_WithDriver([&] { return Discovery_CountChannels(numChannels); });
}

extern "C" SPIBRIDGE_API StatusCode SPI_GetChannelInfo(uint32_t index, DeviceInfoNode *record) {
    const Required required[] = {
        REQUIRED(record),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("SPI_GetChannelInfo"), required);
        refused != STATUS_OK) {
        return refused;
    }
    return Infra_WithDriver([&] { return Discovery_GetChannelInfo(index + 1u, record); });
}

extern "C" SPIBRIDGE_API StatusCode SPI_GetChannelTraits(uint32_t index, SpiChannelTraits *traits) {
    const Required required[] = {
        REQUIRED(traits),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("SPI_GetChannelTraits"), required);
        refused != STATUS_OK) {
        return refused;
    }
    return Infra_WithDriver([&] {
        DeviceInfoNode record{};
        const StatusCode status = Discovery_GetChannelInfo(index + 1u, &record);
        if (status == STATUS_OK) {
            *traits = TraitsOf(Chip_Of(record.type));
        }
        return status;
    });
}

extern "C" SPIBRIDGE_API StatusCode SPI_OpenChannel(uint32_t index, DeviceHandle *handle) {
    const Required required[] = {
        REQUIRED(handle),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("SPI_OpenChannel"), required);
        refused != STATUS_OK) {
        return refused;
    }
    return Infra_WithDriver([&] {
        const StatusCode status = Discovery_OpenChannel(index + 1u, handle);
        if (status != STATUS_OK) {
            return status;
        }
        // Without an entry the device stays open but every later SPI operation on it fails.
        return Registry_Add(*handle);
    });
}

// Finding a channel by its record's texts: an adapter's serial number stays with it when it
// moves to another port, while indexes follow the driver's list.
extern "C" SPIBRIDGE_API StatusCode SPI_FindChannel(const char *serialNumber,
                                                    const char *description, uint32_t *index) {
    const Required required[] = {
        REQUIRED(index),
        REQUIRED(serialNumber != nullptr || description != nullptr),
    };
    if (const StatusCode refused = Infra_Arguments(CALL("SPI_FindChannel"), required);
        refused != STATUS_OK) {
        return refused;
    }
    return Infra_WithDriver([&] { return FindByTexts(serialNumber, description, index); });
}
