"""SpiFlash on the simulated flash: identification, erase, program across pages, read."""
import json
import random

import pytest

import spibridge

SIZE = 256 * 1024


@pytest.fixture
def flash(request, tmp_path, timing, monkeypatch):
    """The flash, of SIZE bytes or of the size a test passes (indirect parametrisation)."""
    size = getattr(request, "param", SIZE)
    rig = tmp_path / f"flash-{timing}.json"
    rig.write_text(
        json.dumps(
            {
                "timing": timing,
                "devices": [
                    {
                        "type": 6,
                        "locationId": "0x21",
                        "serialNumber": "FLASH01",
                        "flags": 2,
                        "spi": [{"device": "flash", "cs": 0, "size": size}],
                    }
                ],
            }
        )
    )
    monkeypatch.setenv("USBBRIDGE_SIM_CONFIG", str(rig))
    with spibridge.SpiBridge() as bridge, bridge.open(
        0, clock_hz=30_000_000, options=spibridge.CFG_CS_ACTIVE_LOW, pin_word=0x080B080B
    ) as channel:
        yield spibridge.SpiFlash(channel)


def test_identifies_programs_across_pages_and_erases_only_the_range(flash):
    assert flash.jedec_id() == bytes([0xA5, 0x5A, 18])
    data = random.Random(1).randbytes(3000)
    flash.write(0x1F80, data)  # starts 128 bytes before a page ends, into the next sector
    assert flash.read(0x1F80, len(data)) == data
    assert flash.read(0x1F00, 0x80) == b"\xff" * 0x80
    flash.erase(0x2000, 4096)
    assert flash.read(0x1F80, 0x80) == data[:0x80]
    assert flash.read(0x2000, 4096) == b"\xff" * 4096
    with pytest.raises(ValueError):
        flash.erase(0x100, 4096)


def test_a_page_still_busy_is_waited_for_and_the_rest_sent_again(flash):
    # A wait far too short for the part: in real timing every page outlasts it.
    flash._page_wait_us = 1
    data = random.Random(2).randbytes(8 * spibridge.flash.PAGE)
    flash.write(0, data)
    assert flash.read(0, len(data)) == data
    assert flash.status() & 0x03 == 0


# Up to 16 MiB a part takes three address bytes; above, the four-byte opcodes, which have no
# 32 KiB erase. Each erase step is the largest that is aligned and fits, up to an exact fit.
@pytest.mark.parametrize(
    "flash, erases",
    [(16 << 20, [0x52, 0xD8]), (32 << 20, [0x21] * 8 + [0xDC])],
    indirect=["flash"],
    ids=["16MiB", "32MiB"],
)
def test_erases_and_addresses_reach_the_top_of_a_large_part(flash, erases, monkeypatch):
    size = 1 << flash.jedec_id()[2]
    page = spibridge.flash.PAGE
    data = random.Random(3).randbytes(2 * page)
    kept = size - 0x18100  # the last page below the range erased, and the first in it
    flash.write(kept, data)
    flash.write(size - page, data[:page])
    assert flash.read(kept, len(data)) == data
    assert flash.read(size - page, page) == data[:page]
    sent = []
    transfer = flash._channel.transfer

    def recording(segments):
        segments = list(segments)
        # An erase's header is its only frame of an opcode and an address.
        sent.extend(s.tx[0] for s in segments if s.tx is not None and len(s.tx) in (4, 5))
        return transfer(segments)

    monkeypatch.setattr(flash._channel, "transfer", recording)
    flash.erase(size - 0x18000, 0x18000)
    assert sent == erases
    assert flash.read(kept, page) == data[:page]
    assert flash.read(size - 0x18000, 0x18000) == b"\xff" * 0x18000
