// SPI protocol layer internals: the registry that maps every handle opened through
// SPI_OpenChannel to its stored channel configuration.
#ifndef SPIBRIDGE_SPI_H
#define SPIBRIDGE_SPI_H

#include "spibridge.h"

// One registered channel. Entries form a singly linked list in the order their handles were
// added; nothing prevents two entries with the same handle.
struct ChannelEntry {
    DeviceHandle handle;
    SpiChannelConfig config;  // zero until SPI_InitChannel stores the caller's configuration
    ChannelEntry *next;
};

// Appends an entry for the handle with a zeroed configuration. 0; 5 when the entry cannot be
// allocated (the registry is then unchanged). No search for an existing entry is made.
StatusCode Registry_Add(DeviceHandle handle);

// Unlinks and frees the first entry with the handle, if any. Always 0.
StatusCode Registry_Remove(DeviceHandle handle);

// Copies *config into every entry with the handle; config may point at such an entry's own
// configuration. 0; 18 when no entry has the handle.
StatusCode Registry_Store(DeviceHandle handle, const SpiChannelConfig *config);

// Points *config at the stored configuration of the last entry with the handle: changes made
// through it are the stored configuration, and it stays valid until that entry is removed.
// 0; 18 when no entry has the handle (*config is then left as it was).
StatusCode Registry_Find(DeviceHandle handle, SpiChannelConfig **config);

// One bit-clocking command each, in the handle's SPI mode: bitCount 1 to 8, unchecked. Out
// sends the high bitCount bits of `data`, bit 7 first; in fills the low bitCount bits of
// *data, the last bit received in bit 0, and reports in *bytesRead whether the answer byte
// came (1) or not (0, *data then untouched). 0; 18 when the handle is not registered; the
// driver's status.
StatusCode SPI_ClockOutBits(DeviceHandle handle, uint8_t data, uint8_t bitCount);
StatusCode SPI_ClockInBits(DeviceHandle handle, uint8_t *data, uint8_t bitCount,
                           uint32_t *bytesRead);

// Frees every entry. For tests only, to start each one from an empty registry: the library
// itself never empties the registry.
void Registry_Clear();

#endif  // SPIBRIDGE_SPI_H
