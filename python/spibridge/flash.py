"""A serial NOR flash on one chip select of a channel, on the package's transactions.

    with spibridge.SpiBridge() as bridge, bridge.open(
        0, clock_hz=30_000_000, options=spibridge.CFG_CS_ACTIVE_LOW, pin_word=0x0800
    ) as channel:
        flash = spibridge.SpiFlash(channel)
        flash.erase(0, 4096)
        flash.write(0, b"hello")
        assert flash.read(0, 5) == b"hello"

Pages go several to a transaction, each followed by a wait made on the chip (bytes clocked with
chip select released, which the flash ignores) sized from the page time, and a status read. A
page whose status still shows busy made the chip ignore the next page, so the pages after it are
sent again once it is done, and the wait grows.
"""
from typing import List, Optional

from .bridge import Channel, Segment
from .records import XFER_CS_ASSERT, XFER_CS_RELEASE

PAGE = 256
_FRAME = XFER_CS_ASSERT | XFER_CS_RELEASE
_BUSY = 0x01
_READ_STATUS = Segment(b"\x05\xff", read=True, options=_FRAME)
_WRITE_ENABLE = Segment(b"\x06", options=_FRAME)
# Erase sizes and their opcodes, largest first (three-byte, four-byte; None: none).
_ERASES = ((65536, 0xD8, 0xDC), (32768, 0x52, None), (4096, 0x20, 0x21))
_PAGES_PER_TRANSACTION = 32


class SpiFlash:
    """The flash on `channel` (initialised, chip select on the flash's line, mode 0 or 3).

    page_time_us is the part's typical page program time, the first wait after each page."""

    def __init__(self, channel: Channel, page_time_us: float = 700.0) -> None:
        self._channel = channel
        self._clock_hz = channel.clock().hz
        self._page_wait_us = float(page_time_us)
        self._four_byte: Optional[bool] = None

    def jedec_id(self) -> bytes:
        """The three identification bytes: manufacturer, memory type, capacity (log2 of the
        size in bytes)."""
        frame = Segment(b"\x9f\xff\xff\xff", read=True, options=_FRAME)
        answer = self._channel.transfer([frame])[0]
        assert answer is not None
        return answer[1:]

    def status(self) -> int:
        """The status register: bit 0 busy, bit 1 write enabled, bits 2 to 5 block protect."""
        answer = self._channel.transfer([_READ_STATUS])[0]
        assert answer is not None
        return answer[1]

    def read(self, offset: int, length: int) -> bytes:
        """`length` bytes from `offset`."""
        if length <= 0:
            return b""
        header = self._header(0x13 if self._wide() else 0x03, offset)
        answer = self._channel.transfer(
            [
                Segment(header, options=XFER_CS_ASSERT),
                Segment(None, length, read=True, options=XFER_CS_RELEASE),
            ]
        )[1]
        assert answer is not None
        return answer

    def write(self, offset: int, data: bytes) -> None:
        """Programs `data` from `offset`, split at page boundaries. Programming only clears
        bits: erase the area first."""
        data = bytes(data)
        pages = []
        at = 0
        while at < len(data):
            length = min(PAGE - (offset + at) % PAGE, len(data) - at)
            pages.append((offset + at, data[at : at + length]))
            at += length
        for first in range(0, len(pages), _PAGES_PER_TRANSACTION):
            self._program(pages[first : first + _PAGES_PER_TRANSACTION])

    def erase(self, offset: int, length: int) -> None:
        """Erases [offset, offset + length), both multiples of 4096, each step with the
        largest erase that is aligned and fits."""
        if offset % 4096 or length % 4096:
            raise ValueError("offset and length must be multiples of 4096")
        end = offset + length
        while offset < end:
            size, opcode = next(
                (size, four if self._wide() else three)
                for size, three, four in _ERASES
                if offset % size == 0 and end - offset >= size and (four or not self._wide())
            )
            assert opcode is not None
            self._channel.transfer(
                [_WRITE_ENABLE, Segment(self._header(opcode, offset), options=_FRAME)]
            )
            self._wait_idle(size / 4096 * 10_000)
            offset += size

    # -- inside ---------------------------------------------------------------------------

    def _wide(self) -> bool:
        if self._four_byte is None:
            self._four_byte = self.jedec_id()[2] > 24
        return self._four_byte

    def _header(self, opcode: int, address: int) -> bytes:
        width = 4 if self._wide() else 3
        return bytes([opcode]) + address.to_bytes(width, "big")

    def _clocks(self, us: float) -> Segment:
        return Segment(None, max(1, int(us * self._clock_hz / 8e6) + 1))

    def _wait_idle(self, step_us: float) -> None:
        while True:
            answer = self._channel.transfer([self._clocks(step_us), _READ_STATUS])[1]
            assert answer is not None
            if not answer[1] & _BUSY:
                return

    def _program(self, pages: List[tuple]) -> None:
        opcode = 0x12 if self._wide() else 0x02
        while pages:
            segments = []
            for address, chunk in pages:
                segments += [
                    _WRITE_ENABLE,
                    Segment(self._header(opcode, address) + chunk, options=_FRAME),
                    self._clocks(self._page_wait_us),
                    _READ_STATUS,
                ]
            answers = self._channel.transfer(segments)
            statuses = [answers[4 * i + 3][1] for i in range(len(pages))]  # type: ignore[index]
            busy = next((i for i, status in enumerate(statuses) if status & _BUSY), None)
            if busy is None:
                return
            # That page started once the one before had finished, and is running still.
            self._wait_idle(self._page_wait_us / 16)
            self._page_wait_us *= 1.05
            pages = pages[busy + 1 :]
