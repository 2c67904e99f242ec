"""The C records and constants of spibridge.h, usbbridge.h and spiflash.h, as ctypes types."""
import ctypes

# Configuration option bits (SpiChannelConfig.options, Channel.change_cs).
CFG_MODE_MASK = 0x03  # SPI mode 0 to 3
CFG_CS_LINE_MASK = 0x1C  # chip-select line n = (options & 0x1C) >> 2, 0 to 4
CFG_CS_ACTIVE_LOW = 0x20  # chip select asserted low
CFG_CLOCK_AT_MOST = 0x40  # the fastest rate at or below clockHz instead of at or above

# Transfer option bits.
XFER_BITS = 0x01  # the size counts bits, not bytes
XFER_CS_ASSERT = 0x02  # assert chip select before the data
XFER_CS_RELEASE = 0x04  # release chip select after the data
XFER_FILL_ZERO = 0x08  # transactions: a segment without transmit bytes clocks out 0x00
XFER_FRAMED = XFER_CS_ASSERT | XFER_CS_RELEASE  # a whole frame: assert, data, release

# Statuses of the driver load, above the driver's own numbers. The numbers are spibridge.h's (a
# test compares them); their texts are the library's own, from Infra_StatusName
# (SpiBridge.status_name).
LOAD_DRIVER_ABSENT = 256
LOAD_DRIVER_UNLOADABLE = 257
LOAD_ENTRY_POINT_MISSING = 258

# Statuses of the library alone, above the driver's own numbers. Out of step: answers fell
# short or a write was cut, so no byte after the loss can be placed; not initialised: opened, but
# not yet brought up by init(). Either way the channel refuses every call but init() and close()
# until init() succeeds.
CHANNEL_OUT_OF_STEP = 259
CHANNEL_NOT_INITIALISED = 260
# SpiBridge.find_channel: no channel has the texts asked for, or several have them.
CHANNEL_NOT_FOUND = 261
CHANNEL_AMBIGUOUS = 262

# The flash engine's statuses (spiflash.h), above the library's; their names come from the
# engine (Flash_StatusName).
FLASH_STATUS_NO_FLASH = 512
FLASH_STATUS_OUT_OF_RANGE = 513
FLASH_STATUS_PROTECTED = 514
FLASH_STATUS_REFUSED = 515
FLASH_STATUS_TIMEOUT = 516
FLASH_STATUS_MISMATCH = 517
FLASH_STATUS_STOPPED = 518
FLASH_STATUS_UNSTABLE = 519
FLASH_STATUS_RECOVERY = 520
FLASH_STATUS_NOT_ERASED = 521
FLASH_STATUS_BAD_ALIGNMENT = 522
FLASH_STATUS_NO_SIZE = 523

# Bits of DeviceInfoNode.flags.
UB_FLAG_OPENED = 0x1
UB_FLAG_HIGH_SPEED = 0x2


def chip_select_options(line: int, mode: int = 0, active_low: bool = True) -> int:
    """The option bits for SPI mode `mode` on chip-select line `line` (0 to 4)."""
    if not 0 <= mode <= 3:
        raise ValueError(f"SPI mode {mode} is not 0 to 3")
    if not 0 <= line <= 4:
        raise ValueError(f"chip-select line {line} is not 0 to 4")
    return mode | (line << 2) | (CFG_CS_ACTIVE_LOW if active_low else 0)


def _text(raw: bytes) -> str:
    # ctypes gives a text field up to its first NUL, or whole: the driver's texts fill their
    # fields and need not end in one. They are ASCII; anything else shows as a replacement.
    return raw.decode("ascii", errors="replace")


class SpiChannelTraits(ctypes.Structure):
    """What the chip of a channel offers (SpiBridge.channel_traits): the fastest and slowest
    clocks its divider makes, in Hz, and the high GPIO lines that exist, as a mask."""

    _fields_ = [
        ("deviceType", ctypes.c_uint32),
        ("fastestClockHz", ctypes.c_uint32),
        ("slowestClockHz", ctypes.c_uint32),
        ("highLines", ctypes.c_uint8),
    ]


class DeviceInfoNode(ctypes.Structure):
    """One record of the driver's device list: 100 bytes on a 32-bit build, 104 on a 64-bit one.
    The texts are bytes as the driver wrote them; serial_text and description_text decode them.
    """

    _fields_ = [
        ("flags", ctypes.c_uint32),
        ("type", ctypes.c_uint32),
        ("id", ctypes.c_uint32),
        ("locationId", ctypes.c_uint32),
        ("serialNumber", ctypes.c_char * 16),
        ("description", ctypes.c_char * 64),
        ("deviceHandle", ctypes.c_void_p),
    ]

    @property
    def serial_text(self) -> str:
        return _text(self.serialNumber)

    @property
    def description_text(self) -> str:
        return _text(self.description)

    @property
    def interface(self) -> int:
        """The chip interface, from 1 (the low four bits of locationId)."""
        return int(self.locationId) & 0xF

    def __repr__(self) -> str:
        return (
            f"DeviceInfoNode(flags={self.flags:#x}, type={self.type}, id={self.id:#010x}, "
            f"locationId={self.locationId:#x}, serialNumber={self.serial_text!r}, "
            f"description={self.description_text!r})"
        )


class SpiChannelConfig(ctypes.Structure):
    """Configuration of one SPI channel, as SPI_InitChannel takes it. The library adjusts
    pinWord and sets pinState in place; Channel.config is the record it last worked on."""

    _fields_ = [
        ("clockHz", ctypes.c_uint32),
        ("latencyMs", ctypes.c_uint8),
        ("options", ctypes.c_uint32),
        ("pinWord", ctypes.c_uint32),
        ("pinState", ctypes.c_uint16),
    ]

    def __repr__(self) -> str:
        return (
            f"SpiChannelConfig(clockHz={self.clockHz}, latencyMs={self.latencyMs}, "
            f"options={self.options:#x}, pinWord={self.pinWord:#010x}, "
            f"pinState={self.pinState:#06x})"
        )


class SpiSegment(ctypes.Structure):
    """One segment of a transaction, as SPI_Transfer takes it (Channel.transfer builds them)."""

    _fields_ = [
        ("txBuffer", ctypes.POINTER(ctypes.c_uint8)),
        ("rxBuffer", ctypes.POINTER(ctypes.c_uint8)),
        ("size", ctypes.c_uint32),
        ("options", ctypes.c_uint32),
        ("delayUs", ctypes.c_uint32),
    ]


class SpiPort(ctypes.Structure):
    """A device on a channel's bus, as SPI_TransferPorts takes it (Port builds it)."""

    _fields_ = [("options", ctypes.c_uint32), ("clockHz", ctypes.c_uint32)]


class SpiPortSegment(ctypes.Structure):
    """A segment of SPI_TransferPorts and the index of its port."""

    _fields_ = [("segment", SpiSegment), ("port", ctypes.c_uint32)]


# The flash engine's records (spiflash.h). SpiFlash turns them into the typed records of
# spibridge.flash; they are here for the declarations.
FLASH_MAX_REGIONS = 32
FLASH_FROM_TABLE = 1
FLASH_FROM_DEFAULTS = 2
FLASH_GUARD_PROTECT_BITS = 1


class FlashEraseTypeRecord(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("opcode", ctypes.c_uint8),
        ("typicalUs", ctypes.c_uint32),
        ("maxUs", ctypes.c_uint32),
    ]


class FlashRegionRecord(ctypes.Structure):
    _fields_ = [
        ("begin", ctypes.c_uint64),
        ("size", ctypes.c_uint64),
        ("eraseTypes", ctypes.c_uint32),
    ]


class FlashInfoRecord(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_uint8 * 3),
        ("size", ctypes.c_uint64),
        ("source", ctypes.c_uint32),
        ("pageSize", ctypes.c_uint32),
        ("addressBytes", ctypes.c_uint32),
        ("erase", FlashEraseTypeRecord * 4),
        ("eraseCount", ctypes.c_uint32),
        ("regions", FlashRegionRecord * FLASH_MAX_REGIONS),
        ("regionCount", ctypes.c_uint32),
        ("pageProgramTypicalUs", ctypes.c_uint32),
        ("pageProgramMaxUs", ctypes.c_uint32),
        ("chipEraseTypicalUs", ctypes.c_uint64),
        ("chipEraseMaxUs", ctypes.c_uint64),
        ("status1", ctypes.c_uint8),
        ("guards", ctypes.c_uint32),
        ("protectedBegin", ctypes.c_uint64),
        ("protectedEnd", ctypes.c_uint64),
        ("waitedUs", ctypes.c_uint32),
        ("status2", ctypes.c_int32),
        ("flagStatus", ctypes.c_uint32),
        ("cleared", ctypes.c_uint32),
        ("unlocked", ctypes.c_uint32),
    ]


# The engine's progress callback: phase, bytes done, the phase's total, context; non-zero stops.
FlashProgressFn = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.c_char_p, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_void_p
)


class FlashProgressRecord(ctypes.Structure):
    _fields_ = [("callback", FlashProgressFn), ("context", ctypes.c_void_p)]


class FlashWriteReportRecord(ctypes.Structure):
    _fields_ = [
        ("erases", ctypes.c_uint32),
        ("pages", ctypes.c_uint32),
        ("sectorsUnchanged", ctypes.c_uint32),
        ("sectors", ctypes.c_uint32),
        ("keptBegin", ctypes.c_uint64),
        ("keptEnd", ctypes.c_uint64),
        ("recoveryFile", ctypes.c_char * 1024),
        ("stoppedAt", ctypes.c_uint64),
        ("verified", ctypes.c_uint32),
    ]
