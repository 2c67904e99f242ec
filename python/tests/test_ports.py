"""Ports of one channel (a device each: chip-select line and level, mode, clock) in one
transaction, and spibridge.spidev.SpiDev, the Linux spidev binding's interface, each
behaviour it documents against the simulated bus."""
import errno

import pytest

import spibridge
from conftest import write_rig
from spibridge.spidev import SpiDev

ASSERT, RELEASE = spibridge.XFER_CS_ASSERT, spibridge.XFER_CS_RELEASE
FRAMED = ASSERT | RELEASE

# Channel 0: a flash on line 0; a gyro in mode 3 on line 1 (it reads wrong above 10 MHz); an
# echo selected high on line 2 and one selected low on line 3, each answering the first byte
# of a selection with its mark, then what it took in; an echo in mode 1 on line 4.
BOARD = [
    {
        "type": 6,
        "locationId": "0x21",
        "serialNumber": "BOARD01",
        "flags": 2,
        "spi": [
            {"device": "flash", "cs": 0, "size": 65536},
            {"device": "gyro", "cs": 1, "mode": 3, "startupUs": 0},
            {"device": "echo", "cs": 2, "activeLow": False, "firstAnswer": "0x5C"},
            {"device": "echo", "cs": 3, "firstAnswer": "0x33"},
            {"device": "echo", "cs": 4, "mode": 1, "firstAnswer": "0x44"},
        ],
    }
]


@pytest.fixture
def board(tmp_path, timing, monkeypatch):
    monkeypatch.setenv("USBBRIDGE_SIM_CONFIG", str(write_rig(tmp_path, timing, BOARD)))


@pytest.fixture
def channel(board):
    # Line 2's device is selected high: it starts low, the others high.
    with spibridge.SpiBridge() as bridge, bridge.open(
        0, clock_hz=1_000_000, options=spibridge.CFG_CS_ACTIVE_LOW, pin_word=0xDBFBDBFB
    ) as opened:
        yield opened


def test_one_transaction_serves_several_devices(channel):
    flash = channel.port(cs=0, mode=0, clock=30_000_000)
    gyro = channel.port(cs=1, mode=3, clock=10_000_000)
    echo = channel.port(cs=2, active_low=False)
    answers = channel.transfer(
        [
            flash.segment(b"\x9f", options=ASSERT),
            flash.segment(size=3, read=True, options=RELEASE),
            gyro.segment(b"\x8f", options=ASSERT),
            gyro.segment(size=1, read=True, options=RELEASE | spibridge.XFER_FILL_ZERO),
            echo.segment(b"\xc1\xc2", read=True, options=FRAMED),
        ]
    )
    assert answers == [None, b"\xa5\x5a\x10", None, b"\xd3", b"\x5c\xc1"]
    # Each port's own calls, and the channel's own setting afterwards.
    assert gyro.exchange(b"\x8f\x00")[1] == 0xD3
    assert echo.read(2) == b"\x5c\xff"
    assert echo.read(2, fill=0x33) == b"\x5c\x33"
    assert channel.read_write(b"\x9f\x00\x00\x00", spibridge.XFER_FRAMED)[1:] == b"\xa5\x5a\x10"


def test_the_ports_clock_is_a_ceiling_the_device_sees(channel):
    # The gyro samples wrong above 10 MHz: a port at 30 MHz shows it, one at 10 MHz does not.
    assert channel.port(cs=1, mode=3, clock=30_000_000).exchange(b"\x8f\x00")[1] != 0xD3
    assert channel.port(cs=1, mode=3, clock=10_000_000).exchange(b"\x8f\x00")[1] == 0xD3


def test_a_switch_under_an_asserted_chip_select_is_refused(channel):
    flash, echo = channel.port(cs=0), channel.port(cs=3)
    with pytest.raises(spibridge.SpiBridgeError) as caught:
        channel.transfer([flash.segment(b"\x9f", options=ASSERT), echo.segment(b"\x00")])
    assert caught.value.status == 6 and caught.value.segments_done == 0
    with pytest.raises(ValueError):
        channel.port(cs=5)


# -- spidev ------------------------------------------------------------------------------


@pytest.fixture
def spi(board):
    with SpiDev(0, 3) as opened:
        yield opened


def configure(spi, **settings):
    for name, value in settings.items():
        setattr(spi, name, value)
    return spi


# Each documented behaviour: the device, the settings, the call and its result.
BEHAVIOURS = [
    ("xfer2 holds chip select", 3, {}, lambda s: s.xfer2([1, 2, 3]), [0x33, 1, 2]),
    ("xfer releases between bytes", 3, {}, lambda s: s.xfer([1, 2, 3]), [0x33] * 3),
    ("readbytes clocks zeros", 3, {}, lambda s: s.readbytes(3), [0x33, 0, 0]),
    ("writebytes then a read", 3, {}, lambda s: (s.writebytes([7, 8]), s.xfer2([9]))[1], [0x33]),
    (
        "xfer3 goes in 4096-byte operations",
        3,
        {},
        lambda s: [b for i, b in enumerate(s.xfer3([1] * 5000)) if i in (0, 1, 4096, 4097)],
        [0x33, 1, 0x33, 1],
    ),
    ("writebytes2 takes bytes", 3, {}, lambda s: (s.writebytes2(b"\x00" * 5000), 0)[1], 0),
    ("mode", 4, {"mode": 1}, lambda s: s.xfer2([5, 6]), [0x44, 5]),
    ("mode and speed", 1, {"mode": 3, "max_speed_hz": 10_000_000}, lambda s: s.xfer2([0x8F, 0])[1],
     0xD3),
    ("speed per call", 1, {"mode": 3, "max_speed_hz": 30_000_000},
     lambda s: s.xfer2([0x8F, 0], 10_000_000)[1], 0xD3),
    ("cshigh", 2, {"cshigh": True}, lambda s: s.xfer2([5, 6]), [0x5C, 5]),
    ("no_cs selects nothing", 3, {"no_cs": True}, lambda s: s.xfer2([5, 6]), [0xFF, 0xFF]),
    ("8 bits per word", 3, {"bits_per_word": 8}, lambda s: s.bits_per_word, 8),
    ("an empty list", 3, {}, lambda s: s.xfer2([]), []),
]


@pytest.mark.parametrize(
    "device, settings, call, expected", [b[1:] for b in BEHAVIOURS], ids=[b[0] for b in BEHAVIOURS]
)
def test_spidev_behaves_as_documented(board, device, settings, call, expected):
    with SpiDev() as spi:
        spi.open(0, device)
        assert call(configure(spi, **settings)) == expected


# What the bridge cannot do, or the binding refuses: the exception type (and errno) it raises.
REFUSALS = [
    ("mode 4", lambda s: setattr(s, "mode", 4), TypeError, None),
    ("bits_per_word 7", lambda s: setattr(s, "bits_per_word", 7), TypeError, None),
    ("bits_per_word 16", lambda s: setattr(s, "bits_per_word", 16), OSError, errno.EINVAL),
    ("xfer2 at 16 bits", lambda s: s.xfer2([1], 0, 0, 16), OSError, errno.EINVAL),
    ("threewire", lambda s: setattr(s, "threewire", True), OSError, errno.EINVAL),
    ("lsbfirst", lambda s: setattr(s, "lsbfirst", True), OSError, errno.EINVAL),
    ("loop", lambda s: setattr(s, "loop", True), OSError, errno.EINVAL),
    ("max_speed_hz not an int", lambda s: setattr(s, "max_speed_hz", "fast"), TypeError, None),
    ("a value not an int", lambda s: s.xfer2([1, "2"]), TypeError, None),
    ("more than 4096 bytes", lambda s: s.xfer2([0] * 4097), OverflowError, None),
    ("readbytes past 4096", lambda s: s.readbytes(4097), OverflowError, None),
    ("closed", lambda s: (s.close(), s.xfer2([1])), OSError, errno.EBADF),
]


@pytest.mark.parametrize(
    "call, error, code", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS]
)
def test_spidev_refuses_as_the_binding_does(spi, call, error, code):
    with pytest.raises(error) as caught:
        call(spi)
    if code is not None:
        assert caught.value.errno == code


def test_spidev_open_and_close(board):
    spi = SpiDev()
    with pytest.raises(OSError) as caught:
        spi.readbytes(1)
    assert caught.value.errno == errno.EBADF
    with pytest.raises(OSError) as caught:
        spi.open(0, 5)
    assert caught.value.errno == errno.ENODEV
    spi.open(0, 3)
    assert spi.xfer2([1]) == [0x33]
    spi.close()
    spi.close()  # twice: nothing
    with SpiDev(0, 3) as again:  # the channel was released
        assert again.xfer2([1]) == [0x33]


def test_the_sample_board(monkeypatch):
    # sim/configs/board.json: a flash on line 0 and the gyro in mode 3 on line 1 of channel 0,
    # both read in one transaction; the gyro through the spidev interface too.
    from conftest import TREE

    monkeypatch.setenv("USBBRIDGE_SIM_CONFIG", str(TREE / "sim" / "configs" / "board.json"))
    with spibridge.SpiBridge() as bridge, bridge.open(
        0, clock_hz=1_000_000, options=spibridge.CFG_CS_ACTIVE_LOW, pin_word=0x181B181B
    ) as channel:
        flash, gyro = channel.port(cs=0, clock=30_000_000), channel.port(cs=1, mode=3)
        answers = channel.transfer(
            [flash.segment(b"\x9f\x00\x00\x00", read=True, options=FRAMED),
             gyro.segment(b"\x8f\x00", read=True, options=FRAMED)]
        )
        assert answers == [b"\xff\xa5\x5a\x16", b"\xff\xd3"]
    with SpiDev(0, 1) as spi:
        spi.mode, spi.max_speed_hz = 3, 10_000_000
        assert spi.xfer2([0x8F, 0x00]) == [0xFF, 0xD3]
