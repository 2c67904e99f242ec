"""The loaded library with its driver (SpiBridge) and an open channel (Channel).

Every library call that returns a status raises SpiBridgeError when it fails: the check is
declared with the function (_loader), so each call is named once, where it is made.
"""
import ctypes
import os
import threading
import weakref
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Tuple, Union, cast

from . import _loader
from ._version import __version__
from .errors import DriverLoadError, LibraryLoadError, SpiBridgeError, TransferError
from .records import (
    CFG_CS_ACTIVE_LOW,
    CFG_CS_LINE_MASK,
    CFG_MODE_MASK,
    XFER_BITS,
    XFER_CS_ASSERT,
    XFER_CS_RELEASE,
    DeviceInfoNode,
    SpiChannelConfig,
    SpiChannelTraits,
    SpiPort,
    SpiPortSegment,
    SpiSegment,
    chip_select_options,
)

_U32_MAX = 0xFFFFFFFF

# What the binding takes as data to send: anything that offers a buffer of bytes.
BytesLike = Union[bytes, bytearray, memoryview]


class Clock(NamedTuple):
    """The SPI clock a channel runs at: the rate in Hz and the divider's value."""

    hz: int
    divisor: int


# The library keeps one driver for the whole process: one SpiBridge may be open at a time. The
# module holds what the open one opened, never the SpiBridge itself, so a SpiBridge dropped
# without close() is still collected, and its finalizer closes that and clears this.
_open_driver_lock = threading.Lock()
_open_driver: Optional["_Opened"] = None


class _Handle:
    """A channel's handle while it is open (None once closed), its index, and the closes of
    what lives on it (a SpiFlash), made before the channel's own."""

    __slots__ = ("index", "value", "dependents")

    def __init__(self, index: int, value: ctypes.c_void_p) -> None:
        self.index = index
        self.value: Optional[ctypes.c_void_p] = value
        self.dependents: Dict[object, Callable[[], None]] = {}

    def close_dependents(self) -> None:
        for close in list(self.dependents.values()):
            close()


class _Opened:
    """What a SpiBridge opened: the library with its driver loaded and the channels still open.
    The finalizer closes it, so it refers to neither the SpiBridge nor its channels, which
    would keep them alive."""

    def __init__(self, lib: ctypes.CDLL) -> None:
        self.lib = lib
        self.open = True
        self.state = threading.Condition()
        self.calls = 0  # library calls running now
        self.channels: Dict[_Handle, None] = {}  # in the order opened
        # The driver-call log's callback as the library holds it, kept alive while it is set.
        self.driver_log: Optional[Any] = None

    def forget(self, handle: _Handle) -> None:
        self.channels.pop(handle, None)
        handle.value = None


def _close_opened(opened: _Opened) -> None:
    """Refuses new calls, waits for the running ones, closes the channels still open in the
    order they were opened, then releases the driver. SpiBridge.close() and the finalizer of a
    SpiBridge dropped or left open at exit both come here, once."""
    global _open_driver
    with opened.state:
        opened.open = False
        while opened.calls:
            opened.state.wait()
    # Past the point where calls are refused: straight to the library.
    failures: List[Tuple[int, SpiBridgeError]] = []
    for handle in list(opened.channels):
        handle.close_dependents()
        # A channel left open may be in the middle of a frame (toggle_cs, a transaction that
        # keeps chip select): end it before the close drives the final pin state. A channel
        # that cannot (never initialised, out of step) has no frame to end, and its close
        # reports what matters.
        try:
            opened.lib.SPI_ToggleCS(handle.value, 0)
        except SpiBridgeError:
            pass
        try:
            opened.lib.SPI_CloseChannel(handle.value)
        except SpiBridgeError as error:
            failures.append((handle.index, error))
        # Dropped all the same: the driver goes away.
        opened.forget(handle)
    opened.lib.Cleanup_libSpiBridge()
    if opened.driver_log is not None:
        # The library keeps a callback across loads; this one goes with its SpiBridge.
        opened.lib.Infra_SetDriverLog(_loader.DriverLogFn(), None)  # a null callback
        opened.driver_log = None
    with _open_driver_lock:
        _open_driver = None
    if failures:
        first = failures[0][1]
        # Set directly rather than by add_note, which Python has only from 3.11 on; the
        # traceback shows them from then on.
        first.__notes__ = getattr(first, "__notes__", []) + [
            f"channel {index} failed to close too: {error}" for index, error in failures[1:]
        ]
        raise first


def _unsigned(value: Any, name: str, limit: int = _U32_MAX) -> int:
    # ctypes would cut a larger number to its low bits without a word: index 2**32 would open
    # channel 0.
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not 0 <= value <= limit:
        raise ValueError(f"{name} {value} is not 0 to {limit}")
    return value


def _buffer_size(size: int, options: int) -> int:
    """Buffer bytes for a transfer of `size` (bits with XFER_BITS: one byte per started 8)."""
    return (size + 7) // 8 if options & XFER_BITS else size


def _transfer_size(data: bytes, size: Optional[int], options: int, name: str = "data") -> int:
    """The size to ask for with `data` to send: all of it unless given, and never more."""
    available = len(data) * 8 if options & XFER_BITS else len(data)
    if size is None:
        return _unsigned(available, "size")
    _unsigned(size, "size")
    if size > available:
        unit = "bits" if options & XFER_BITS else "bytes"
        raise ValueError(f"size {size} {unit} is more than the {len(data)} bytes of {name}")
    return size


def _data(data: Any) -> bytes:
    # Not bytes(data): bytes(5) is five zero bytes, and a str has no bytes until encoded.
    if isinstance(data, str):
        raise TypeError("data must be bytes-like, not str: encode it first")
    try:
        return memoryview(data).tobytes()
    except TypeError:
        raise TypeError(f"data must be bytes-like, not {type(data).__name__}") from None


def _text_argument(text: Any, name: str) -> Optional[bytes]:
    """A text for the library (str, or bytes as a record holds them), or None. The driver's
    texts are ASCII; a NUL would end the text where ctypes hands it on."""
    if text is None:
        return None
    data = text.encode("ascii") if isinstance(text, str) else _data(text)
    if b"\0" in data:
        raise ValueError(f"{name} {text!r} holds a NUL")
    return data


def _received(buffer: "ctypes.Array[ctypes.c_uint8]", count: int) -> bytes:
    # Through a memoryview, one copy: slicing the ctypes array would build a list of ints,
    # some 700 times slower per byte.
    return memoryview(buffer).cast("B")[:count].tobytes()


def _out_buffer(data: bytes) -> "ctypes.Array[ctypes.c_uint8]":
    """A C copy of bytes to send (never written by the library)."""
    return (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))


class SpiBridge:
    """libspibridge with the bridge driver loaded.

    library: the libspibridge file, or the folder holding it; None: the SPIBRIDGE_LIBRARY
    environment variable, else the source tree's build, else the installed library.
    Loading the driver never ends the program: a driver that cannot be loaded raises
    DriverLoadError. Use it as a context manager, or call close(): that closes the channels
    still open and releases the driver. One may be open at a time in a process, as the library
    keeps one driver for all. A SpiBridge dropped without close() (its last reference gone,
    its channels' included) is closed as it is collected, and one still open when the
    interpreter exits is closed then, so its channels never stay open with chip select
    asserted and the next SpiBridge opens.

    Threads follow the library's rules: calls on different channels run side by side, calls on
    one channel take turns. close() refuses new calls and waits for the running ones before it
    releases the driver, which must not go while a call runs.
    """

    def __init__(self, library: Optional[Union[str, "os.PathLike[str]"]] = None) -> None:
        global _open_driver
        self._lib, self.library_path = _loader.load(library, _loader.major(__version__))
        self._flash: Optional[Tuple[ctypes.CDLL, str]] = None
        with _open_driver_lock:
            if _open_driver is not None:
                raise RuntimeError("a SpiBridge is already open in this process: close it first")
            message = ctypes.create_string_buffer(512)
            status = self._lib.Infra_LoadDriver(message, len(message))
            if status != 0:
                raise DriverLoadError(
                    "Infra_LoadDriver",
                    status,
                    self._name_or_number(status),
                    message.value.decode(errors="replace"),
                )
            self._opened = _open_driver = _Opened(self._lib)
        # Runs once: from close(), when the SpiBridge is collected, or at exit.
        self._finalizer = weakref.finalize(self, _close_opened, self._opened)

    # -- the library as a whole --------------------------------------------------------------

    def close(self) -> None:
        """Close the channels still open, in the order they were opened, each after releasing
        its chip select, then release the driver. Closing twice does nothing. A channel that
        fails to close is dropped all the same, as the driver goes away; the first failure is
        raised once all are closed, with each later one as a note on it (__notes__)."""
        self._finalizer()

    @property
    def closed(self) -> bool:
        return not self._opened.open

    def __enter__(self) -> "SpiBridge":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def status_name(self, status: int) -> str:
        """The library's text for a status ("ok", "driver library absent", ...)."""
        _unsigned(status, "status")
        self._optional("Infra_StatusName")
        return _loader.status_name(self._lib, status)

    @property
    def version(self) -> str:
        """The version of the libspibridge that runs ("major.minor.patch")."""
        text = ctypes.c_char_p()
        self._optional("Infra_GetVersion")(ctypes.byref(text))
        return cast(bytes, text.value).decode("ascii")

    def channel_count(self) -> int:
        """How many engine channels are attached now."""
        count = ctypes.c_uint32()
        self._call("SPI_GetNumChannels", ctypes.byref(count))
        return count.value

    def channel_info(self, index: int) -> DeviceInfoNode:
        """The driver's device-list record of channel `index` (a DeviceInfoNode)."""
        _unsigned(index, "index")
        node = DeviceInfoNode()
        self._call("SPI_GetChannelInfo", index, ctypes.byref(node))
        return node

    def channel_traits(self, index: int) -> SpiChannelTraits:
        """What the chip of channel `index` offers (a SpiChannelTraits), without opening it."""
        _unsigned(index, "index")
        traits = SpiChannelTraits()
        self._optional("SPI_GetChannelTraits")
        self._call("SPI_GetChannelTraits", index, ctypes.byref(traits))
        return traits

    def channels(self) -> List[DeviceInfoNode]:
        """The records of every channel, in channel order."""
        return [self.channel_info(index) for index in range(self.channel_count())]

    def find_channel(self, serial: Any = None, description: Any = None) -> int:
        """The index of the one channel whose serial number is `serial`, or whose description is
        `description`, or with both; exact texts. None or several raise SpiBridgeError with
        CHANNEL_NOT_FOUND or CHANNEL_AMBIGUOUS."""
        texts = (_text_argument(serial, "serial"), _text_argument(description, "description"))
        if texts == (None, None):
            raise TypeError("find_channel needs a serial or a description")
        index = ctypes.c_uint32()
        self._optional("SPI_FindChannel")
        self._call("SPI_FindChannel", *texts, ctypes.byref(index))
        return index.value

    def set_driver_log(self, callback: Optional[Callable[[str], None]]) -> None:
        """Hand the library's driver-call log to `callback`: one line (a str such as
        "UB_Write(handle=0x5a00, size=3) = 0, written=3, out: 80 08 0b") for each call the library
        makes into the driver. None takes it away; the log then goes to standard error only if
        SPIBRIDGE_LOG was 1 when the driver was loaded. The callback runs on the thread that made
        the driver call and must not call into the library; an exception it raises is printed
        and dropped. Set it while no other call runs. It is taken away when the SpiBridge
        closes."""
        entry = self._optional("Infra_SetDriverLog")
        opened = self._opened
        with opened.state:
            if not opened.open:
                raise ValueError("the SpiBridge is closed")
            if opened.calls:
                raise RuntimeError("set_driver_log while other calls run")
            log = None
            if callback is not None:
                deliver = callback

                def log_line(line: bytes, _context: Any) -> None:
                    deliver(line.decode("ascii", errors="replace"))

                log = _loader.DriverLogFn(log_line)
            entry(log if log is not None else _loader.DriverLogFn(), None)
            opened.driver_log = log

    def open(
        self,
        index: Optional[int] = None,
        config: Optional[SpiChannelConfig] = None,
        *,
        serial: Any = None,
        description: Any = None,
        **settings: int,
    ) -> "Channel":
        """Open channel `index`, or the channel find_channel(serial, description) finds; with a
        config (a SpiChannelConfig, or its fields as keywords: clock_hz, latency_ms, options,
        pin_word) also initialise it. A channel whose initialisation fails is closed again
        before the error is raised."""
        if serial is not None or description is not None:
            if index is not None:
                raise TypeError("open takes an index or a serial and description, not both")
            index = self.find_channel(serial, description)
        if index is None:
            raise TypeError("open needs an index, a serial or a description")
        _unsigned(index, "index")
        value = ctypes.c_void_p()
        self._call("SPI_OpenChannel", index, ctypes.byref(value))
        handle = _Handle(index, value)
        self._opened.channels[handle] = None
        channel = Channel(self, handle)
        if config is not None or settings:
            try:
                channel.init(config, **settings)
            except BaseException:
                try:
                    channel.close()
                except SpiBridgeError:
                    pass
                raise
        return channel

    # -- for Channel --------------------------------------------------------------------------

    def _call(self, function: str, *arguments: Any) -> int:
        """Calls `function` of the library, counted as running until it returns. A status other
        than 0 raises SpiBridgeError; a function the library lacks, LibraryLoadError."""
        return self._run(self._optional(function), *arguments)

    def _run(self, entry: Any, *arguments: Any) -> int:
        """Calls a library entry (libspibridge's or libspiflash's), counted as running until it
        returns, so close() waits for it."""
        opened = self._opened
        with opened.state:
            if not opened.open:
                raise ValueError("the SpiBridge is closed")
            opened.calls += 1
        try:
            status: int = entry(*arguments)
            return status
        finally:
            with opened.state:
                opened.calls -= 1
                if not opened.calls:
                    opened.state.notify_all()

    def _flash_library(self) -> Tuple[ctypes.CDLL, str]:
        """libspiflash and where it came from, loaded at the first SpiFlash."""
        if self._flash is None:
            self._flash = _loader.load_flash(self.library_path, _loader.major(__version__))
        return self._flash

    def _name_or_number(self, status: int) -> str:
        return _loader.status_name(self._lib, status)

    def _optional(self, function: str) -> Any:
        entry = getattr(self._lib, function, None)
        if entry is None:
            raise LibraryLoadError(
                f"{self.library_path} has no {function}: it is older than the binding"
            )
        return entry


class Channel:
    """An open channel. Use it as a context manager, or call close(). After close() every
    operation raises ValueError, as a closed file does."""

    def __init__(self, bridge: SpiBridge, handle: _Handle) -> None:
        self._bridge = bridge
        self._handle = handle
        self._closing = threading.Lock()  # two threads closing: one closes, one finds it done
        self.index = handle.index
        self.config: Optional[SpiChannelConfig] = None

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<spibridge.Channel {self.index} {state}>"

    def __enter__(self) -> "Channel":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._handle.value is None

    def close(self) -> None:
        """Drive the final pin state and close the channel. Closing twice does nothing; a close
        the driver refuses raises SpiBridgeError and leaves the channel open."""
        with self._closing:
            if self._handle.value is None:
                return
            # A SpiFlash on the channel first: it waits for the flash's call in flight.
            self._handle.close_dependents()
            self._call("SPI_CloseChannel")
            self._bridge._opened.forget(self._handle)

    def init(
        self,
        config: Optional[SpiChannelConfig] = None,
        *,
        clock_hz: Optional[int] = None,
        latency_ms: Optional[int] = None,
        options: Optional[int] = None,
        pin_word: Optional[int] = None,
    ) -> None:
        """Reset the channel and bring its engine up. config: a SpiChannelConfig, or None for
        one from the keywords (clock_hz required; latency_ms 2, options 0, pin_word 0 unless
        given); keywords given with a config replace its fields. The library's adjustments
        (pinWord, pinState) show in self.config afterwards."""
        if config is None:
            if clock_hz is None:
                raise TypeError("init needs a config or clock_hz")
            record = SpiChannelConfig(latencyMs=2)
        elif isinstance(config, SpiChannelConfig):
            record = SpiChannelConfig.from_buffer_copy(config)
        else:
            raise TypeError(f"config must be a SpiChannelConfig, not {type(config).__name__}")
        if clock_hz is not None:
            record.clockHz = _unsigned(clock_hz, "clock_hz")
        if latency_ms is not None:
            record.latencyMs = _unsigned(latency_ms, "latency_ms", 0xFF)
        if options is not None:
            record.options = _unsigned(options, "options")
        if pin_word is not None:
            record.pinWord = _unsigned(pin_word, "pin_word")
        # Adjusted in place whatever the outcome; kept so the caller sees what the library made.
        try:
            self._call("SPI_InitChannel", ctypes.byref(record))
        except SpiBridgeError:
            self.config = record
            raise
        self.config = record

    def read(self, size: int, options: int = 0) -> bytes:
        """Clock in `size` bytes (bits with XFER_BITS) and return them as bytes. A partial last
        byte of bits is in its low bits. Answers that fall short raise SpiBridgeError with
        CHANNEL_OUT_OF_STEP: the channel then needs init() again."""
        _unsigned(size, "size")
        _unsigned(options, "options")
        buffer = (ctypes.c_uint8 * max(_buffer_size(size, options), 1))()
        moved = ctypes.c_uint32()
        self._call("SPI_Read", buffer, size, ctypes.byref(moved), options)
        return _received(buffer, _buffer_size(moved.value, options))

    def write(self, data: BytesLike, options: int = 0, size: Optional[int] = None) -> int:
        """Clock out `data` (all of it, or `size` bytes, or bits with XFER_BITS; a partial last
        byte goes out from its high bits). Returns the count moved."""
        data = _data(data)
        _unsigned(options, "options")
        size = _transfer_size(data, size, options)
        moved = ctypes.c_uint32()
        self._call("SPI_Write", _out_buffer(data), size, ctypes.byref(moved), options)
        return moved.value

    def read_write(self, data: BytesLike, options: int = 0, size: Optional[int] = None) -> bytes:
        """Full duplex: clock out `data` while clocking in as much; returns the bytes received.
        Sizes as in write; a short answer as in read."""
        data = _data(data)
        _unsigned(options, "options")
        size = _transfer_size(data, size, options)
        received = (ctypes.c_uint8 * max(len(data), 1))()
        moved = ctypes.c_uint32()
        self._call("SPI_ReadWrite", received, _out_buffer(data), size, ctypes.byref(moved), options)
        return _received(received, _buffer_size(moved.value, options))

    def transfer(self, segments: Iterable["Segment"]) -> List[Optional[bytes]]:
        """Run segments as one transaction. Each is a Segment; returns one entry per segment:
        the bytes received, or None for a segment that does not read. Segments given a port
        (Channel.port) run in its mode, chip-select line and clock, those without in the
        channel's own, all in one round trip; a port switch while chip select is asserted is
        refused (SpiBridgeError, status 6) with nothing sent. A failure raises TransferError
        telling how many segments completed and whether chip select stayed asserted."""
        # Built afresh, so each is checked as it is now: a size raised after construction
        # would let the library read or write past a buffer.
        segments = [_copy_segment(segment) for segment in segments]
        _unsigned(len(segments), "number of segments")
        ported = any(segment.port is not None for segment in segments)
        ports: List[Port] = []
        if ported:
            records: Any = (SpiPortSegment * max(len(segments), 1))()
            for record, segment in zip(records, segments):
                port = segment.port if segment.port is not None else self._own_port()
                if port.channel is not self:
                    raise ValueError(f"{port!r} is not a port of {self!r}")
                if port not in ports:
                    ports.append(port)
                record.port = ports.index(port)
            plain = [record.segment for record in records]
        else:
            records = (SpiSegment * max(len(segments), 1))()
            plain = list(records)
        keep = []  # the C buffers live until the call returns
        receive: List[Optional["ctypes.Array[ctypes.c_uint8]"]] = []
        for record, segment in zip(plain, segments):
            record.size, record.options = segment.size, segment.options
            record.delayUs = segment.delay_us
            if segment.tx is not None:
                tx = _out_buffer(segment.tx)
                record.txBuffer = ctypes.cast(tx, ctypes.POINTER(ctypes.c_uint8))
                keep.append(tx)
            rx = None
            if segment.read:
                rx = (ctypes.c_uint8 * max(_buffer_size(segment.size, segment.options), 1))()
                record.rxBuffer = ctypes.cast(rx, ctypes.POINTER(ctypes.c_uint8))
            receive.append(rx)
        done = ctypes.c_uint32()
        asserted = ctypes.c_uint8()

        def results() -> List[Optional[bytes]]:
            return [
                None if rx is None else _received(rx, _buffer_size(segment.size, segment.options))
                for rx, segment in zip(receive, segments)
            ]

        try:
            if ported:
                port_records = (SpiPort * len(ports))()
                for record, port in zip(port_records, ports):
                    record.options, record.clockHz = port.options, port.clock_hz
                self._call(
                    "SPI_TransferPorts",
                    port_records,
                    len(ports),
                    records,
                    len(segments),
                    ctypes.byref(done),
                    ctypes.byref(asserted),
                )
            else:
                self._call(
                    "SPI_Transfer",
                    records,
                    len(segments),
                    ctypes.byref(done),
                    ctypes.byref(asserted),
                )
        except SpiBridgeError as error:
            raise TransferError(
                error.operation,
                error.status,
                error.name,
                done.value,
                bool(asserted.value),
                results()[: done.value],
            ) from None
        return results()

    def port(
        self, cs: int = 0, mode: int = 0, clock: int = 0, *, active_low: bool = True
    ) -> "Port":
        """A device on this channel: chip-select line `cs` (0 to 4, asserted low unless
        active_low is False), SPI mode `mode` and its fastest clock `clock` in Hz (the divider's
        fastest rate at or below it; 0: the channel's clock). Its transfers switch the engine to
        it and back within the one round trip, and mix with other ports' segments."""
        return Port(self, cs, mode, clock, active_low)

    def _own_port(self) -> "Port":
        options = 0 if self.config is None else self.config.options
        mask = CFG_MODE_MASK | CFG_CS_LINE_MASK | CFG_CS_ACTIVE_LOW
        own = Port.__new__(Port)
        own.channel, own.options, own.clock_hz = self, options & mask, 0
        own.cs, own.mode = (options & CFG_CS_LINE_MASK) >> 2, options & CFG_MODE_MASK
        own.active_low = bool(options & CFG_CS_ACTIVE_LOW)
        return own

    def clock(self) -> Clock:
        """The SPI clock the channel runs at, as its divider makes it: Clock(hz, divisor)."""
        hz, divisor = ctypes.c_uint32(), ctypes.c_uint32()
        self._call("SPI_GetClock", ctypes.byref(hz), ctypes.byref(divisor))
        return Clock(hz.value, divisor.value)

    def change_cs(self, options: int) -> None:
        """Replace the mode, chip-select line and polarity (CFG_* bits) and drive the pins."""
        self._call("SPI_ChangeCS", _unsigned(options, "options"))

    def toggle_cs(self, asserted: bool) -> None:
        """Assert (True) or release (False; after a 2 ms wait) chip select."""
        self._call("SPI_ToggleCS", 1 if asserted else 0)

    def is_busy(self) -> bool:
        """Assert chip select, sample data in, release: True if data in was high."""
        level = ctypes.c_uint8()
        self._call("SPI_IsBusy", ctypes.byref(level))
        return bool(level.value)

    def gpio_write(self, direction: int, value: int) -> None:
        """Set the directions (1 = output) and levels of the eight high GPIO lines."""
        self._call(
            "GPIO_Write", _unsigned(direction, "direction", 0xFF), _unsigned(value, "value", 0xFF)
        )

    def gpio_read(self) -> int:
        """The levels of the eight high GPIO lines."""
        value = ctypes.c_uint8()
        self._call("GPIO_Read", ctypes.byref(value))
        return value.value

    def _live_handle(self) -> ctypes.c_void_p:
        if self._handle.value is None:
            raise ValueError(f"channel {self.index} is closed")
        return self._handle.value

    def _call(self, function: str, *arguments: Any) -> int:
        return self._bridge._call(function, self._live_handle(), *arguments)


class Segment:
    """One segment of a transaction.

    tx: bytes to clock out, or None to clock out 0xFF (0x00 with XFER_FILL_ZERO);
    size: bytes (bits with XFER_BITS); defaults to all of tx, and may not exceed it;
    read: whether to keep the bytes clocked in; options: XFER_* bits; delay_us: a pause after
    the segment, in microseconds; port: the Port it talks to (None: the channel's own
    setting).
    """

    __slots__ = ("tx", "size", "read", "options", "delay_us", "port")

    def __init__(
        self,
        tx: Optional[BytesLike] = None,
        size: Optional[int] = None,
        *,
        read: bool = False,
        options: int = 0,
        delay_us: int = 0,
        port: Optional["Port"] = None,
    ) -> None:
        if port is not None and not isinstance(port, Port):
            raise TypeError(f"port must be a Port, not {type(port).__name__}")
        self.port = port
        self.options = _unsigned(options, "options")
        self.delay_us = _unsigned(delay_us, "delay_us")
        self.read = bool(read)
        self.tx: Optional[bytes]
        if tx is None:
            if size is None:
                raise TypeError("a segment without tx needs a size")
            self.tx, self.size = None, _unsigned(size, "size")
        else:
            self.tx = _data(tx)
            self.size = _transfer_size(self.tx, size, self.options, "tx")

    def __repr__(self) -> str:
        return (
            f"Segment(tx={self.tx!r}, size={self.size}, read={self.read}, "
            f"options={self.options:#x}, delay_us={self.delay_us}, port={self.port!r})"
        )


def _copy_segment(segment: Any) -> Segment:
    if not isinstance(segment, Segment):
        raise TypeError(f"segments must be Segment, not {type(segment).__name__}")
    return Segment(
        segment.tx,
        segment.size,
        read=segment.read,
        options=segment.options,
        delay_us=segment.delay_us,
        port=segment.port,
    )


class Port:
    """A device on a channel's bus (Channel.port): its chip-select line and level, SPI mode and
    clock. Its calls are transactions of one round trip that switch the engine to it and back;
    its segments mix with other ports' in Channel.transfer."""

    def __init__(self, channel: "Channel", cs: int, mode: int, clock: int, active_low: bool) -> None:
        self.channel = channel
        self.options = chip_select_options(cs, mode, active_low)
        self.cs, self.mode, self.active_low = cs, mode, bool(active_low)
        self.clock_hz = _unsigned(clock, "clock")

    def __repr__(self) -> str:
        return (
            f"<spibridge.Port cs={self.cs} mode={self.mode} clock={self.clock_hz} "
            f"active_low={self.active_low} of channel {self.channel.index}>"
        )

    def __eq__(self, other: object) -> bool:
        return (
            isinstance(other, Port)
            and other.channel is self.channel
            and (other.options, other.clock_hz) == (self.options, self.clock_hz)
        )

    def __hash__(self) -> int:
        return hash((id(self.channel), self.options, self.clock_hz))

    def segment(
        self,
        tx: Optional[BytesLike] = None,
        size: Optional[int] = None,
        *,
        read: bool = False,
        options: int = 0,
        delay_us: int = 0,
    ) -> "Segment":
        """A Segment of this port, for Channel.transfer."""
        return Segment(tx, size, read=read, options=options, delay_us=delay_us, port=self)

    def transfer(self, segments: Iterable["Segment"]) -> List[Optional[bytes]]:
        """Channel.transfer with every segment on this port."""
        own = []
        for segment in segments:
            copy = _copy_segment(segment)
            copy.port = self
            own.append(copy)
        return self.channel.transfer(own)

    def write(self, data: BytesLike) -> None:
        """One frame: chip select asserted, `data` clocked out, released."""
        self.transfer([Segment(data, options=XFER_CS_ASSERT | XFER_CS_RELEASE)])

    def read(self, size: int, fill: int = 0xFF) -> bytes:
        """One frame of `size` bytes clocked in (`fill` clocked out meanwhile)."""
        _unsigned(size, "size")
        fill = _unsigned(fill, "fill", 0xFF)
        return self.exchange(bytes([fill]) * size)

    def exchange(self, data: BytesLike) -> bytes:
        """One full-duplex frame: `data` out, as many bytes in."""
        (answer,) = self.transfer(
            [Segment(data, read=True, options=XFER_CS_ASSERT | XFER_CS_RELEASE)]
        )
        assert answer is not None
        return answer
