"""A serial NOR flash on one chip select of a channel, programmed by the flash engine
(libspiflash): the one method the spibridge-flash command uses, with its bounded waits, its
checks of every program and erase, and its messages.

    with spibridge.SpiBridge() as bridge, bridge.open(
        0, clock_hz=30_000_000, options=spibridge.CFG_CS_ACTIVE_LOW, pin_word=0x080B080B
    ) as channel, spibridge.SpiFlash(channel) as flash:
        flash.write(0x1000, b"hello")  # erases what it must, keeps the rest of the sector
        assert flash.read(0x1000, 5) == b"hello"

This module only checks the arguments and turns the engine's records into Python ones: a failing
engine call raises FlashError with its status, the status's name and the engine's line, which
names the address.
"""
import contextlib
import ctypes
import threading
import weakref
from typing import Any, Callable, Dict, Iterator, NamedTuple, Optional, Tuple

from . import _loader
from .bridge import BytesLike, Channel, _data, _out_buffer, _received
from .errors import FlashError
from .records import (
    FLASH_FROM_TABLE,
    FLASH_STATUS_MISMATCH,
    FlashInfoRecord,
    FlashProgressFn,
    FlashProgressRecord,
    FlashWriteReportRecord,
)

# phase ("reading", "erasing", "writing", "verifying", "checking"), bytes done, the phase's
# total; a truthy answer asks the operation to stop.
Progress = Callable[[str, int, int], Optional[bool]]


class FlashEraseType(NamedTuple):
    """One erase command of the part, as the engine drives it."""

    size: int
    opcode: int
    typical_us: int
    max_us: int  # past it the engine gives up: FLASH_STATUS_TIMEOUT


class FlashRegion(NamedTuple):
    """A stretch of the array and the sizes of the erases that work there."""

    begin: int
    size: int
    erase_sizes: Tuple[int, ...]


class FlashInfo(NamedTuple):
    """What identification found (FlashInfo of spiflash.h).

    source: "table" (the part's discoverable-parameters table) or "defaults" (the capacity byte
    and common defaults); protected: the [begin, end) the protect bits guard, empty when none;
    status2: status register 2, None when the part has none; flag_status: the part has a flag
    status register; cleared: identification cleared an error an earlier run left; unlocked:
    after unprotect(), the part took the global unlock.
    """

    id: bytes
    size: int
    source: str
    page_size: int
    address_bytes: int
    erase_types: Tuple[FlashEraseType, ...]
    regions: Tuple[FlashRegion, ...]
    page_program_typical_us: int
    page_program_max_us: int
    chip_erase_typical_us: int
    chip_erase_max_us: int
    status1: int
    protected: Tuple[int, int]
    waited_us: int
    status2: Optional[int] = None
    flag_status: bool = False
    cleared: bool = False
    unlocked: bool = False


class FlashWriteReport(NamedTuple):
    """What a write did (also on FlashError.report of a failed one, as far as it got).

    kept: after a failure, the [begin, end) outside the data that an erase took and that is not
    on the chip again (empty when none); stopped_at: after a stop, the first byte not written.
    """

    erases: int
    pages: int
    sectors_unchanged: int
    sectors: int
    kept: Tuple[int, int]
    stopped_at: int
    verified: bool


class _Open:
    """The engine's SpiFlash while open (None once closed), and whose turn it is: the engine
    takes one call at a time."""

    def __init__(self, lib: ctypes.CDLL, pointer: ctypes.c_void_p) -> None:
        self.lib = lib
        self.pointer: Optional[ctypes.c_void_p] = pointer
        self.lock = threading.Lock()
        self.user: Optional[int] = None  # the thread in a call, for its progress callback


def _close(opened: _Open, dependents: Dict[object, Callable[[], None]]) -> None:
    dependents.pop(opened, None)
    with opened.lock:  # after the call in flight
        if opened.pointer is not None:
            opened.lib.Flash_Close(opened.pointer)
            opened.pointer = None


class _Progress:
    """The engine's progress callback around a Python callable. An exception the callable
    raises (Ctrl-C's included) stops the operation and is kept for after the engine returns."""

    def __init__(self, callback: Optional[Progress]) -> None:
        self.callback = callback
        self.error: Optional[BaseException] = None
        self.function = FlashProgressFn(self._called)  # referenced for the call's duration
        self.record = FlashProgressRecord(self.function, None)

    def argument(self) -> Any:
        return ctypes.byref(self.record)

    def _called(self, phase: bytes, done: int, total: int, _context: Any) -> int:
        if self.error is not None:
            return 1
        try:
            if self.callback is None:
                return 0
            return 1 if self.callback(phase.decode("ascii", errors="replace"), done, total) else 0
        except BaseException as error:
            self.error = error
            return 1


def _offset(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{name} {value} is negative")
    return value


class SpiFlash:
    """The flash on `channel` (initialised, SPI mode 0 or 3, chip select on the flash's line),
    identified as it is made: no part answering raises FlashError with FLASH_STATUS_NO_FLASH.

    page_time_us: the part's typical page program time, where the engine's adaptive page wait
    starts (None: the engine's default). Use it as a context manager, or call close(); it is
    closed with its channel too, and when collected. A closed one raises ValueError. Calls take
    turns; a progress callable must not call the SpiFlash, its channel or its bridge.
    """

    def __init__(self, channel: Channel, page_time_us: Optional[float] = None) -> None:
        if not isinstance(channel, Channel):
            raise TypeError(f"channel must be a Channel, not {type(channel).__name__}")
        start_us = 0
        if page_time_us is not None:
            if not 0 < page_time_us < 2**32:
                raise ValueError(f"page_time_us {page_time_us} is not a positive 32-bit number")
            start_us = max(1, round(page_time_us))
        self._bridge = channel._bridge
        self._lib, self.library_path = self._bridge._flash_library()
        handle = channel._live_handle()
        pointer = ctypes.c_void_p()
        status = self._bridge._run(self._lib.Flash_Open, handle, start_us, ctypes.byref(pointer))
        if status != 0:
            failure = self._error("Flash_Open", status, pointer)
            self._lib.Flash_Close(pointer)
            raise failure
        self._opened = opened = _Open(self._lib, pointer)
        dependents = channel._handle.dependents
        finalizer = weakref.finalize(self, _close, opened, dependents)

        def close() -> None:
            if opened.user == threading.get_ident():
                raise RuntimeError("a SpiFlash cannot be closed from its own progress callback")
            finalizer()

        self._close = close
        dependents[opened] = close  # the channel's close closes this first
        self._size = self.info.size

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self._size} bytes"
        return f"<spibridge.SpiFlash {state}>"

    def __enter__(self) -> "SpiFlash":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._opened.pointer is None

    def close(self) -> None:
        """Free the engine's SpiFlash (sends nothing; the channel stays open). Twice: nothing."""
        self._close()

    # -- identification ------------------------------------------------------------------

    @property
    def info(self) -> FlashInfo:
        """Size, page size, erase types, regions, times and protect bits, as identified."""
        record = FlashInfoRecord()
        self._engine("Flash_GetInfo", ctypes.byref(record))
        erases = tuple(
            FlashEraseType(e.size, e.opcode, e.typicalUs, e.maxUs)
            for e in record.erase[: record.eraseCount]
        )
        regions = tuple(
            FlashRegion(
                r.begin,
                r.size,
                tuple(e.size for i, e in enumerate(erases) if r.eraseTypes >> i & 1),
            )
            for r in record.regions[: record.regionCount]
        )
        return FlashInfo(
            id=bytes(record.id),
            size=record.size,
            source="table" if record.source == FLASH_FROM_TABLE else "defaults",
            page_size=record.pageSize,
            address_bytes=record.addressBytes,
            erase_types=erases,
            regions=regions,
            page_program_typical_us=record.pageProgramTypicalUs,
            page_program_max_us=record.pageProgramMaxUs,
            chip_erase_typical_us=record.chipEraseTypicalUs,
            chip_erase_max_us=record.chipEraseMaxUs,
            status1=record.status1,
            protected=(record.protectedBegin, record.protectedEnd),
            waited_us=record.waitedUs,
            status2=None if record.status2 < 0 else record.status2,
            flag_status=bool(record.flagStatus),
            cleared=bool(record.cleared),
            unlocked=bool(record.unlocked),
        )

    def jedec_id(self) -> bytes:
        """The three identification bytes: manufacturer, memory type, capacity."""
        return self.info.id

    def status(self) -> int:
        """Status register 1 (bit 0 busy, bit 1 write enabled, the protect bits above), read
        from the part now; info's status1, status2 and protected follow it."""
        status1 = ctypes.c_uint8()
        self._engine("Flash_ReadStatus", ctypes.byref(status1), None)
        return status1.value

    # -- the operations ------------------------------------------------------------------

    def read(self, offset: int, length: int, progress: Optional[Progress] = None) -> bytes:
        """`length` bytes from `offset`."""
        self._within("read", offset, length)
        buffer = (ctypes.c_uint8 * max(length, 1))()
        watch = _Progress(progress)
        self._engine("Flash_Read", offset, buffer, length, watch.argument(), watch=watch)
        return _received(buffer, length)

    def write(
        self,
        offset: int,
        data: BytesLike,
        verify: bool = True,
        progress: Optional[Progress] = None,
    ) -> FlashWriteReport:
        """Put `data` at `offset`, whatever the flash held: the engine erases only the sectors
        that need it, programs only the pages that differ, puts back what an erase took around
        the data, and (verify) reads every touched sector back. A failure's FlashError carries
        the report (error.report)."""
        data = _data(data)
        self._within("write", offset, len(data))
        record = FlashWriteReportRecord()
        watch = _Progress(progress)
        try:
            self._engine(
                "Flash_Write",
                offset,
                _out_buffer(data),
                len(data),
                None,  # no recovery file
                1 if verify else 0,
                watch.argument(),
                ctypes.byref(record),
                watch=watch,
            )
        except FlashError as error:
            error.report = _report(record)
            raise
        return _report(record)

    def erase(self, offset: int, length: int, progress: Optional[Progress] = None) -> int:
        """Erase [offset, offset + length), both on the part's erase boundaries (else
        FLASH_STATUS_BAD_ALIGNMENT), each run with the largest erase that fits, then checked
        blank. Returns the erase commands taken; length 0 erases nothing."""
        self._within("erase", offset, length)
        if length == 0:
            return 0
        erases = ctypes.c_uint32()
        watch = _Progress(progress)
        self._engine(
            "Flash_Erase", offset, length, watch.argument(), ctypes.byref(erases), watch=watch
        )
        return erases.value

    def erase_chip(self, progress: Optional[Progress] = None) -> None:
        """The chip erase (seconds to minutes), then the whole part checked blank."""
        watch = _Progress(progress)
        self._engine("Flash_EraseChip", watch.argument(), watch=watch)

    def verify(self, offset: int, data: BytesLike, progress: Optional[Progress] = None) -> None:
        """Compare the flash from `offset` with `data`: a difference raises FlashError with
        FLASH_STATUS_MISMATCH, its address in error.first_difference."""
        data = _data(data)
        self._within("verify", offset, len(data))
        first = ctypes.c_uint64()
        watch = _Progress(progress)
        try:
            self._engine(
                "Flash_Verify",
                offset,
                _out_buffer(data),
                len(data),
                watch.argument(),
                ctypes.byref(first),
                watch=watch,
            )
        except FlashError as error:
            if error.status == FLASH_STATUS_MISMATCH:
                error.first_difference = first.value
            raise

    def unprotect(self) -> None:
        """Clear the protect bits and a power-up lock; a status register the write-protect pin
        guards raises FlashError with FLASH_STATUS_PROTECTED."""
        self._engine("Flash_Unprotect")

    # -- inside --------------------------------------------------------------------------

    def _within(self, what: str, offset: int, length: int) -> None:
        # The engine refuses these too; here they are a caller's mistake, raised as such.
        _offset(offset, "offset")
        _offset(length, "length")
        if offset + length > self._size:
            raise ValueError(
                f"the {what} of {length} byte{'' if length == 1 else 's'} at {offset:#x} runs "
                f"past the flash's end at "
                f"{self._size:#x}"
            )

    @contextlib.contextmanager
    def _turn(self) -> Iterator[ctypes.c_void_p]:
        opened = self._opened
        if opened.user == threading.get_ident():
            raise RuntimeError("a SpiFlash cannot be used from its own progress callback")
        with opened.lock:
            if opened.pointer is None:
                raise ValueError("the SpiFlash is closed")
            opened.user = threading.get_ident()
            try:
                yield opened.pointer
            finally:
                opened.user = None

    def _engine(self, function: str, *arguments: Any, watch: Optional[_Progress] = None) -> None:
        """Calls an engine function on this SpiFlash. The long ones take a progress record
        (`watch`) whether or not a callable was given, so that Ctrl-C, raised in it, stops
        them at the engine's next stop point."""
        entry = getattr(self._lib, function)
        with self._turn() as pointer:
            try:
                self._bridge._run(entry, pointer, *arguments)
            except FlashError as failure:
                if watch is not None and watch.error is not None:
                    raise _with_note(watch.error, failure) from None
                raise
        if watch is not None and watch.error is not None:
            raise watch.error

    def _error(self, function: str, status: int, pointer: ctypes.c_void_p) -> FlashError:
        name = _loader.flash_status_name(self._lib, status)
        return FlashError(function, status, name, _loader.flash_last_error(self._lib, pointer))


def _with_note(error: BaseException, failure: FlashError) -> BaseException:
    # Set directly rather than by add_note, which Python has only from 3.11 on.
    error.__notes__ = getattr(error, "__notes__", []) + [f"the flash stopped: {failure}"]
    return error


def _report(record: FlashWriteReportRecord) -> FlashWriteReport:
    return FlashWriteReport(
        erases=record.erases,
        pages=record.pages,
        sectors_unchanged=record.sectorsUnchanged,
        sectors=record.sectors,
        kept=(record.keptBegin, record.keptEnd),
        stopped_at=record.stoppedAt,
        verified=bool(record.verified),
    )
