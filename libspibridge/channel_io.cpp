// A held channel's traffic with its chip and the waits for the bus.
#include "channel_io.h"

#include <algorithm>
#include <chrono>

#include "infra.h"

namespace {

uint64_t NowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Driver calls one transfer may take: the first, and one more for each driver timeout that the
// bus time still owed at `endUs` spans. A driver call comes back short only when its timeout
// ran out, so a call that takes that many has waited for the bus and a timeout beyond it.
uint32_t DriverCallsFor(uint64_t endUs) {
    const uint64_t now = NowUs();
    const uint64_t owed = endUs > now ? endUs - now : 0;
    const uint64_t timeoutUs = static_cast<uint64_t>(DRIVER_TIMEOUT_MS) * 1000;
    return static_cast<uint32_t>(1 + (owed + timeoutUs - 1) / timeoutUs);
}

}  // namespace

uint64_t Channel_BusTimeUs(const ChannelEntry *entry, uint64_t periods) {
    if (entry->clockBaseHz == 0) {
        return 0;
    }
    const uint64_t divisor = static_cast<uint64_t>(entry->clockDivisor) + 1;
    return (periods * divisor * 1000000 + entry->clockBaseHz - 1) / entry->clockBaseHz;
}

StatusCode Channel_Write(ChannelEntry *entry, const uint8_t *bytes, uint32_t length,
                         bool continuesCommand, uint32_t *taken, uint64_t busUs) {
    const DeviceHandle handle = entry->handle;
    entry->busyUntilUs = std::max(entry->busyUntilUs, NowUs()) + busUs;
    const uint32_t calls = DriverCallsFor(entry->busyUntilUs);
    uint32_t count = 0;
    StatusCode status = Infra_Write(handle, bytes, length, &count);
    for (uint32_t call = 1; status == STATUS_OUT_OF_STEP && call < calls && count < length;
         ++call) {
        uint32_t more = 0;
        status = Infra_Write(handle, bytes + count, length - count, &more);
        count += more;
    }
    if (taken != nullptr) {
        *taken = count;
    }
    if (status != STATUS_OK) {
        Channel_LoseStep(entry, (count > 0 && count < length) || continuesCommand);
    }
    return status;
}

StatusCode Channel_Read(ChannelEntry *entry, uint8_t *buffer, uint32_t length, uint32_t *got) {
    const DeviceHandle handle = entry->handle;
    const uint32_t calls = DriverCallsFor(entry->busyUntilUs);
    *got = 0;
    StatusCode status = STATUS_OK;
    for (uint32_t call = 0; status == STATUS_OK && call < calls && *got < length; ++call) {
        uint32_t more = 0;
        status = Drv_Read(handle, length - *got, buffer + *got, &more);
        *got += more;
    }
    if (status == STATUS_OK && *got != length) {
        status = STATUS_OUT_OF_STEP;
    }
    if (status != STATUS_OK) {
        Channel_LoseStep(entry, false);
    }
    return status;
}
