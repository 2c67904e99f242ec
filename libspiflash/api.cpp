// The exported C functions: arguments checked, the operation run, no exception let through.
#include <algorithm>
#include <cstring>
#include <new>

#include "operations.h"

namespace {

constexpr StatusCode kOutOfMemory = 5;
constexpr StatusCode kBadArgument = 6;

// Runs an operation on an open part with the last error cleared; a failed open, an exception
// (out of memory) or a missing argument become statuses.
template <typename Operation>
StatusCode Run(SpiFlash *flash, bool argumentsGiven, Operation operation) {
    if (flash == nullptr || !argumentsGiven) {
        if (flash != nullptr) {
            flash->error = "a required argument is NULL";
        }
        return kBadArgument;
    }
    if (flash->openStatus != 0) {
        return flash->openStatus;
    }
    flash->error.clear();
    try {
        return operation(*flash);
    } catch (const std::bad_alloc &) {
        flash->error = "out of memory";
        return kOutOfMemory;
    }
}

uint32_t Microseconds(double us) {
    return static_cast<uint32_t>(std::min(us, 4294967295.0));
}

}  // namespace

extern "C" {

SPIFLASH_API StatusCode Flash_Open(DeviceHandle channel, uint32_t pageProgramUs, SpiFlash **flash) {
    if (flash == nullptr) {
        return kBadArgument;
    }
    *flash = nullptr;
    if (channel == nullptr) {
        return kBadArgument;
    }
    uint32_t clockHz = 0;
    spiflash::Times times;
    if (pageProgramUs != 0) {
        times.pageUs = pageProgramUs;
    }
    SpiFlash *opened = new (std::nothrow) SpiFlash(channel, 0, times);
    if (opened == nullptr) {
        return kOutOfMemory;
    }
    try {
        // The waits on the chip are clocked bytes: their length follows from the clock.
        if (const StatusCode status = SPI_GetClock(channel, &clockHz, nullptr); status != 0) {
            opened->error = std::string("cannot tell the channel's clock: status ") +
                            std::to_string(status) + " (" + Infra_StatusName(status) + ")";
            opened->openStatus = status;
        } else {
            opened->device = spiflash::Device(channel, clockHz, times);
            opened->openStatus = spiflash::Identify(*opened);
        }
    } catch (const std::bad_alloc &) {
        delete opened;
        return kOutOfMemory;
    }
    *flash = opened;
    return opened->openStatus;
}

SPIFLASH_API void Flash_Close(SpiFlash *flash) {
    delete flash;
}

SPIFLASH_API StatusCode Flash_GetInfo(const SpiFlash *flash, FlashInfo *info) {
    if (flash == nullptr || info == nullptr) {
        return kBadArgument;
    }
    const spiflash::Identity &identity = flash->device.identity();
    *info = FlashInfo{};
    std::copy(identity.id, identity.id + 3, info->id);
    info->size = identity.size;
    info->source = identity.sizeFromTable ? FLASH_FROM_TABLE : FLASH_FROM_DEFAULTS;
    info->pageSize = identity.pageSize;
    info->addressBytes = identity.fourByteAddresses ? 4 : 3;
    info->eraseCount = static_cast<uint32_t>(std::min<size_t>(identity.erases.size(), 4));
    for (uint32_t i = 0; i < info->eraseCount; ++i) {
        const spiflash::EraseType &type = identity.erases[i];
        info->erase[i] = FlashEraseType{type.size, type.opcode, Microseconds(type.typicalUs),
                                        Microseconds(type.maxUs)};
    }
    const auto &regions = flash->geometry.regions;
    info->regionCount = static_cast<uint32_t>(std::min<size_t>(regions.size(), FLASH_MAX_REGIONS));
    for (uint32_t i = 0; i < info->regionCount; ++i) {
        info->regions[i] = FlashRegion{regions[i].begin, regions[i].size, regions[i].types};
    }
    const spiflash::Times &times = flash->device.times();
    info->pageProgramTypicalUs = Microseconds(times.pageUs);
    info->pageProgramMaxUs = Microseconds(flash->device.pageMaxUs());
    info->chipEraseTypicalUs = static_cast<uint64_t>(flash->device.chipEraseTypicalUs());
    info->chipEraseMaxUs = static_cast<uint64_t>(flash->device.chipEraseMaxUs());
    info->status1 = flash->status;
    info->status2 = flash->device.status2();
    const bool placed = spiflash::GuardedArea(flash->status, info->status2, identity.size,
                                              &info->protectedBegin, &info->protectedEnd);
    const bool bits = (flash->status & spiflash::kStatusProtect) != 0 || !placed;
    info->guards = (bits ? FLASH_GUARD_PROTECT_BITS : 0) | (placed ? 0 : FLASH_GUARD_UNPLACED) |
                   (flash->device.ignoredOne() ? FLASH_GUARD_LOCKED : 0);
    info->waitedUs = Microseconds(identity.waitedUs);
    info->flagStatus = identity.flagStatus ? 1 : 0;
    info->cleared = identity.clearedError ? 1 : 0;
    info->unlocked = flash->device.unlockTaken() ? 1 : 0;
    return 0;
}

SPIFLASH_API const char *Flash_LastError(const SpiFlash *flash) {
    return flash != nullptr ? flash->error.c_str() : "";
}

SPIFLASH_API const char *Flash_StatusName(StatusCode status) {
    switch (status) {
        case FLASH_STATUS_NO_FLASH:
            return "no flash answers";
        case FLASH_STATUS_OUT_OF_RANGE:
            return "out of the flash's range";
        case FLASH_STATUS_PROTECTED:
            return "protected";
        case FLASH_STATUS_REFUSED:
            return "refused by the flash";
        case FLASH_STATUS_TIMEOUT:
            return "the flash stayed busy";
        case FLASH_STATUS_MISMATCH:
            return "contents differ";
        case FLASH_STATUS_STOPPED:
            return "stopped";
        case FLASH_STATUS_UNSTABLE:
            return "reads differ";
        case FLASH_STATUS_RECOVERY:
            return "recovery file unusable";
        case FLASH_STATUS_NOT_ERASED:
            return "page neither erased nor right";
        case FLASH_STATUS_BAD_ALIGNMENT:
            return "not on erase boundaries";
        case FLASH_STATUS_NO_SIZE:
            return "the flash tells no size";
        default:
            return Infra_StatusName(status);
    }
}

SPIFLASH_API StatusCode Flash_Read(SpiFlash *flash, uint64_t address, uint8_t *data,
                                   uint64_t length, const FlashProgress *progress) {
    return Run(flash, data != nullptr || length == 0, [&](SpiFlash &f) {
        spiflash::Reporter reporter(progress);
        return spiflash::Read(f, address, data, length, reporter);
    });
}

SPIFLASH_API StatusCode Flash_Write(SpiFlash *flash, uint64_t address, const uint8_t *data,
                                    uint64_t length, const char *recoveryFile, uint32_t verify,
                                    const FlashProgress *progress, FlashWriteReport *report) {
    FlashWriteReport unused{};
    FlashWriteReport *out = report != nullptr ? report : &unused;
    *out = FlashWriteReport{};
    return Run(flash, data != nullptr || length == 0, [&](SpiFlash &f) -> StatusCode {
        spiflash::Reporter reporter(progress);
        return spiflash::Write(f, address, data, length, recoveryFile, verify != 0, reporter, out);
    });
}

SPIFLASH_API StatusCode Flash_Erase(SpiFlash *flash, uint64_t address, uint64_t length,
                                    const FlashProgress *progress, uint32_t *erases) {
    uint32_t unused = 0;
    uint32_t *out = erases != nullptr ? erases : &unused;
    *out = 0;
    return Run(flash, length > 0, [&](SpiFlash &f) {
        spiflash::Reporter reporter(progress);
        return spiflash::Erase(f, address, length, reporter, out);
    });
}

SPIFLASH_API StatusCode Flash_EraseChip(SpiFlash *flash, const FlashProgress *progress) {
    return Run(flash, true, [&](SpiFlash &f) {
        spiflash::Reporter reporter(progress);
        return spiflash::EraseChip(f, reporter);
    });
}

SPIFLASH_API StatusCode Flash_Verify(SpiFlash *flash, uint64_t address, const uint8_t *data,
                                     uint64_t length, const FlashProgress *progress,
                                     uint64_t *firstDifference) {
    return Run(flash, data != nullptr || length == 0, [&](SpiFlash &f) {
        spiflash::Reporter reporter(progress);
        return spiflash::Verify(f, address, data, length, reporter, firstDifference);
    });
}

SPIFLASH_API StatusCode Flash_Unprotect(SpiFlash *flash) {
    return Run(flash, true, [](SpiFlash &f) { return spiflash::Unprotect(f); });
}

SPIFLASH_API StatusCode Flash_ReadStatus(SpiFlash *flash, uint8_t *status1, int32_t *status2) {
    return Run(flash, status1 != nullptr, [&](SpiFlash &f) -> StatusCode {
        uint8_t status = 0;
        int second = -1;
        uint64_t begin = 0;
        uint64_t end = 0;
        bool placed = true;
        if (const StatusCode result =
                spiflash::ReadStatus(f, &status, &second, &begin, &end, &placed);
            result != 0) {
            return result;
        }
        *status1 = status;
        if (status2 != nullptr) {
            *status2 = second;
        }
        return 0;
    });
}

}  // extern "C"
