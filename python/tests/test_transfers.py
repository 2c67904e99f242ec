"""Transfers return bytes, counts and flags as the devices on the rig answer them."""
import threading
import time

import pytest

import spibridge
from conftest import ECHO, PATTERN, write_rig

FRAMED = spibridge.XFER_FRAMED
BITS = spibridge.XFER_BITS


def test_classic_transfers(channel):
    # The gyro's identity register answers in the second byte.
    identity = channel.read_write(b"\x8f\x00", FRAMED)
    assert type(identity) is bytes and identity[1] == 0xD3 and len(identity) == 2
    channel.change_cs(PATTERN)
    assert channel.read(6, FRAMED) == bytes.fromhex("deadbeefdead")
    # 12 bits: the partial last byte arrives in its low bits; 9 bits need a second byte too.
    assert channel.read(12, FRAMED | BITS) == bytes.fromhex("de0a")
    assert channel.read(9, FRAMED | BITS) == bytes.fromhex("de01")
    assert channel.read(0, FRAMED) == b""
    channel.change_cs(ECHO)
    # The echo answers each byte with the one before it; bytearray and memoryview are taken.
    assert channel.read_write(bytearray(b"\x01\x02\x03"), FRAMED) == b"\x5c\x01\x02"
    assert channel.read_write(memoryview(b"\x07\x08"), FRAMED, size=1) == b"\x5c"
    assert channel.write(b"\x01\x02\x03", FRAMED) == 3
    assert channel.write(b"\xff\xff", FRAMED | BITS, size=9) == 9


def test_pins(channel):
    # High GPIO byte: inputs read as the rig drives them, outputs as driven.
    assert channel.gpio_read() == 0x5A
    channel.gpio_write(0x0F, 0x05)
    assert channel.gpio_read() == 0x55
    # Data in is pulled high while the selected gyro is quiet.
    assert channel.is_busy() is True
    channel.toggle_cs(True)
    channel.toggle_cs(False)


def test_threads_share_a_channel(channel):
    # ctypes lets go of the interpreter during a call: threads' calls on one channel overlap,
    # each must keep buffers of its own and get its own frame back.
    answers = []

    def identify():
        answers.extend(channel.read_write(b"\x8f\x00", FRAMED) for _ in range(40))

    threads = [threading.Thread(target=identify) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert answers == [b"\xff\xd3"] * 120


def test_close_waits_for_running_calls(tmp_path, monkeypatch):
    # A read running when close() is called ends with its whole answer; only then may the
    # channels close and the driver go, which must never happen under a running call. 6000
    # bytes at 100 kHz keep the bus busy for about half a second in real timing.
    monkeypatch.setenv("USBBRIDGE_SIM_CONFIG", str(write_rig(tmp_path, "real")))
    bridge = spibridge.SpiBridge()
    channel = bridge.open(0, clock_hz=100_000, options=PATTERN, pin_word=0x2000)
    results = []
    reader = threading.Thread(target=lambda: results.append(channel.read(6000, FRAMED)))
    reader.start()
    for _ in range(5000):
        if bridge._opened.calls:
            break
        time.sleep(0.001)
    bridge.close()
    reader.join()
    assert results == [bytes.fromhex("deadbeef") * 1500] and channel.closed
    with pytest.raises(ValueError):
        channel.read(1)


def test_lost_answer_byte_puts_the_channel_out_of_step(tmp_path, monkeypatch):
    # Every 100th answer byte is lost on the way to the host: the bytes after a loss moved up,
    # so the read fails instead of returning them, and the channel refuses further calls until
    # it is initialised again. Instant timing only: real timing waits out the read timeout.
    devices = [
        {"type": 8, "locationId": "0x11", "serialNumber": "LOSSY",
         "engineFaults": {"dropEvery": 100},
         "spi": [{"device": "pattern", "cs": 0, "bytes": ["0x11"], "repeat": True}]}
    ]
    monkeypatch.setenv("USBBRIDGE_SIM_CONFIG", str(write_rig(tmp_path, "instant", devices)))
    with spibridge.SpiBridge() as bridge, bridge.open(
        0, clock_hz=1_000_000, options=spibridge.CFG_CS_ACTIVE_LOW, pin_word=0x0800
    ) as channel:
        for call in (lambda: channel.read(1000, FRAMED), channel.gpio_read):
            with pytest.raises(spibridge.SpiBridgeError) as raised:
                call()
            assert raised.value.status == spibridge.CHANNEL_OUT_OF_STEP
            assert raised.value.name == bridge.status_name(spibridge.CHANNEL_OUT_OF_STEP)
        channel.init(channel.config)
        assert channel.read(10, FRAMED) == b"\x11" * 10


def test_transaction(channel, bridge, rig):
    assert channel.transfer([]) == []
    results = channel.transfer(
        [
            spibridge.Segment(b"\x8f", options=spibridge.XFER_CS_ASSERT),
            spibridge.Segment(size=1, read=True, options=spibridge.XFER_CS_RELEASE, delay_us=10),
            spibridge.Segment(size=0),
        ]
    )
    assert results == [None, b"\xd3", None]
    # The pause waits for the bus to finish, which the library learns from a pin sample.
    assert "get low pins" in rig.read_text()
    # The echo hands back what it was sent a byte later: the fill bytes, zero when asked.
    channel.change_cs(ECHO)
    for options, fill in ((0, b"\xff"), (spibridge.XFER_FILL_ZERO, b"\x00")):
        answer = channel.transfer(
            [
                spibridge.Segment(b"\x01", options=spibridge.XFER_CS_ASSERT),
                spibridge.Segment(size=2, read=True, options=spibridge.XFER_CS_RELEASE | options),
            ]
        )
        assert answer == [None, b"\x01" + fill]
    # The pattern device, read in bits with a zero fill.
    channel.change_cs(PATTERN)
    bits = spibridge.Segment(size=12, read=True, options=FRAMED | BITS | spibridge.XFER_FILL_ZERO)
    assert channel.transfer([bits]) == [bytes.fromhex("de0a")]
    with pytest.raises(TypeError):
        channel.transfer([b"\x00"])


def test_transaction_failure(tmp_path, monkeypatch):
    # The transaction's single read of its 777 answers fails; nothing else reads that many.
    faults = [{"call": "UB_Read", "nth": 1, "size": 777, "status": 4}]
    monkeypatch.setenv("USBBRIDGE_SIM_CONFIG", str(write_rig(tmp_path, "instant", faults=faults)))
    with spibridge.SpiBridge() as bridge, bridge.open(
        0, clock_hz=1_000_000, options=ECHO, pin_word=0x1000
    ) as channel:
        with pytest.raises(spibridge.TransferError) as raised:
            channel.transfer([spibridge.Segment(bytes(777), read=True, options=FRAMED)])
        error = raised.value
        assert (error.operation, error.status) == ("SPI_Transfer", 4)
        assert error.name == bridge.status_name(4)
        assert (error.segments_done, error.cs_asserted, error.received) == (0, False, [])


@pytest.mark.parametrize(
    "clock_hz, options, expected",
    [
        (1_000_000, 0, spibridge.Clock(1_000_000, 5)),  # 6 MHz / 6: the divide-by-5 stage on
        (7_000_000, spibridge.CFG_CLOCK_AT_MOST, spibridge.Clock(6_000_000, 4)),  # 30 MHz / 5
    ],
)
def test_clock(bridge, clock_hz, options, expected):
    with bridge.open(0, clock_hz=clock_hz, options=options) as channel:
        assert channel.clock() == expected
