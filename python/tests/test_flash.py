"""SpiFlash on the simulated flash: identification, erase, program across pages, read."""
import json
import random

import pytest

import spibridge

SIZE = 256 * 1024


@pytest.fixture
def flash(tmp_path, timing, monkeypatch):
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
                        "spi": [{"device": "flash", "cs": 0, "size": SIZE}],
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
