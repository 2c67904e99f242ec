// Channel engine: which driver devices are engine channels, opening them, bringing an opened
// channel into engine mode at a clock rate, and the high GPIO byte. Engine channel indexes
// count from 1.
#ifndef SPIBRIDGE_ENGINE_H
#define SPIBRIDGE_ENGINE_H

#include <cstdint>

#include "commands.h"
#include "spibridge.h"

struct ChannelEntry;

bool Engine_IsCapable(const DeviceInfoNode &node);
// Whether the chip's engine channels have the high GPIO byte: the quad high-speed chip's have
// none.
bool Engine_HasHighPins(uint32_t deviceType);
StatusCode Engine_CountChannels(uint32_t *numChannels);
StatusCode Engine_GetChannelInfo(uint32_t index, DeviceInfoNode *record);
StatusCode Engine_OpenChannel(uint32_t index, DeviceHandle *handle);

// Bringing a channel up, in two parts; SPI_InitChannel marks the channel not initialised between
// them. The first sends nothing to the chip: checks the clock and latency, reads the device type
// and chooses the divider's setting (atMost: the highest rate at or below clockHz, else the
// lowest at or above it). 6 for an argument out of range and when no rate at or below clockHz
// exists; the driver's status.
StatusCode Engine_PrepareChannel(DeviceHandle handle, uint32_t clockHz, uint32_t latencyMs,
                                 bool atMost, CmdClock *clock, uint32_t *deviceType);
// The rest: resets the chip, sets the driver up, puts the engine into its mode, synchronises
// with it and programs the clock. The first failing step ends it, nothing undone.
StatusCode Engine_StartChannel(DeviceHandle handle, uint32_t deviceType, uint32_t latencyMs,
                               const CmdClock &clock);
StatusCode Engine_GetDeviceType(DeviceHandle handle, uint32_t *deviceType);
StatusCode Engine_SetLoopback(DeviceHandle handle, uint8_t enable);
StatusCode Engine_Synchronize(DeviceHandle handle);
StatusCode Engine_EchoBadCommand(DeviceHandle handle, uint8_t resendEachPoll, uint8_t badCommand,
                                 uint8_t *echoed);
// Sends a chosen setting: the divide-by-5 command where the chip has it, then the divisor.
StatusCode Engine_ProgramClock(DeviceHandle handle, uint32_t deviceType, const CmdClock &clock);
StatusCode Engine_DrainInput(DeviceHandle handle);

// An operation's traffic with the chip of a channel it holds (Registry_WithChannel), which keeps
// the channel's step (state.h): every write and read an operation makes goes through these.

// The bus time, in microseconds rounded up, of `bits` clock periods at the channel's clock (0
// before SPI_InitChannel programmed one).
uint64_t Engine_BusTimeUs(const ChannelEntry *entry, uint64_t bits);
// A checked write (Infra_Write) of commands whose clocking takes `busUs` on the bus. The chip
// takes written bytes only as its engine executes what it holds, so a write of commands that
// keep the bus busy longer than the driver's write timeout comes back short: the rest is written
// again, as often as the bus time still owed (this write's and that of earlier commands) needs
// timeouts, so only a chip that stops taking bytes ends it short. Any failure puts the channel
// out of step; with part of the bytes taken, or none of them when they continue a command an
// earlier write began (a shifting command's data), a command is left unfinished in the chip.
// *taken, if not null, receives the count taken.
StatusCode Engine_ChannelWrite(ChannelEntry *entry, const uint8_t *bytes, uint32_t length,
                               bool continuesCommand, uint32_t *taken, uint64_t busUs = 0);
// A read of `length` answers owed: the driver is asked again for the rest as often as the bus
// time still owed by the commands written needs timeouts. 0 when all came; the driver's status,
// or 259 when fewer came (*got receives how many), either putting the channel out of step.
StatusCode Engine_ChannelRead(ChannelEntry *entry, uint8_t *buffer, uint32_t length, uint32_t *got);
// Puts the channel out of step after a failure that neither of the above saw. A channel not
// initialised stays so.
void Engine_ChannelLoseStep(ChannelEntry *entry, bool commandUnfinished);

#endif  // SPIBRIDGE_ENGINE_H
