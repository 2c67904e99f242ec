"""The Linux spidev binding's interface on a bridge channel, so a program written for it runs
by changing its import:

    from spibridge.spidev import SpiDev

    with SpiDev(0, 1) as spi:          # channel 0, chip-select line 1
        spi.mode = 3
        spi.max_speed_hz = 10_000_000
        print(spi.xfer2([0x8F, 0x00]))

`bus` is the channel's index, `device` its chip-select line (0 to 4). Every call is one
transaction of one round trip in the device's mode and clock (a port of the channel), so
changing `mode`, `max_speed_hz` or `cshigh` takes effect at the next call without
reinitialising anything. As with the kernel's driver, a transfer moves at most 4096 bytes
(`xfer`, `xfer2`, `readbytes`, `writebytes`; OverflowError beyond) and `xfer3`/`writebytes2`
send longer lists in 4096-byte operations, chip select released between them.

What the bridge cannot do fails as the kernel refuses it, with OSError (errno EINVAL):
`bits_per_word` other than 8, `lsbfirst`, `threewire` and `loop`. Values outside what the
binding accepts raise TypeError as it does (a mode other than 0 to 3, `bits_per_word` outside 8
to 32, a non-integer value). I/O on a SpiDev not open raises OSError (errno EBADF), as an ioctl
on a closed file descriptor does.
"""
import errno
import os
from typing import Any, Iterable, List, Optional, Sequence, Union

from .bridge import Channel, Port, Segment, SpiBridge
from .records import XFER_CS_ASSERT, XFER_CS_RELEASE

# The kernel driver's default buffer size: the most one transfer moves.
BUFSIZ = 4096
# The channel's clock until max_speed_hz is set.
DEFAULT_SPEED_HZ = 1_000_000


def _invalid(what: str) -> OSError:
    return OSError(errno.EINVAL, f"{os.strerror(errno.EINVAL)}: {what}")


def _values(values: Any, limit: Optional[int]) -> bytes:
    """The bytes of a list of integers 0 to 255 (or a bytes-like object), at most `limit`."""
    if isinstance(values, (bytes, bytearray, memoryview)):
        data = bytes(values)
    else:
        try:
            items = list(values)
        except TypeError:
            raise TypeError("Expected a list of integers") from None
        for value in items:
            if not isinstance(value, int) or isinstance(value, bool):
                raise TypeError("Non-Int/Long value in arguments")
            if not 0 <= value <= 0xFF:
                raise ValueError(f"value {value} is not a byte (0 to 255)")
        data = bytes(items)
    if limit is not None and len(data) > limit:
        raise OverflowError(f"Argument list size exceeds {limit} bytes.")
    return data


class SpiDev:
    """One SPI device: chip-select line `device` of bridge channel `bus`."""

    def __init__(self, bus: Optional[int] = None, device: Optional[int] = None) -> None:
        self._bridge: Optional[SpiBridge] = None
        self._channel: Optional[Channel] = None
        self._device = 0
        self._mode = 0
        self._max_speed_hz = DEFAULT_SPEED_HZ
        self._cshigh = False
        self._no_cs = False
        if bus is not None:
            if device is None:
                raise TypeError("open needs both bus and device")
            self.open(bus, device)

    # -- opening and closing -------------------------------------------------------------

    def open(self, bus: int, device: int) -> None:
        """Open chip-select line `device` (0 to 4) of channel `bus`."""
        if not isinstance(bus, int) or not isinstance(device, int):
            raise TypeError("bus and device must be integers")
        if not 0 <= device <= 4:
            raise OSError(errno.ENODEV, f"{os.strerror(errno.ENODEV)}: chip-select line {device}")
        self.close()
        bridge = SpiBridge()
        try:
            line = 0x08 << device
            level = 0 if self._cshigh else line
            direction = 0x03 | line  # clock, data out and the line: outputs
            pins = level << 24 | direction << 16 | level << 8 | direction
            options = device << 2 | (0 if self._cshigh else 0x20)
            channel = bridge.open(
                bus, clock_hz=self._max_speed_hz, options=options, pin_word=pins
            )
        except BaseException:
            bridge.close()
            raise
        self._bridge, self._channel, self._device = bridge, channel, device

    def close(self) -> None:
        """Close the channel (its chip select released) and release the driver. Twice: nothing."""
        bridge, self._bridge, self._channel = self._bridge, None, None
        if bridge is not None:
            bridge.close()

    def __enter__(self) -> "SpiDev":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def fileno(self) -> int:
        """The bridge has no file descriptor: -1, as a closed spidev gives."""
        return -1

    # -- transfers -----------------------------------------------------------------------

    def readbytes(self, length: int) -> List[int]:
        """`length` bytes clocked in (zeros out) in one frame."""
        if not isinstance(length, int):
            raise TypeError("length must be an integer")
        if length > BUFSIZ:
            raise OverflowError(f"Argument list size exceeds {BUFSIZ} bytes.")
        return list(self._frames([bytes(max(length, 0))], read=True)[0])

    def writebytes(self, values: Sequence[int]) -> None:
        """The values clocked out in one frame."""
        self._frames([_values(values, BUFSIZ)], read=False)

    def writebytes2(self, values: Union[Sequence[int], bytes, bytearray, memoryview]) -> None:
        """As writebytes, any length: frames of at most 4096 bytes."""
        data = _values(values, None)
        self._frames([data[i : i + BUFSIZ] for i in range(0, len(data), BUFSIZ)], read=False)

    def xfer(
        self, values: Sequence[int], speed_hz: int = 0, delay_usecs: int = 0, bits_per_word: int = 0
    ) -> List[int]:
        """Full duplex, chip select released and asserted again between the bytes (after
        delay_usecs each); the bytes received."""
        data = _values(values, BUFSIZ)
        frames = [data[i : i + 1] for i in range(len(data))]
        answers = self._frames(frames, True, speed_hz, delay_usecs, bits_per_word)
        return [byte for answer in answers for byte in answer]

    def xfer2(
        self, values: Sequence[int], speed_hz: int = 0, delay_usecs: int = 0, bits_per_word: int = 0
    ) -> List[int]:
        """Full duplex in one frame, chip select held throughout; the bytes received."""
        data = _values(values, BUFSIZ)
        return list(self._frames([data], True, speed_hz, delay_usecs, bits_per_word)[0])

    def xfer3(
        self, values: Sequence[int], speed_hz: int = 0, delay_usecs: int = 0, bits_per_word: int = 0
    ) -> List[int]:
        """As xfer2, any length: frames of at most 4096 bytes."""
        data = _values(values, None)
        frames = [data[i : i + BUFSIZ] for i in range(0, len(data), BUFSIZ)]
        answers = self._frames(frames, True, speed_hz, delay_usecs, bits_per_word)
        return [byte for answer in answers for byte in answer]

    # -- settings ------------------------------------------------------------------------

    @property
    def mode(self) -> int:
        return self._mode

    @mode.setter
    def mode(self, mode: int) -> None:
        if not isinstance(mode, int) or isinstance(mode, bool) or not 0 <= mode <= 3:
            raise TypeError("The mode attribute must be an integer between 0 and 3.")
        self._mode = mode

    @property
    def max_speed_hz(self) -> int:
        return self._max_speed_hz

    @max_speed_hz.setter
    def max_speed_hz(self, hz: int) -> None:
        if not isinstance(hz, int) or isinstance(hz, bool):
            raise TypeError("The max_speed_hz attribute must be an integer")
        if hz <= 0:
            raise _invalid(f"max_speed_hz {hz}")
        self._max_speed_hz = hz

    @property
    def bits_per_word(self) -> int:
        return 8

    @bits_per_word.setter
    def bits_per_word(self, bits: int) -> None:
        if not isinstance(bits, int) or isinstance(bits, bool) or not 8 <= bits <= 32:
            raise TypeError("The bits_per_word attribute must be an integer between 8 and 32.")
        if bits != 8:
            raise _invalid(f"the bridge moves 8-bit words, not {bits}")

    @property
    def cshigh(self) -> bool:
        return self._cshigh

    @cshigh.setter
    def cshigh(self, value: bool) -> None:
        self._cshigh = bool(value)

    @property
    def no_cs(self) -> bool:
        return self._no_cs

    @no_cs.setter
    def no_cs(self, value: bool) -> None:
        self._no_cs = bool(value)

    @property
    def lsbfirst(self) -> bool:
        return False

    @lsbfirst.setter
    def lsbfirst(self, value: bool) -> None:
        if value:
            raise _invalid("the bridge sends the most significant bit first")

    @property
    def threewire(self) -> bool:
        return False

    @threewire.setter
    def threewire(self, value: bool) -> None:
        if value:
            raise _invalid("the bridge has separate data in and data out lines")

    @property
    def loop(self) -> bool:
        return False

    @loop.setter
    def loop(self, value: bool) -> None:
        if value:
            raise _invalid("loopback is not offered on a bridge channel")

    # -- inside --------------------------------------------------------------------------

    def _port(self, speed_hz: int) -> Port:
        if self._channel is None:
            raise OSError(errno.EBADF, os.strerror(errno.EBADF))
        clock = speed_hz if speed_hz else self._max_speed_hz
        return self._channel.port(self._device, self._mode, clock, active_low=not self._cshigh)

    def _frames(
        self,
        frames: Iterable[bytes],
        read: bool,
        speed_hz: int = 0,
        delay_usecs: int = 0,
        bits_per_word: int = 0,
    ) -> List[bytes]:
        """Each frame with chip select asserted and released (unless no_cs), delay_usecs after
        each, all in one transaction; what each read."""
        for name, value in (("speed_hz", speed_hz), ("delay_usecs", delay_usecs)):
            if not isinstance(value, int) or value < 0:
                raise TypeError(f"{name} must be a non-negative integer")
        if bits_per_word not in (0, 8):
            raise _invalid(f"the bridge moves 8-bit words, not {bits_per_word}")
        port = self._port(speed_hz)
        framing = 0 if self._no_cs else XFER_CS_ASSERT | XFER_CS_RELEASE
        segments = [
            Segment(frame, read=read, options=framing, delay_us=delay_usecs, port=port)
            for frame in frames
            if frame
        ]
        if not segments:
            return [b""]
        answers = port.channel.transfer(segments)
        return [answer or b"" for answer in answers]
