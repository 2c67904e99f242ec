"""spibridge for Python: drive SPI devices through the serial engine of a USB bridge chip.

A ctypes binding of libspibridge, with nothing compiled and nothing beyond the standard
library. Failures raise SpiBridgeError (with the status and its name) instead of returning
codes, and loading the driver never ends the program.

    import spibridge

    with spibridge.SpiBridge() as bridge:
        print(bridge.channels())
        with bridge.open(0, clock_hz=1_000_000, options=spibridge.CFG_CS_ACTIVE_LOW,
                         pin_word=0x0800) as channel:
            answer = channel.read_write(b"\\x8f\\x00", spibridge.XFER_FRAMED)
"""
from ._version import __version__
from .bridge import Channel, Clock, Port, Segment, SpiBridge
from .errors import (
    DriverLoadError,
    FlashError,
    LibraryLoadError,
    SpiBridgeError,
    TransferError,
)
from .flash import FlashEraseType, FlashInfo, FlashRegion, FlashWriteReport, SpiFlash
from .records import (
    CFG_CLOCK_AT_MOST,
    CFG_CS_ACTIVE_LOW,
    CFG_CS_LINE_MASK,
    CFG_MODE_MASK,
    CHANNEL_AMBIGUOUS,
    CHANNEL_NOT_FOUND,
    CHANNEL_NOT_INITIALISED,
    CHANNEL_OUT_OF_STEP,
    LOAD_DRIVER_ABSENT,
    LOAD_DRIVER_UNLOADABLE,
    LOAD_ENTRY_POINT_MISSING,
    UB_FLAG_HIGH_SPEED,
    UB_FLAG_OPENED,
    XFER_BITS,
    XFER_CS_ASSERT,
    XFER_CS_RELEASE,
    XFER_FILL_ZERO,
    XFER_FRAMED,
    FLASH_STATUS_BAD_ALIGNMENT,
    FLASH_STATUS_MISMATCH,
    FLASH_STATUS_NO_FLASH,
    FLASH_STATUS_NO_SIZE,
    FLASH_STATUS_NOT_ERASED,
    FLASH_STATUS_OUT_OF_RANGE,
    FLASH_STATUS_PROTECTED,
    FLASH_STATUS_RECOVERY,
    FLASH_STATUS_REFUSED,
    FLASH_STATUS_STOPPED,
    FLASH_STATUS_TIMEOUT,
    FLASH_STATUS_UNSTABLE,
    DeviceInfoNode,
    SpiChannelConfig,
    SpiChannelTraits,
    SpiSegment,
    chip_select_options,
)
from ._loader import ENVIRONMENT_VARIABLE as LIBRARY_ENVIRONMENT_VARIABLE

__all__ = [name for name in dir() if not name.startswith("_")]
