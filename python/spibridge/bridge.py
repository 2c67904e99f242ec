"""The loaded library with its driver (SpiBridge) and an open channel (Channel).

Every library call that returns a status raises SpiBridgeError when it fails: the check is
declared with the function (_loader), so each call is named once, where it is made.
"""
import ctypes
import os
import threading
from typing import Any, Iterable, List, NamedTuple, Optional, Set, Union, cast

from . import _loader
from ._version import __version__
from .errors import DriverLoadError, LibraryLoadError, SpiBridgeError, TransferError
from .records import XFER_BITS, DeviceInfoNode, SpiChannelConfig, SpiSegment

_U32_MAX = 0xFFFFFFFF

# What the binding takes as data to send: anything that offers a buffer of bytes.
BytesLike = Union[bytes, bytearray, memoryview]


class Clock(NamedTuple):
    """The SPI clock a channel runs at: the rate in Hz and the divider's value."""

    hz: int
    divisor: int


# The library keeps one driver for the whole process: one SpiBridge may be open at a time.
_open_bridge_lock = threading.Lock()
_open_bridge: Optional["SpiBridge"] = None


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
    keeps one driver for all.

    Threads follow the library's rules: calls on different channels run side by side, calls on
    one channel take turns. close() refuses new calls and waits for the running ones before it
    releases the driver, which must not go while a call runs.
    """

    def __init__(self, library: Optional[Union[str, "os.PathLike[str]"]] = None) -> None:
        global _open_bridge
        self._lib, self.library_path = _loader.load(library, _loader.major(__version__))
        self._channels: Set[Channel] = set()
        self._open = False
        self._state = threading.Condition()
        self._calls = 0  # library calls running now
        with _open_bridge_lock:
            if _open_bridge is not None:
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
            _open_bridge = self
        self._open = True

    # -- the library as a whole --------------------------------------------------------------

    def close(self) -> None:
        """Close the channels still open, then release the driver. Closing twice does nothing.
        A channel that fails to close is dropped all the same, as the driver goes away."""
        global _open_bridge
        with self._state:
            if not self._open:
                return
            self._open = False
            while self._calls:
                self._state.wait()
        failure = self._close_channels()
        self._lib.Cleanup_libSpiBridge()
        with _open_bridge_lock:
            _open_bridge = None
        if failure is not None:
            raise failure

    def _close_channels(self) -> Optional[SpiBridgeError]:
        # Past the point where calls are refused: straight to the library.
        failure = None
        for channel in list(self._channels):
            try:
                self._lib.SPI_CloseChannel(channel._handle)
            except SpiBridgeError as error:
                failure = failure or error
            channel._forget()
        return failure

    @property
    def closed(self) -> bool:
        return not self._open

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
        handle = ctypes.c_void_p()
        self._call("SPI_OpenChannel", index, ctypes.byref(handle))
        channel = Channel(self, handle, index)
        self._channels.add(channel)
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
        entry = self._optional(function)
        with self._state:
            if not self._open:
                raise ValueError("the SpiBridge is closed")
            self._calls += 1
        try:
            status: int = entry(*arguments)
            return status
        finally:
            with self._state:
                self._calls -= 1
                if not self._calls:
                    self._state.notify_all()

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

    def __init__(self, bridge: SpiBridge, handle: ctypes.c_void_p, index: int) -> None:
        self._bridge = bridge
        self._handle: Optional[ctypes.c_void_p] = handle
        self._closing = threading.Lock()  # two threads closing: one closes, one finds it done
        self.index = index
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
        return self._handle is None

    def close(self) -> None:
        """Drive the final pin state and close the channel. Closing twice does nothing; a close
        the driver refuses raises SpiBridgeError and leaves the channel open."""
        with self._closing:
            if self._handle is None:
                return
            self._call("SPI_CloseChannel")
            self._forget()

    def _forget(self) -> None:
        self._bridge._channels.discard(self)
        self._handle = None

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
        the bytes received, or None for a segment that does not read. A failure raises
        TransferError telling how many segments completed and whether chip select stayed
        asserted."""
        # Built afresh, so each is checked as it is now: a size raised after construction
        # would let the library read or write past a buffer.
        segments = [_copy_segment(segment) for segment in segments]
        _unsigned(len(segments), "number of segments")
        records = (SpiSegment * max(len(segments), 1))()
        keep = []  # the C buffers live until the call returns
        receive: List[Optional["ctypes.Array[ctypes.c_uint8]"]] = []
        for record, segment in zip(records, segments):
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
            self._call(
                "SPI_Transfer", records, len(segments), ctypes.byref(done), ctypes.byref(asserted)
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
        if self._handle is None:
            raise ValueError(f"channel {self.index} is closed")
        return self._handle

    def _call(self, function: str, *arguments: Any) -> int:
        return self._bridge._call(function, self._live_handle(), *arguments)


class Segment:
    """One segment of a transaction.

    tx: bytes to clock out, or None to clock out 0xFF (0x00 with XFER_FILL_ZERO);
    size: bytes (bits with XFER_BITS); defaults to all of tx, and may not exceed it;
    read: whether to keep the bytes clocked in; options: XFER_* bits; delay_us: a pause after
    the segment, in microseconds.
    """

    __slots__ = ("tx", "size", "read", "options", "delay_us")

    def __init__(
        self,
        tx: Optional[BytesLike] = None,
        size: Optional[int] = None,
        *,
        read: bool = False,
        options: int = 0,
        delay_us: int = 0,
    ) -> None:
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
            f"options={self.options:#x}, delay_us={self.delay_us})"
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
    )
