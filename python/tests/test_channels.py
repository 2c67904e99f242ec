"""The records, the exception, argument conversions and the context managers."""
import ctypes
import pathlib
import re

import pytest

import spibridge
from conftest import GYRO, PIN_WORD, RIG_DEVICES, write_rig


def test_channel_records(bridge):
    assert ctypes.sizeof(spibridge.DeviceInfoNode) == 96 + ctypes.sizeof(ctypes.c_void_p)
    records = bridge.channels()
    fields = [
        (r.serial_text, r.description_text, r.type, r.interface, r.flags, r.id) for r in records
    ]
    assert fields == [
        ("DUAL01A", "Dual A", 6, 1, spibridge.UB_FLAG_HIGH_SPEED, 0xB006),
        ("DUAL01B", "Dual B", 6, 2, spibridge.UB_FLAG_HIGH_SPEED, 0),
    ]
    assert records[0].serialNumber == b"DUAL01A"
    # The last field, the handle, shows once the channel is open.
    assert records[0].deviceHandle is None
    with bridge.open(0):
        opened = bridge.channel_info(0)
        assert opened.flags & spibridge.UB_FLAG_OPENED and opened.deviceHandle


def test_config_record_round_trip(bridge):
    config = spibridge.SpiChannelConfig(
        clockHz=1_000_000, latencyMs=2, options=GYRO, pinWord=0x0800
    )
    with bridge.open(0, config) as channel:
        # The library completes the initial state and reports it in pinState, the last field:
        # clock, data out and chip select 0 outputs, chip select released high.
        assert (channel.config.pinWord, channel.config.pinState) == (0x080B, 0x080B)
        kept = (channel.config.clockHz, channel.config.latencyMs, channel.config.options)
        assert kept == (1_000_000, 2, GYRO)
        # The caller's record is left as it was; keywords replace fields of a given record.
        assert (config.pinWord, config.pinState) == (0x0800, 0)
        channel.init(config, latency_ms=16)
        assert channel.config.latencyMs == 16
        # A refused initialisation still shows what the library made of the record.
        with pytest.raises(spibridge.SpiBridgeError):
            channel.init(config, clock_hz=0)
        assert (channel.config.clockHz, channel.config.pinState) == (0, 0x080B)
    # From keywords alone: the 2 ms latency timer, mode 0 on line 0 active high.
    with bridge.open(1, clock_hz=1_000_000) as channel:
        assert (channel.config.latencyMs, channel.config.options) == (2, 0)


def test_failures_raise_with_status_and_name(bridge):
    with bridge.open(0) as channel:
        cases = [
            ("SPI_OpenChannel", 1, lambda: bridge.open(2)),
            ("SPI_GetChannelInfo", 1, lambda: bridge.channel_info(2)),
            ("SPI_OpenChannel", 3, lambda: bridge.open(0)),  # the driver's own: already open
            ("SPI_InitChannel", 6, lambda: channel.init(clock_hz=0)),
            ("SPI_InitChannel", 6, lambda: channel.init(clock_hz=30_000_001)),
            ("SPI_ChangeCS", 6, lambda: channel.change_cs(5 << 2)),
            # Opened without a configuration: nothing but init() and close() reaches the chip.
            ("GPIO_Read", spibridge.CHANNEL_NOT_INITIALISED, channel.gpio_read),
            ("SPI_Read", spibridge.CHANNEL_NOT_INITIALISED, lambda: channel.read(1)),
        ]
        for operation, status, call in cases:
            with pytest.raises(spibridge.SpiBridgeError) as raised:
                call()
            error = raised.value
            assert (error.operation, error.status) == (operation, status)
            assert error.name == bridge.status_name(status) and error.name != "unknown status"
            assert str(error) == f"{operation}: status {status} ({error.name})"
    assert bridge.status_name(0) == "ok"
    assert bridge.status_name(spibridge.LOAD_ENTRY_POINT_MISSING) == "driver entry point missing"
    assert bridge.status_name(spibridge.CHANNEL_OUT_OF_STEP) == "channel out of step"
    assert bridge.status_name(spibridge.CHANNEL_NOT_INITIALISED) == "channel not initialised"
    assert bridge.status_name(spibridge.CHANNEL_NOT_FOUND) == "no channel matches"
    assert bridge.status_name(spibridge.CHANNEL_AMBIGUOUS) == "several channels match"
    assert bridge.status_name(0xFFFFFFFF) == "unknown status"


def test_channels_found_and_opened_by_serial_number_or_description(bridge):
    assert bridge.find_channel(serial="DUAL01B") == 1
    assert bridge.find_channel(description="Dual A") == 0
    assert bridge.find_channel(b"DUAL01A", "Dual A") == 0  # bytes, as a record holds them
    with bridge.open(serial="DUAL01B", clock_hz=1_000_000) as channel:
        assert channel.index == 1 and channel.clock().hz == 1_000_000
    with bridge.open(description="Dual A") as channel:
        assert channel.index == 0
    misses = [
        lambda: bridge.find_channel(serial="UART01"),  # no serial engine: no channel
        lambda: bridge.find_channel(serial="dual01a"),  # exact texts only
        lambda: bridge.open(serial="DUAL01A", description="Dual B"),  # both must match
    ]
    for call in misses:
        with pytest.raises(spibridge.SpiBridgeError) as raised:
            call()
        assert raised.value.status == spibridge.CHANNEL_NOT_FOUND
        assert raised.value.operation == "SPI_FindChannel"
    refused = [
        (TypeError, bridge.find_channel),
        (TypeError, lambda: bridge.open(0, serial="DUAL01A")),
        (TypeError, lambda: bridge.find_channel(1)),
        (ValueError, lambda: bridge.find_channel("DUAL01A\0")),  # C would see only DUAL01A
        (ValueError, lambda: bridge.find_channel(description="Dual \u00c4")),
    ]
    for error, call in refused:
        with pytest.raises(error):
            call()


def test_a_description_two_channels_share(tmp_path, monkeypatch):
    devices = [dict(device, description="Same") for device in RIG_DEVICES]
    monkeypatch.setenv("USBBRIDGE_SIM_CONFIG", str(write_rig(tmp_path, "instant", devices)))
    with spibridge.SpiBridge() as bridge:
        with pytest.raises(spibridge.SpiBridgeError) as raised:
            bridge.open(description="Same")
        assert (raised.value.status, raised.value.name) == (
            spibridge.CHANNEL_AMBIGUOUS,
            "several channels match",
        )
        assert bridge.find_channel(serial="DUAL01B", description="Same") == 1


def test_arguments_ctypes_would_cut_are_refused(bridge):
    # 2**32 cut to 32 bits is channel 0; each case must fail before anything reaches the driver.
    grown = spibridge.Segment(b"ab")
    grown.size = 3
    with bridge.open(1, clock_hz=1_000_000) as channel:
        cases = [
            (ValueError, lambda: bridge.open(2**32)),
            (ValueError, lambda: bridge.open(-1)),
            (ValueError, lambda: bridge.channel_info(2**32)),
            (TypeError, lambda: bridge.open(0.0)),
            (ValueError, lambda: bridge.status_name(-1)),
            (ValueError, lambda: channel.init(clock_hz=2**32 + 1_000_000)),
            (ValueError, lambda: channel.init(clock_hz=1_000_000, latency_ms=256)),
            (ValueError, lambda: channel.gpio_write(0x100, 0)),
            (ValueError, lambda: channel.read(2**32)),
            (TypeError, lambda: channel.write("text")),
            (TypeError, lambda: channel.write(5)),  # not five zero bytes
            # Asking for more than the buffer holds would let the library read past it.
            (ValueError, lambda: channel.write(b"ab", size=3)),
            (ValueError, lambda: channel.read_write(b"ab", spibridge.XFER_BITS, size=17)),
            (ValueError, lambda: spibridge.Segment(b"ab", 3)),
            (ValueError, lambda: channel.transfer([grown])),
            (TypeError, lambda: spibridge.Segment()),
            (ValueError, lambda: spibridge.chip_select_options(5)),
        ]
        for error, call in cases:
            with pytest.raises(error):
                call()
        # Channel 0 was never opened by the index that wraps to it.
        with bridge.open(0):
            pass


def test_channel_closes_on_leaving_the_block(bridge, rig):
    with pytest.raises(KeyError):
        with bridge.open(0, clock_hz=1_000_000, options=GYRO, pin_word=PIN_WORD) as channel:
            raise KeyError("inside")
    assert channel.closed
    channel.close()  # a second close does nothing
    for call in (lambda: channel.read(1), channel.is_busy, channel.gpio_read):
        with pytest.raises(ValueError):
            call()
    # An open whose initialisation fails leaves the channel closed too.
    with pytest.raises(spibridge.SpiBridgeError):
        bridge.open(0, clock_hz=0)
    # The bridge closes what is still open before it releases the driver.
    left_open = bridge.open(0, clock_hz=1_000_000, options=GYRO, pin_word=PIN_WORD)
    bridge.close()
    assert left_open.closed and bridge.closed
    trace = rig.read_text().splitlines()
    assert len([line for line in trace if line.startswith("UB_Close DUAL01A status=0")]) == 3


def test_channel_traits_are_those_of_the_chip(bridge):
    traits = bridge.channel_traits(1)  # the default rig's dual high-speed chip
    assert (traits.deviceType, traits.fastestClockHz, traits.slowestClockHz, traits.highLines) == (
        6,
        30_000_000,
        91,
        0xFF,
    )
    with pytest.raises(spibridge.SpiBridgeError) as raised:
        bridge.channel_traits(2)
    assert (raised.value.operation, raised.value.status) == ("SPI_GetChannelTraits", 1)


def test_status_numbers_are_the_headers():
    # The package's status constants against the defines of spibridge.h; their texts come from
    # the library itself (status_name).
    header = pathlib.Path(__file__).resolve().parents[2] / "libspibridge/include/spibridge.h"
    defines = dict(
        (name, int(value))
        for name, value in re.findall(
            r"^#define ((?:CHANNEL|LOAD)_[A-Z_]+) (\d+)u", header.read_text(), re.MULTILINE
        )
    )
    assert len(defines) == 7
    assert {name: getattr(spibridge, name) for name in defines} == defines
