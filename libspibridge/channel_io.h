// A held channel's traffic with its chip (Registry_WithChannel), and the waits for the bus:
// every write and read an operation makes on an initialised channel goes through these, which
// keep the time the chip will need for what it was given and put the channel out of step when
// the streams part.
#ifndef SPIBRIDGE_CHANNEL_IO_H
#define SPIBRIDGE_CHANNEL_IO_H

#include <cstdint>

#include "spibridge.h"
#include "state.h"

// The driver's read and write timeout, which SPI_InitChannel sets.
constexpr uint32_t DRIVER_TIMEOUT_MS = 5000;

// The bus time, in microseconds rounded up, of `periods` clock periods at the channel's clock
// (0 before SPI_InitChannel programmed one).
uint64_t Channel_BusTimeUs(const ChannelEntry *entry, uint64_t periods);

// A checked write (Infra_Write) of commands whose clocking takes `busUs` on the bus. The chip
// takes written bytes only as its engine executes what it holds, so a write of commands that
// keep the bus busy longer than the driver's write timeout comes back short: the rest is written
// again, as often as the bus time still owed (this write's and that of earlier commands) needs
// timeouts, so only a chip that stops taking bytes ends it short. Any failure puts the channel
// out of step; with part of the bytes taken, or none of them when they continue a command an
// earlier write began (a shifting command's data), a command is left unfinished in the chip.
// *taken, if not null, receives the count taken.
StatusCode Channel_Write(ChannelEntry *entry, const uint8_t *bytes, uint32_t length,
                         bool continuesCommand, uint32_t *taken, uint64_t busUs = 0);

// A read of `length` answers owed: the driver is asked again for the rest as often as the bus
// time still owed by the commands written needs timeouts. 0 when all came; the driver's status,
// or 259 when fewer came (*got receives how many), either putting the channel out of step.
StatusCode Channel_Read(ChannelEntry *entry, uint8_t *buffer, uint32_t length, uint32_t *got);

#endif  // SPIBRIDGE_CHANNEL_IO_H
