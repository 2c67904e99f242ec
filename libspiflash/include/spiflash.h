/*
 * spiflash.h - a serial NOR flash on one chip select of an initialised spibridge channel: the
 * one programming method of spibridge-flash, as plain C functions over plain records.
 * libspiflash calls spibridge's public functions only.
 *
 * Conventions
 * - Every function returns a StatusCode: 0 success; spibridge's (and the driver's) statuses
 *   handed on unchanged (6 for a required argument that is NULL or out of range); or one of
 *   the engine's own, from 512 (FLASH_STATUS_*, below).
 * - The caller owns every buffer and record; no function keeps a pointer past its return.
 * - A SpiFlash is used by one thread at a time; the SpiFlash of different channels may be used
 *   from different threads at once, each running at its own channel's pace (the engine keeps
 *   no state beside its SpiFlash). Its channel must stay open while it lives, and
 *   be initialised in SPI mode 0 or 3 with chip select on the flash's line.
 * - Every wait for the part is bounded by the part's maximum time for the operation (the
 *   common defaults: FlashInfo tells them); a part still busy past it is FLASH_STATUS_TIMEOUT,
 *   never a wait without end.
 * - Refusals: a part that refuses a program or erase is left idle and able to go on: a sticky
 *   error (status bit 5 or 6 with busy held) is cleared with 0x30, a flag status register's
 *   error bits with 0x50, and the line says which error the part reported. A page sent while
 *   the part is still busy is ignored by it, which a status read tells for certain; only those
 *   are sent again, so no page is programmed twice without an erase.
 * - Progress and stop: the long operations take an optional FlashProgress (below). Its
 *   callback is called with the phase, the bytes done and the phase's total: once at the start
 *   of each phase (done 0) and after every operation (a read piece of 2 MiB, 256 pages,
 *   an erase). Returning non-zero asks the operation to stop at the next point where nothing
 *   promised is lost: between operations, never between an erase and the programming of what
 *   that block must hold again. It then returns FLASH_STATUS_STOPPED, with what was done
 *   reported and a line "<phase> stopped at <address>, after the operation in flight".
 * - Messages: every failure leaves a one-line description in the SpiFlash (Flash_LastError):
 *   what failed, where, and why ("the program at 0x1f00 did not take: the flash refused it,
 *   the area is protected"; a channel status as ": status 4 (i/o error)").
 * - Addresses and lengths are bytes; a range must lie within the part
 *   (FLASH_STATUS_OUT_OF_RANGE otherwise, nothing sent).
 */
#ifndef SPIFLASH_H
#define SPIFLASH_H

#include <stdint.h>

#include "spibridge.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(SPIFLASH_BUILDING)
#define SPIFLASH_API __declspec(dllexport)
#elif defined(SPIFLASH_STATIC)
#define SPIFLASH_API
#else
#define SPIFLASH_API __declspec(dllimport)
#endif
#else
#define SPIFLASH_API __attribute__((visibility("default")))
#endif

enum {
    FLASH_STATUS_NO_FLASH = 512,      /* nothing answers the identification (all 0xFF or 0x00) */
    FLASH_STATUS_OUT_OF_RANGE = 513,  /* an address or length runs past the part's end */
    FLASH_STATUS_PROTECTED = 514,     /* the range is guarded by protect bits */
    FLASH_STATUS_REFUSED = 515,       /* the part refused a program or erase (latch left set) */
    FLASH_STATUS_TIMEOUT = 516,       /* the part stayed busy past its maximum time */
    FLASH_STATUS_MISMATCH = 517,      /* the contents differ from what they should be */
    FLASH_STATUS_STOPPED = 518,       /* the progress callback asked to stop */
    FLASH_STATUS_UNSTABLE = 519,      /* two reads of the same bytes differ */
    FLASH_STATUS_RECOVERY = 520,      /* the recovery file cannot be written, or is another's */
    FLASH_STATUS_NOT_ERASED = 521,    /* a page read back neither erased nor right */
    FLASH_STATUS_BAD_ALIGNMENT = 522, /* an erase range not on the part's erase boundaries */
    FLASH_STATUS_NO_SIZE = 523        /* the part answers but tells no size */
};

typedef struct SpiFlash SpiFlash;

/* One erase command of the part. */
typedef struct FlashEraseType {
    uint32_t size;      /* bytes, a power of two */
    uint8_t opcode;     /* as sent (the 4-byte form when the part is driven with 4 address bytes) */
    uint32_t typicalUs; /* the part's typical time, where the adaptive wait starts */
    uint32_t maxUs;     /* past it: FLASH_STATUS_TIMEOUT */
} FlashEraseType;

/* A stretch of the array and the erase types (bit i: erase[i]) that work there. */
typedef struct FlashRegion {
    uint64_t begin;
    uint64_t size;
    uint32_t eraseTypes;
} FlashRegion;

#define FLASH_MAX_REGIONS 32

/* Where the size came from (FlashInfo.source). */
#define FLASH_FROM_TABLE 1u    /* the discoverable-parameters table (JESD216) */
#define FLASH_FROM_DEFAULTS 2u /* no usable table: the capacity byte and common defaults */

/* What guards the part (FlashInfo.guards bits). */
#define FLASH_GUARD_PROTECT_BITS                                    \
    1u /* a block-protect field set: bits 2-6 of status register 1, \
          or the complement bit (6) of register 2 */
#define FLASH_GUARD_LOCKED                                          \
    2u /* the part ignored a program or erase it was enabled for:   \
          locked blocks (a power-up lock) or protect bits it reads  \
          otherwise. Seen only once a write or erase met it: a lock \
          cannot be read without lifting it */
#define FLASH_GUARD_UNPLACED                                       \
    4u /* with PROTECT_BITS: bit 6 of register 1 or the complement \
          bit is set, whose meaning differs between layouts; the   \
          whole part counts as guarded */

typedef struct FlashInfo {
    uint8_t id[3];         /* manufacturer, memory type, capacity */
    uint64_t size;         /* bytes */
    uint32_t source;       /* FLASH_FROM_TABLE or FLASH_FROM_DEFAULTS */
    uint32_t pageSize;     /* bytes */
    uint32_t addressBytes; /* 3 or 4 as the engine drives it */
    FlashEraseType erase[4];
    uint32_t eraseCount;                    /* smallest first */
    FlashRegion regions[FLASH_MAX_REGIONS]; /* the sector map; one region when uniform */
    uint32_t regionCount;
    uint32_t pageProgramTypicalUs, pageProgramMaxUs;
    uint64_t chipEraseTypicalUs, chipEraseMaxUs;
    uint8_t status1; /* as read at identification, and after Flash_Unprotect */
    uint32_t guards; /* FLASH_GUARD_* */
    uint64_t protectedBegin, protectedEnd; /* the area the protect bits guard (common layout:
                                              BP2..BP0 in bits 2-4, bottom with bit 5); empty
                                              when none */
    uint32_t waitedUs;                     /* how long identification waited for a part left busy */
    int32_t status2;     /* status register 2 (0x35), as status1; -1 when the part has none */
    uint32_t flagStatus; /* 1: the part has a flag status register (0x70 answers other than 0xFF) */
    uint32_t cleared;    /* 1: identification found a sticky error or error flags an earlier run
                            left, and cleared them (0x30, 0x50) */
    uint32_t unlocked;   /* after Flash_Unprotect: 1 when the part took the global unlock (it has
                            block locks, now lifted) */
} FlashInfo;

/* Progress of a long operation. phase: "reading", "erasing", "writing", "verifying" or
 * "checking" (the blank check after an erase); done and total in bytes of the phase. Returning
 * non-zero asks to stop. */
typedef int (*FlashProgressFn)(const char *phase, uint64_t done, uint64_t total, void *context);
typedef struct FlashProgress {
    FlashProgressFn callback; /* may be NULL */
    void *context;
} FlashProgress;

/*
 * Flash_Open - a SpiFlash on the initialised channel; identifies the part: wakes it from power
 * down, clears a sticky error an earlier run left (the part then busy for good), waits (at most
 * 60 s: what the longest operation takes cannot be read while the part is busy) for a part an
 * earlier program left busy (FLASH_STATUS_TIMEOUT past it), reads its identification, its
 * parameter table, its second status register and its flag status (error flags cleared).
 * pageProgramUs: the typical page program time the page wait starts from (0: 700 us); the wait
 * adapts from there. *flash is handed out whatever the identification gave (NULL only with status
 * 5, out of memory, or 6, a NULL argument), and must be closed: after a failure it answers
 * Flash_LastError and Flash_GetInfo (the identification bytes read) and refuses every other
 * call with the open's status.
 * Returns 0; FLASH_STATUS_NO_FLASH (identification all ones or all zeros);
 * FLASH_STATUS_NO_SIZE; FLASH_STATUS_TIMEOUT; a channel status.
 * Cost: two to four transactions, a few hundred bytes.
 */
SPIFLASH_API StatusCode Flash_Open(DeviceHandle channel, uint32_t pageProgramUs, SpiFlash **flash);

/* Flash_Close - frees the SpiFlash (NULL: nothing). Sends nothing; the channel stays open. */
SPIFLASH_API void Flash_Close(SpiFlash *flash);

/* Flash_GetInfo - what identification found (filled as far as it got after a failed open).
 * Returns 0; 6. Sends nothing. */
SPIFLASH_API StatusCode Flash_GetInfo(const SpiFlash *flash, FlashInfo *info);

/* Flash_LastError - the last failure's one line, "" when none (a call that succeeds leaves
 * it ""); valid until the next call on `flash`. NULL flash: "". */
SPIFLASH_API const char *Flash_LastError(const SpiFlash *flash);

/* Flash_StatusName - a short constant text for an engine status (512 and up), spibridge's
 * Infra_StatusName for any other. Never NULL. */
SPIFLASH_API const char *Flash_StatusName(StatusCode status);

/*
 * Flash_Read - `length` bytes from `address` into `data`, in pieces of 2 MiB, phase "reading".
 * Returns 0; FLASH_STATUS_OUT_OF_RANGE; _STOPPED (the bytes before the stop read); a channel
 * status. Cost: the bus time of the bytes, one transaction a piece.
 */
SPIFLASH_API StatusCode Flash_Read(SpiFlash *flash, uint64_t address, uint8_t *data,
                                   uint64_t length, const FlashProgress *progress);

/* What a write did, filled even on failure as far as it got. */
typedef struct FlashWriteReport {
    uint32_t erases;             /* erase commands taken */
    uint32_t pages;              /* page programs taken (each page at most once per erase) */
    uint32_t sectorsUnchanged;   /* touched units that already held the data */
    uint32_t sectors;            /* smallest-erase units the write touched */
    uint64_t keptBegin, keptEnd; /* on failure: bytes outside the data that an erase took and
                                    that are not on the chip again (empty when none) ... */
    char recoveryFile[1024];     /* ... and the recovery file that holds them, when one is left */
    uint64_t stoppedAt;          /* FLASH_STATUS_STOPPED: the first byte of the first operation
                                    not made */
    uint32_t verified;           /* 1 when every erased or written byte was read back right */
} FlashWriteReport;

/*
 * Flash_Write - `length` bytes to `address`. Reads the smallest-erase units the range touches
 * ("reading"), then ("writing"): erases only units whose change sets a bit, each run with the
 * largest erase that is aligned and covers only such units; programs only pages that differ
 * (a page without an erase gets 0xFF outside the data, so what lies there stays as it is);
 * programs back every byte of an erased block outside the data, before any stop is honoured.
 * The bytes an erase takes outside the data are read a second time first and must agree
 * (FLASH_STATUS_UNSTABLE otherwise, its line naming the first address, nothing erased). Unless
 * `verify` is 0, reads back every touched unit ("verifying"): the data and every byte erased.
 * Refused up front, nothing erased, where the protect bits guard any of the range (the whole
 * part with FLASH_GUARD_UNPLACED). A part that reports a program or erase done and reads as
 * before is FLASH_STATUS_REFUSED, its line naming a lock or protect bits. length 0 does nothing.
 * report may be NULL.
 * recoveryFile (may be NULL: the kept bytes live in memory only): before the first erase the
 * kept bytes are written there ("keeping", once at 0 and once when the file is whole on the
 * disk: a file beside it, flushed, renamed over it; format in the engine's recovery.h: a text
 * header with the part's id and size, the write's address, length and the data's CRC-32, one
 * line a range, then the bytes and a CRC-32 line), and removed once they are read back right
 * (with `verify` 0, those bytes alone are read back). A file already there is this write's
 * earlier attempt: it must name this part, address and length (FLASH_STATUS_RECOVERY
 * otherwise, with a line saying whose it is, or what is damaged; nothing sent), and its bytes
 * join the data, so they are put back and verified with it before the file goes. After a
 * failure report->recoveryFile names the file when it is left.
 * A negative answer of the progress callback stops the write after the transaction in flight,
 * even between an erase and its programs: the bytes that leaves erased are in keptBegin..keptEnd
 * and in the recovery file.
 * Returns 0; FLASH_STATUS_OUT_OF_RANGE, _PROTECTED, _RECOVERY up front; _UNSTABLE before any
 * erase; FLASH_STATUS_REFUSED, _TIMEOUT, _NOT_ERASED, _MISMATCH, _STOPPED; a channel status. After
 * a failure, report->keptBegin..keptEnd span the bytes outside the data that may not be on the chip
 * (with the data between them when they lie on both sides). Cost: the read of the touched units and
 * a second of the kept bytes, the recovery file's write and flush, the erases and pages at the
 * part's pace, the read-back.
 */
SPIFLASH_API StatusCode Flash_Write(SpiFlash *flash, uint64_t address, const uint8_t *data,
                                    uint64_t length, const char *recoveryFile, uint32_t verify,
                                    const FlashProgress *progress, FlashWriteReport *report);

/*
 * Flash_Erase - [address, address + length) (length > 0), both ends on the part's erase
 * boundaries, each run with the largest erase that fits ("erasing"); then checked blank
 * ("checking"). *erases: the erase commands taken (may be NULL).
 * Returns 0; FLASH_STATUS_BAD_ALIGNMENT (the offset's first, its line names the smallest
 * erase), _OUT_OF_RANGE, _PROTECTED (all three before anything is sent); _REFUSED, _TIMEOUT,
 * _MISMATCH, _STOPPED (between erases: those before it done); a channel status.
 */
SPIFLASH_API StatusCode Flash_Erase(SpiFlash *flash, uint64_t address, uint64_t length,
                                    const FlashProgress *progress, uint32_t *erases);

/*
 * Flash_EraseChip - the chip erase, waited for with the host sleeping between polls (seconds
 * to minutes), then the whole part checked blank ("checking").
 * Returns 0; FLASH_STATUS_PROTECTED up front; _REFUSED, _TIMEOUT, _MISMATCH, _STOPPED (only
 * during the check); a channel status.
 */
SPIFLASH_API StatusCode Flash_EraseChip(SpiFlash *flash, const FlashProgress *progress);

/*
 * Flash_Verify - compares the part from `address` with `data` ("verifying").
 * *firstDifference (may be NULL): the address of the first byte that differs, with
 * FLASH_STATUS_MISMATCH, whose line names it, both bytes and the protect bits if set.
 * Returns 0; FLASH_STATUS_OUT_OF_RANGE, _MISMATCH, _STOPPED; a channel status.
 */
SPIFLASH_API StatusCode Flash_Verify(SpiFlash *flash, uint64_t address, const uint8_t *data,
                                     uint64_t length, const FlashProgress *progress,
                                     uint64_t *firstDifference);

/*
 * Flash_Unprotect - clears the protect bits of status register 1 (bits 2-6) and, on a part with
 * a second register, its complement and top/bottom bits (one two-byte status write), then a
 * power-up lock (the global unlock, 0x98, which parts without one ignore), each after its write
 * enable; waits for the status write and reads both back (Flash_GetInfo: status1, status2,
 * unlocked; guards cleared).
 * Returns 0; FLASH_STATUS_PROTECTED (protect bits still set: a status register guarded by the
 * write-protect pin); a channel status. Cost: about the part's status write time (10 ms).
 */
SPIFLASH_API StatusCode Flash_Unprotect(SpiFlash *flash);

/*
 * Flash_ReadStatus - reads status register 1 into *status1 and, on a part with a second one
 * (0x35), that into *status2 (-1 when the part has none; status2 may be NULL); Flash_GetInfo's
 * status1, status2 and guards follow. Nothing is written; a part busy with an operation answers
 * with bit 0 set. Returns 0; 6 (NULL flash or status1); a channel status (the values then
 * untouched). Cost: one or two transactions of two bytes.
 */
SPIFLASH_API StatusCode Flash_ReadStatus(SpiFlash *flash, uint8_t *status1, int32_t *status2);

#ifdef __cplusplus
}
#endif

#endif /* SPIFLASH_H */
