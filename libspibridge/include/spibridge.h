/*
 * spibridge.h - drive SPI devices through the serial engine of a USB bridge chip.
 *
 * The library loads the bridge driver at run time (Init_libSpiBridge), finds the chip interfaces
 * that have a serial engine ("channels"), opens one, puts its engine into SPI master mode and
 * moves data in bytes or bits, full duplex, with chip-select framing. It also gives raw access
 * to the chip's second GPIO byte.
 *
 * Conventions
 * - Every operation returns a StatusCode: 0 is success; any other value is either the bridge
 *   driver's own status, handed on unchanged (see usbbridge.h), or one of the library's:
 *     1  no channel has the given index
 *     3  no driver is loaded: before Init_libSpiBridge or after Cleanup_libSpiBridge. Every
 *        operation that reaches the chip returns it, once its arguments passed their null
 *        checks, and calls nothing in the driver
 *     5  out of memory, or the chip flooded the input while synchronising
 *     6  a required argument is null or out of range
 *     17 the chip has no high GPIO byte (GPIO_Write and GPIO_Read on device type 7)
 *     18 the handle was never opened through SPI_OpenChannel, is closed, or was opened
 *        before the last Cleanup_libSpiBridge and not handed out again since (the call then
 *        sends nothing); or the chip did not answer the synchronisation probe
 *     259 CHANNEL_OUT_OF_STEP: the channel is out of step (below)
 *     260 CHANNEL_NOT_INITIALISED: the channel is open, but SPI_InitChannel has not brought
 *        it up since the open or since a failed SPI_InitChannel reset the chip. The chip is
 *        then still a serial port, or an engine not known to be up, whose reads would wait for
 *        answers that never come
 *     261 CHANNEL_NOT_FOUND: no channel has the serial number or description asked for
 *        (SPI_FindChannel)
 *     262 CHANNEL_AMBIGUOUS: several channels have it (SPI_FindChannel)
 * - Refusals. Every call that takes a channel checks it before anything reaches the chip, in
 *   this order: a null handle gives 6 (with the report below), a missing driver 3, a handle
 *   not registered 18, and for every call but SPI_InitChannel and SPI_CloseChannel a channel
 *   not initialised 260 and a channel out of step 259. A refused call sends nothing, waits for
 *   nothing and leaves what the caller passed as it was (but for SPI_Transfer's segmentsDone,
 *   set to 0).
 * - A channel out of step. The chip answers commands in order and the library places each
 *   answer byte by its position in the stream, so a byte lost anywhere moves every later one
 *   up, and an answer that comes late would be taken for the next one's. Whenever a call gets
 *   fewer answers than its commands produce (a byte lost, a device gone, a read that ends at
 *   its timeout), or the driver takes fewer bytes of a write than it was given (a write that
 *   times out: the chip then takes what follows as the rest of the command cut short), the
 *   call fails with 259 and writes nothing more, not even a chip-select release (SPI_Transfer
 *   excepted, see there). Its count out-parameter still tells how many bytes arrived, but
 *   they cannot be trusted by position. Any other failure of a call after it began writing to
 *   the chip (a driver status) also leaves the channel out of step (a failed SPI_InitChannel
 *   leaves it not initialised instead). A channel out of step refuses every call but
 *   SPI_InitChannel and SPI_CloseChannel with 259 and sends nothing, so no call is handed bytes
 *   that belong to an earlier one; SPI_InitChannel resets the chip, drops whatever is still on
 *   its way and brings the channel back in step.
 * - Channel indexes count from 0.
 * - A null required argument makes the operation print
 *     "<file>:<line>:<function>(): NULL expression encountered"
 *   on standard output and return 6 without touching the chip.
 * - The caller owns every buffer, record and out-parameter it passes.
 * - Threads: operations on different channels may run at the same time from different
 *   threads, opening, initialising and closing one channel while another transfers included.
 *   Operations on one channel (one handle) take turns: each holds the channel from its first
 *   command to its last, so the commands of two calls never interleave and a call waits while
 *   another holds the channel. A call waiting for a channel that another thread closes returns
 *   18. A chip-select frame built from several calls is the caller's to keep together.
 *   Init_libSpiBridge and Cleanup_libSpiBridge must not run while any other call runs.
 * - Operations block: channel initialisation takes at least 70 ms, every chip-select release
 *   of the classic calls waits 2 ms (SPI_Transfer releases without it), and a transfer lasts
 *   as long as the bus needs for it. The chip takes written commands only as its engine
 *   executes them, so writes wait for the bus too. Each wait for the chip ends at the bus time
 *   still owed by the commands written plus the driver's 5 s timeout: the library asks the
 *   driver again for the rest of a read or a write as often as that needs, so a transfer that
 *   is merely slow (a large one at a slow clock) completes, and only a chip that stops
 *   answering or taking bytes fails it. Each call documents what it costs.
 * - The driver-call log. With the environment variable SPIBRIDGE_LOG set to 1 when the driver is
 *   loaded (Init_libSpiBridge, Infra_LoadDriver: each load reads it afresh; any other value, the
 *   empty one included, or none leaves the log off), the library writes one line to standard
 *   error for every call it makes into the driver, after the call returns:
 *     UB_Write(handle=0x5a00, size=3) = 0, written=3, out: 80 08 0b
 *     UB_Read(handle=0x5a00, size=2) = 4
 *   the entry point, its arguments, the driver's status, and when that is 0 what the driver
 *   handed back. Writes show the bytes asked to be written whatever the status, reads the bytes
 *   read; payloads show in hex, those longer than 32 bytes as their first 32 bytes and
 *   "... (N bytes)"; the driver's texts show quoted, anything but printable ASCII and the quote
 *   as '?', at most 64 characters. Infra_SetDriverLog hands the same lines to a callback
 *   instead. Lines from several threads come whole, one at a time. Off, the log costs nothing:
 *   the library then calls the driver's entry points directly.
 */
#ifndef SPIBRIDGE_H
#define SPIBRIDGE_H

#include <stdint.h>

#include "spibridge_version.h"
#include "usbbridge.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(SPIBRIDGE_BUILDING)
#define SPIBRIDGE_API __declspec(dllexport)
#elif defined(SPIBRIDGE_STATIC)
#define SPIBRIDGE_API
#else
#define SPIBRIDGE_API __declspec(dllimport)
#endif
#define SPIBRIDGE_STDCALL __stdcall
#else
#define SPIBRIDGE_API __attribute__((visibility("default")))
#define SPIBRIDGE_STDCALL
#endif

/* Result of every operation; 0 is success (see Conventions above). */
typedef uint32_t StatusCode;

/* Statuses of the library alone, above the driver's own numbers (Infra_LoadDriver's, 256 to
 * 258, are with that call below). */
#define CHANNEL_OUT_OF_STEP 259u     /* the channel is out of step (see Conventions) */
#define CHANNEL_NOT_INITIALISED 260u /* the channel is open but not initialised */
#define CHANNEL_NOT_FOUND 261u       /* SPI_FindChannel: no channel has the texts asked for */
#define CHANNEL_AMBIGUOUS 262u       /* SPI_FindChannel: several channels have them */

/* An open channel: the bridge driver's device handle. */
typedef UbHandle DeviceHandle;

/* The driver's device-list record, returned unchanged by SPI_GetChannelInfo. */
typedef UbDeviceInfoNode DeviceInfoNode;

/* Configuration of one SPI channel, filled by the caller and passed to SPI_InitChannel. */
typedef struct SpiChannelConfig {
    uint32_t clockHz;  /* SPI clock in Hz, 1 to 30,000,000; the nearest rate the divider can
                          make at or above it is used (the slowest it can make if below, the
                          fastest if above: 6 MHz on device type 4) */
    uint8_t latencyMs; /* the chip's latency timer: how long it holds a partial answer, in ms */
    uint32_t options;  /* CFG_* bits below */
    /* Low GPIO byte: byte 0 initial directions, byte 1 initial levels, byte 2 final directions,
     * byte 3 final levels (driven by SPI_CloseChannel). Lines 0 to 2 of the initial state and
     * the chip-select line's direction are set by SPI_InitChannel; put the chip-select line's
     * released level into byte 1. */
    uint32_t pinWord;
    /* Low GPIO byte as last driven: levels in bits 8-15, directions in bits 0-7. Maintained by
     * the library; SPI_InitChannel overwrites it. */
    uint16_t pinState;
} SpiChannelConfig;

/* Configuration option bits (SpiChannelConfig.options, SPI_ChangeCS). */
#define CFG_MODE_MASK 0x03u     /* SPI mode 0 to 3; modes 2 and 3 idle the clock high */
#define CFG_CS_LINE_MASK 0x1Cu  /* chip-select line n = (options & 0x1C) >> 2, 0 to 4 */
#define CFG_CS_ACTIVE_LOW 0x20u /* set: chip select asserted low; clear: asserted high */

/* Low GPIO byte lines: 0 clock, 1 data out, 2 data in, 3 to 7 chip-select lines 0 to 4. */

/* Transfer option bits (last argument of SPI_Read, SPI_Write, SPI_ReadWrite). */
#define XFER_BITS 0x01u       /* the size counts bits, not bytes */
#define XFER_CS_ASSERT 0x02u  /* assert chip select before the transfer */
#define XFER_CS_RELEASE 0x04u /* release chip select after the transfer (after a 2 ms wait) */

/*
 * Init_libSpiBridge - load the bridge driver and resolve its sixteen entry points.
 * Must be called before any other operation that reaches the chip (they return 3 until then).
 * If the driver library or any entry point is missing, prints the null-expression report
 * naming "Init_libSpiBridge" and ends the process with exit status 1. Calling it again loads
 * and resolves afresh and gives back the driver loaded before, as Infra_LoadDriver does, so one
 * Cleanup_libSpiBridge releases the driver however often it was loaded. Not to be called while
 * any other call runs.
 */
SPIBRIDGE_API void Init_libSpiBridge(void);

/*
 * Cleanup_libSpiBridge - release the driver library if one is loaded, and forget every open
 * channel: their handles are unknown (18) from then on. A driver loaded again may hand out the
 * same values for channels opened through it, and a handle kept from before then names the
 * channel now open under that value: drop the handles at the clean-up. Until
 * Init_libSpiBridge runs again, operations return 3. Safe to call before Init_libSpiBridge,
 * and more than once. Not to be called while any other call runs.
 */
SPIBRIDGE_API void Cleanup_libSpiBridge(void);

/*
 * Infra_TestFunction - self-test of the binding: stores value + 100 (modulo 2^32) in *result.
 * Returns 0; 6 if result is null (with the null-expression report). Needs no driver.
 * Standard-call on 32-bit Windows.
 */
SPIBRIDGE_API StatusCode SPIBRIDGE_STDCALL Infra_TestFunction(uint32_t value, uint32_t *result);

/*
 * SPI_GetNumChannels - count the engine channels attached now.
 * numChannels: receives the count (required).
 * Returns 0; 6 if numChannels is null; 5 out of memory; the driver's status if enumeration
 * fails.
 */
SPIBRIDGE_API StatusCode SPI_GetNumChannels(uint32_t *numChannels);

/*
 * SPI_GetChannelInfo - copy the driver's device-list record of channel `index`.
 * index: channel number from 0. record: receives the record (required).
 * Returns 0; 1 if no channel has that index; 6 if record is null; 5 out of memory;
 * the driver's status if enumeration fails.
 */
SPIBRIDGE_API StatusCode SPI_GetChannelInfo(uint32_t index, DeviceInfoNode *record);

/*
 * SPI_OpenChannel - open channel `index` and register it with the SPI layer.
 * index: channel number from 0. handle: receives the open channel (required).
 * The channel is then open but not initialised: SPI_InitChannel brings it up.
 * Returns 0; 1 if no channel has that index; 6 if handle is null; 5 out of memory (if that
 * happens while registering, the device is open but unregistered); the driver's status if
 * enumeration or the open fails.
 */
SPIBRIDGE_API StatusCode SPI_OpenChannel(uint32_t index, DeviceHandle *handle);

/*
 * SPI_InitChannel - reset the channel, bring its engine up at config->clockHz, drive the
 * initial pin state and store the configuration. It also brings a channel out of step back in
 * step: the reset drops everything still in flight.
 * handle: an open channel (required). config: the configuration (required); its pinWord and
 * pinState are adjusted in place, whatever the outcome, unless an argument is null, the
 * chip-select line is above 4 or the handle is not registered (then nothing is changed or sent).
 * Returns 0; 6 if an argument is null, the clock is 0 or above 30 MHz (without
 * CFG_CLOCK_AT_MOST), the chip-select line is above 4, or CFG_CLOCK_AT_MOST finds no rate; 18 if
 * the handle is not registered, or the chip did not answer the synchronisation; 259 if the driver
 * takes only part of a write; 5 out of memory; the driver's status. A failure once the chip was
 * reset (anything but the argument checks, 3, 18 for the handle and a failed query of the device
 * type, which send nothing) leaves the channel not initialised; the others leave it as it was.
 */
SPIBRIDGE_API StatusCode SPI_InitChannel(DeviceHandle handle, SpiChannelConfig *config);

/*
 * SPI_CloseChannel - drive the final pin state (pinWord bytes 2 and 3), close the device and
 * forget the handle. It closes a channel not initialised or out of step too, but drives no
 * pins on one not initialised (it has no final state yet, nor an engine to drive it with) nor
 * after a write the driver took only in part (the chip would clock the pin command out to the
 * device as data of the command cut short; SPI_InitChannel first drives them for sure).
 * Returns 0; 6 if handle is null; 18 if it is not registered (nothing is sent); 259 if the pin
 * command's write falls short; the driver's status (on a failure the channel stays open and
 * registered, out of step).
 */
SPIBRIDGE_API StatusCode SPI_CloseChannel(DeviceHandle handle);

/*
 * SPI_ChangeCS - replace the stored options (mode, chip-select line, polarity) and drive the
 * resulting pins. The previous chip-select line stays an output at its present level.
 * Returns 0; 6 if handle is null or the chip-select line is above 4; the refusals 18, 260 and
 * 259 (nothing is stored or sent); 259 if the write falls short; the driver's status. After a
 * failed write the stored options and pins are already the new ones.
 */
SPIBRIDGE_API StatusCode SPI_ChangeCS(DeviceHandle handle, uint32_t configOptions);

/*
 * SPI_ToggleCS - assert (state 1; any non-zero value) or release (state 0) the chip-select
 * line. A release first waits 2 ms, so the device sees the end of the frame.
 * Cost: one driver write, and on a release the 2 ms wait before it.
 * Returns 0; 6 if handle is null; the refusals 18, 260 and 259 (no wait either); 259 if the
 * write falls short; the driver's status. After a failed write the stored pin state already
 * holds the new level.
 */
SPIBRIDGE_API StatusCode SPI_ToggleCS(DeviceHandle handle, uint8_t state);

/*
 * SPI_IsBusy - assert chip select, sample the data-in line, release chip select.
 * state: receives 1 if data in is high, else 0 (required).
 * Returns 0; 6 if handle or state is null; the refusals 18, 260 and 259; 259 if no sample
 * arrived within the read timeout or a write falls short; the driver's status. On a failure
 * state is not written and the steps after the failing one are not taken: chip select stays
 * asserted once the assert went.
 * Cost: three driver writes and a read (assert, sample, release) and the 2 ms release wait.
 */
SPIBRIDGE_API StatusCode SPI_IsBusy(DeviceHandle handle, uint8_t *state);

/*
 * SPI_Read - clock data in.
 * buffer: receives the data (required); sizeToTransfer: bytes, or bits with XFER_BITS (one
 * buffer byte per started 8 bits, a partial last byte in its low bits); sizeTransferred:
 * receives the count moved (required); transferOptions: XFER_* bits.
 * Any size may be asked for: a size of 0 clocks nothing (the count is 0, chip-select options
 * still act), and more than 65536 bytes go as successive commands with chip select held.
 * The count is the bytes or bits actually moved.
 * Returns 0; 6 if an argument is null; the refusals 18, 260 and 259, whatever the size and
 * options; 259 if fewer answers arrive than asked within the read timeout, or a write falls
 * short; the driver's status. After a failure nothing more is sent:
 * chip select stays as it was left (asserted, if this call asserted it), and the channel is out
 * of step. The count then holds, in bits, the 8-bit chunks completed before the failure; in
 * bytes, when answers fell short, the bytes that arrived (those of the 65536-byte pieces before
 * the short one are good, the short piece's cannot be placed), otherwise the driver's figure
 * for the pieces completed before the failure, or for a failure within the first piece (or of
 * the assert) nothing: it is not written. SPI_ReadWrite differs: it sets the count to 0 once
 * chip select is asserted, so a later failure leaves at least 0 there.
 * Cost: per 65536 bytes one command write, flushed, and one read (a USB round trip); in bits,
 * a write and a read per 8 bits. XFER_CS_ASSERT adds a write; XFER_CS_RELEASE a write and the
 * 2 ms wait before it.
 */
SPIBRIDGE_API StatusCode SPI_Read(DeviceHandle handle, uint8_t *buffer, uint32_t sizeToTransfer,
                                  uint32_t *sizeTransferred, uint32_t transferOptions);

/*
 * SPI_Write - clock data out. Arguments as SPI_Read, with buffer holding the data to send (a
 * partial last byte of a bit transfer is sent from its high bits).
 * Cost: per 65536 bytes a command write and a data write, in bits a write per 8 bits; no read.
 * Chip-select framing as SPI_Read.
 * Returns 0; 6 if an argument is null; the refusals 18, 260 and 259; 259 if the driver takes
 * fewer bytes of a write than it was given: in bytes the count
 * then holds the data bytes it took, and the chip waits for the rest of the command cut short;
 * the driver's status. After a failure as SPI_Read.
 */
SPIBRIDGE_API StatusCode SPI_Write(DeviceHandle handle, const uint8_t *buffer,
                                   uint32_t sizeToTransfer, uint32_t *sizeTransferred,
                                   uint32_t transferOptions);

/*
 * SPI_ReadWrite - full duplex: byte i of inBuffer is clocked in while byte i of outBuffer is
 * clocked out. Note the order: receive buffer first.
 * Cost: the full-duplex commands go without a flush, so their answer leaves the chip only when
 * its latency timer (SpiChannelConfig.latencyMs) runs out or its buffer fills: each call waits
 * about one latency period per 65536 bytes, and in bits one per 8 bits. Per piece it makes a
 * command write, a data write and a read; framed with XFER_CS_ASSERT and XFER_CS_RELEASE that
 * is five driver calls and the 2 ms release wait. A framed 7-byte transfer at a 75 ms latency
 * timer takes about 75 ms; SPI_Transfer does it in one write and one read.
 * Returns 0; 6 if an argument is null; the refusals 18, 260 and 259; 259 if fewer answers
 * arrive than bytes were clocked, within the read timeout, or a
 * write falls short; the driver's status. After a failure as SPI_Read; the count holds the
 * bytes received, none of a piece whose data write fell short.
 */
SPIBRIDGE_API StatusCode SPI_ReadWrite(DeviceHandle handle, uint8_t *inBuffer,
                                       const uint8_t *outBuffer, uint32_t sizeToTransfer,
                                       uint32_t *sizeTransferred, uint32_t transferOptions);

/*
 * GPIO_Write - set the directions (1 = output) and output levels of the eight high GPIO lines
 * of an initialised channel. The engine channels of device type 7, the quad high-speed chip,
 * have no high GPIO byte; those of device type 4, the dual full-speed chip, only its lower
 * four lines: the upper four bits of direction and value mean nothing there.
 * Returns 0; 6 if handle is null; the refusals 18, 260 and 259; 17 on device type 7 (nothing is
 * sent); 259 if the write falls short; the driver's status.
 */
SPIBRIDGE_API StatusCode GPIO_Write(DeviceHandle handle, uint8_t direction, uint8_t value);

/*
 * GPIO_Read - sample the eight high GPIO lines of an initialised channel (device types as
 * GPIO_Write: on type 4 the upper four bits of the value mean nothing).
 * value: receives the levels (required).
 * Returns 0; 6 if handle or value is null; the refusals 18, 260 and 259; 17 on device type 7
 * (nothing is sent, value is not written); 259 if no byte
 * arrived within the read timeout (value then receives 0: the sample may still come, and the
 * channel is out of step) or the write falls short; the driver's status (value is then not
 * written).
 */
SPIBRIDGE_API StatusCode GPIO_Read(DeviceHandle handle, uint8_t *value);

/* ---------------------------------------------------------------------------------------------
 * Beyond the classic calls: transactions, the clock in use, finding a channel by its texts,
 * a channel's traits, the driver-call log, status names, the version, and a driver load that
 * returns. Without the option bits and calls below nothing above changes.
 * ------------------------------------------------------------------------------------------- */

/* Configuration option bit: run at the highest rate the divider can make at or below clockHz
 * instead of the lowest at or above it: clockHz is a ceiling, and one above the chip's fastest
 * rate (30 MHz, 6 MHz on the dual full-speed chip) gives that rate. It acts when
 * SPI_InitChannel programs the clock; a clockHz below the slowest rate (91.6 Hz) is then
 * refused with 6 before anything reaches the chip. SPI_GetClock tells the rate chosen. */
#define CFG_CLOCK_AT_MOST 0x40u

/* Segment option bit of SPI_Transfer: a segment without transmit bytes clocks out 0x00 instead
 * of 0xFF. The classic calls ignore it. */
#define XFER_FILL_ZERO 0x08u

/* One segment of a transaction (SPI_Transfer). A zero-filled segment is an empty one. */
typedef struct SpiSegment {
    const uint8_t *txBuffer; /* bytes to clock out, or NULL: clock out 0xFF (0x00 with
                                XFER_FILL_ZERO) */
    uint8_t *rxBuffer;       /* receives the bytes clocked in, or NULL: they are not read back */
    uint32_t size;           /* bytes, or bits with XFER_BITS (one buffer byte per started 8
                                bits: a partial last byte goes out from its high bits and comes
                                in at its low bits); any size, 0 clocks nothing */
    uint32_t options;        /* XFER_BITS, XFER_CS_ASSERT (before the data), XFER_CS_RELEASE
                                (after the data, with no wait), XFER_FILL_ZERO */
    uint32_t delayUs;        /* pause after the segment (after its release), in microseconds;
                                0: none */
} SpiSegment;

/*
 * SPI_Transfer - run `count` segments as one transaction on an initialised channel.
 * The library builds one command stream for all of them (chip-select pin commands, clocking
 * commands in the channel's SPI mode, one flush at the end, none if nothing is read back) and
 * writes it in as few driver writes as it can: each carries up to 64 KiB of data with the
 * commands around it, cut between commands. Then it reads every answer in one read. Segments
 * above 65536 bytes (32768 when they read), or above 8 bits, become several clocking commands,
 * as in the classic calls. The engine runs commands in order, so a release after a segment's last
 * clock is already after its last edge: there is no 2 ms wait, and the host sleeps only where a
 * segment asks for a pause. A pause ends the stream there: the library adds a pin sample, writes
 * the stream, reads its answers (the bus has then finished), sleeps delayUs and goes on with the
 * next segments. A stream with more than 32 KiB of answers goes in parts of at most 32 KiB of
 * answers, each ended by a flush: the library writes each part before it reads the answers of
 * the one before, so the chip is never left without commands while the host reads, and at most
 * 64 KiB of answers wait in the driver. Bulk data so runs at the bus rate.
 * A segment with a receive buffer is clocked full duplex (its transmit bytes, or the fill byte,
 * go out meanwhile); one without is clocked out only and gives no answer.
 * Cost: one driver write and one read for up to 32 KiB of answers, whatever the latency timer;
 * a transaction that reads nothing is one write per 64 KiB.
 * handle: an initialised channel (required). segments: the segments (required unless count is
 * 0). segmentsDone: receives the number of segments completed in full, in order (may be NULL).
 * csAsserted: receives 1 if chip select is, or may be, asserted after the call, else 0 (may be
 * NULL); a transaction may leave it asserted on purpose, by a last segment without
 * XFER_CS_RELEASE, and a later transaction may release it.
 * Returns 0; 6 if handle or segments is null; 3 without a driver; the refusals 18, 260 and
 * 259; 259 if fewer answers arrived than the commands produce
 * within the read timeout, or a write falls short; 5 out of memory; the driver's status. A
 * failure after the first write leaves the channel out of step.
 * What segmentsDone counts after a failure: the answers come in reads, one at each pause, one
 * per part and one at the end. When a read brings fewer answers than owed, a
 * byte may have been lost anywhere in it and every later one moved up: segmentsDone stops
 * before the first segment with answers in that read, and no receive buffer gets a byte of it.
 * The segments before it completed in full, their answers in place. The receive buffers of
 * segments not counted hold nothing to rely on.
 * After a failure the library releases chip select with one more pin command if the
 * transaction may have left it asserted, unless a write was cut short (the chip would take the
 * release as data of the command cut short); csAsserted tells whether chip select may still
 * be asserted. Answers of a failed transaction may still arrive afterwards; SPI_InitChannel
 * starts the channel afresh.
 */
SPIBRIDGE_API StatusCode SPI_Transfer(DeviceHandle handle, const SpiSegment *segments,
                                      uint32_t count, uint32_t *segmentsDone, uint8_t *csAsserted);

/* A device on a channel's bus, for SPI_TransferPorts: how the engine talks to it. */
typedef struct SpiPort {
    uint32_t options; /* CFG_MODE_MASK (its SPI mode), CFG_CS_LINE_MASK (its chip-select line, 0
                         to 4) and CFG_CS_ACTIVE_LOW, as in SpiChannelConfig; no other bit */
    uint32_t clockHz; /* its fastest clock: the engine runs the fastest rate the divider makes at
                         or below it (above the chip's fastest: the fastest); 0: the channel's
                         clock */
} SpiPort;

/* A segment of SPI_TransferPorts and the port it talks to. */
typedef struct SpiPortSegment {
    SpiSegment segment;
    uint32_t port; /* index into the ports given */
} SpiPortSegment;

/*
 * SPI_TransferPorts - SPI_Transfer for the devices of several ports on one channel: each
 * segment runs in its port's mode, chip-select line and level, and clock, in one command stream,
 * one write and one read as SPI_Transfer.
 * Before a segment whose port's setting differs from the one before, the stream switches, and
 * only what differs: a clock costs 4 command bytes (3 on device type 4, which has no
 * divide-by-5 stage), the options 3 where they change the pins (a pin command: the new line an
 * output at its released level, the clock line at the new mode's idle level; none between
 * ports of one mode whose lines are already outputs); neither clocks the bus, so a switch
 * adds no bus time. The channel's own setting (SPI_InitChannel's) is restored at the end the
 * same way, so the classic calls and SPI_Transfer go on as before; a line another port used
 * stays an output at its released level.
 * ports, portCount: the ports (ports required unless portCount is 0). segments, count,
 * segmentsDone, csAsserted: as SPI_Transfer (csAsserted tells of the channel's own line).
 * Returns SPI_Transfer's statuses, and 6, with nothing sent, when a port has a line above 4, an
 * option bit other than those above or a clock below the chip's slowest; a segment names no
 * port given; a segment's port differs from the one before while chip select is asserted (a
 * switch would change the clock or edges under a device's frame: release it first); or the
 * transaction would end with chip select asserted on a port whose setting is not the
 * channel's. After a failure as SPI_Transfer; the chip's clock may then be a port's, which
 * SPI_InitChannel mends with the rest.
 */
SPIBRIDGE_API StatusCode SPI_TransferPorts(DeviceHandle handle, const SpiPort *ports,
                                           uint32_t portCount, const SpiPortSegment *segments,
                                           uint32_t count, uint32_t *segmentsDone,
                                           uint8_t *csAsserted);

/*
 * SPI_GetClock - the SPI clock an initialised channel runs at, as its divider makes it.
 * clockHz: receives the rate in Hz, rounded down to a whole Hz (required). divisor: receives the
 * divider's 16-bit value; the rate is 30 MHz / (divisor + 1), or 6 MHz / (divisor + 1) where
 * the chip's divide-by-5 stage is on and always on device type 4, the dual full-speed chip,
 * whose engine runs from a fixed 12 MHz (may be NULL).
 * Returns 0; 6 if handle or clockHz is null; 3 without a driver; the refusals 18, 260 and
 * 259.
 */
SPIBRIDGE_API StatusCode SPI_GetClock(DeviceHandle handle, uint32_t *clockHz, uint32_t *divisor);

/*
 * SPI_FindChannel - the index of the one channel whose device-list record has the serial number
 * or the description given, or both, for SPI_OpenChannel and SPI_GetChannelInfo. Indexes follow
 * the driver's list, which changes as adapters come and go; an adapter's serial number stays
 * with it, and a description names a kind of adapter or one programmed for a purpose.
 * serialNumber, description: NUL-terminated texts, each compared exactly (case included, no
 * blanks trimmed) with the record's field, which a text of the field's full length (16 and 64
 * bytes) matches even without a NUL; a longer text matches nothing, the empty text only an
 * empty field. Either may be NULL: it is then not compared. At least one is required; with
 * both, the channel must have both. Only engine channels count: a device without a serial
 * engine never matches (a chip's interfaces without one may share its description).
 * index: receives the channel index, from 0 (required); written only on success.
 * Returns 0; 6 if index is null or both texts are (with the null-expression report); 3 without
 * a driver; CHANNEL_NOT_FOUND if no channel matches; CHANNEL_AMBIGUOUS if more than one does
 * (two adapters of one kind commonly share a description: tell them apart by serial number);
 * 5 out of memory; the driver's status if enumeration fails.
 * Cost: one enumeration of the driver's device list, as SPI_GetNumChannels; nothing reaches a
 * chip and no device is opened. The list may change between this call and the open that uses
 * its index: a channel found may then be another one, or none.
 */
SPIBRIDGE_API StatusCode SPI_FindChannel(const char *serialNumber, const char *description,
                                         uint32_t *index);

/* What the chip of a channel offers (SPI_GetChannelTraits). */
typedef struct SpiChannelTraits {
    uint32_t deviceType;     /* the record's device type */
    uint32_t fastestClockHz; /* the fastest rate its divider makes (30 MHz; 6 MHz on type 4) */
    uint32_t slowestClockHz; /* the slowest, rounded down to a whole Hz (91 Hz) */
    uint8_t highLines;       /* the high GPIO byte's lines that exist, as a mask: 0xFF, 0x0F on
                                type 4, 0 on type 7 (GPIO_Write and GPIO_Read then give 17) */
} SpiChannelTraits;

/*
 * SPI_GetChannelTraits - what the chip of channel `index` offers, for a program that adapts to
 * it: the range of clocks SPI_InitChannel can program (a clockHz above fastestClockHz runs at
 * fastestClockHz, one below slowestClockHz at slowestClockHz, or is refused with
 * CFG_CLOCK_AT_MOST) and the high GPIO lines.
 * index: channel number from 0. traits: receives the traits (required); written only on
 * success.
 * Returns 0; 1 if no channel has that index; 6 if traits is null (with the null-expression
 * report); 3 without a driver; 5 out of memory; the driver's status if enumeration fails.
 * Cost: one enumeration of the driver's device list, as SPI_GetChannelInfo; nothing reaches a
 * chip and no device is opened, so it works on a channel another program has open.
 */
SPIBRIDGE_API StatusCode SPI_GetChannelTraits(uint32_t index, SpiChannelTraits *traits);

/* Receives one line of the driver-call log (see Conventions), NUL-terminated and without a line
 * end, valid only during the call, and the context given to Infra_SetDriverLog. */
typedef void (*DriverLogFn)(const char *line, void *context);

/*
 * Infra_SetDriverLog - turn the driver-call log on with a callback, or take the callback away.
 * callback: receives every line from then on, instead of standard error; NULL takes it away, and
 * the log is then on (to standard error) only if SPIBRIDGE_LOG was 1 at the last load. context:
 * handed to the callback unchanged (may be NULL).
 * The callback runs on the thread that made the driver call, after the call and before the
 * library goes on, one line at a time: it must not call into the library, and it costs each
 * driver call what it takes. It stays set across Cleanup_libSpiBridge and later loads.
 * Cost: with the log off, none; on, each driver call also formats its line and then waits for
 * the lock that passes lines on one at a time, and for the callback (or standard error).
 * Returns nothing; it cannot fail. It takes effect at once, also with a driver loaded; needs no
 * driver. Not to be called while any other call runs: it exchanges the library's table of the
 * driver's entry points.
 */
SPIBRIDGE_API void Infra_SetDriverLog(DriverLogFn callback, void *context);

/* Statuses of Infra_LoadDriver, above the driver's own numbers. */
#define LOAD_DRIVER_ABSENT 256u       /* no driver library of that name was found */
#define LOAD_DRIVER_UNLOADABLE 257u   /* a file of that name exists but cannot be loaded */
#define LOAD_ENTRY_POINT_MISSING 258u /* the library lacks one of the sixteen entry points */

/*
 * Infra_LoadDriver - load the bridge driver and resolve its sixteen entry points, like
 * Init_libSpiBridge, but return instead of ending the process.
 * message: receives the loader's own text about a failure, NUL-terminated and cut to
 * messageSize bytes (the empty text on success); may be NULL when messageSize is 0.
 * Returns 0; LOAD_DRIVER_ABSENT, LOAD_DRIVER_UNLOADABLE or LOAD_ENTRY_POINT_MISSING, with
 * nothing loaded (a driver loaded before stays loaded). Calling it while a driver is loaded
 * loads afresh and then gives back the driver loaded before, as Init_libSpiBridge does. Not to
 * be called while other calls run.
 */
SPIBRIDGE_API StatusCode Infra_LoadDriver(char *message, uint32_t messageSize);

/*
 * Infra_StatusName - a short constant text for any status: the driver's, the library's, and
 * the load statuses above ("ok", "invalid handle or no such channel", ...). Where the library
 * shares a number with the driver the text names both. Unknown values give "unknown status".
 * Never NULL; the text lives as long as the program.
 */
SPIBRIDGE_API const char *Infra_StatusName(StatusCode status);

/*
 * Infra_GetVersion - the version of the library that runs, which may differ from the headers
 * a program was compiled with (SPIBRIDGE_VERSION). Returns SPIBRIDGE_MAKE_VERSION(major, minor,
 * patch) of the library; text, if not NULL, receives its "major.minor.patch" text (constant,
 * lives as long as the program).
 */
SPIBRIDGE_API uint32_t Infra_GetVersion(const char **text);

#ifdef __cplusplus
}
#endif

#endif /* SPIBRIDGE_H */
