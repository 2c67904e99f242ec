"""SpiFlash on the simulated flash, through the flash engine: identification, the write's
erases and reports, argument checks, protection, a channel without a flash, progress, close."""
import gc
import json
import random
import threading
import time

import pytest

import spibridge

SIZE = 256 * 1024
CS0 = spibridge.CFG_CS_ACTIVE_LOW
CS1 = spibridge.chip_select_options(1)


def open_rig(tmp_path, timing, monkeypatch, **keys):
    """A flash on chip select 0 of channel 0 (SIZE bytes unless `size` is given, other flash
    keys as given); nothing on chip select 1."""
    rig = tmp_path / f"flash-{timing}.json"
    flash = {"device": "flash", "cs": 0, "size": SIZE, **keys}
    device = {"type": 6, "locationId": "0x21", "serialNumber": "FLASH01", "flags": 2}
    rig.write_text(json.dumps({"timing": timing, "devices": [{**device, "spi": [flash]}]}))
    monkeypatch.setenv("USBBRIDGE_SIM_CONFIG", str(rig))


@pytest.fixture
def channel(request, tmp_path, timing, monkeypatch):
    """Channel 0 on the flash's line; a test passes flash keys by indirect parametrisation."""
    open_rig(tmp_path, timing, monkeypatch, **getattr(request, "param", {}))
    with spibridge.SpiBridge() as bridge, bridge.open(
        0, clock_hz=30_000_000, options=CS0, pin_word=0x080B080B
    ) as opened:
        yield opened


@pytest.fixture
def flash(channel):
    with spibridge.SpiFlash(channel) as opened:
        yield opened


# Up to 16 MiB a part takes three address bytes; above, four, with the erases' 4-byte opcodes
# from its table. The last bytes of each reach the top.
@pytest.mark.parametrize(
    "channel, address_bytes, erases",
    [({}, 3, (4096, 32768, 65536)), ({"size": 32 << 20}, 4, (4096, 32768, 65536))],
    indirect=["channel"],
    ids=["256KiB", "32MiB"],
)
def test_identification_and_info_from_the_table(flash, address_bytes, erases):
    info = flash.info
    size = 1 << info.id[2]
    assert flash.jedec_id() == bytes([0xA5, 0x5A, info.id[2]]) and info.size == size
    assert (info.source, info.page_size, info.address_bytes) == ("table", 256, address_bytes)
    assert tuple(e.size for e in info.erase_types) == erases
    assert all(0 < e.typical_us <= e.max_us for e in info.erase_types)
    assert info.regions == (spibridge.FlashRegion(0, size, erases),)
    assert 0 < info.page_program_typical_us <= info.page_program_max_us
    assert info.protected == (0, 0) and flash.status() == 0
    top = random.Random(3).randbytes(300)
    flash.write(size - len(top), top)
    assert flash.read(size - len(top), len(top)) == top


def test_write_erases_only_what_it_must_and_keeps_the_rest(flash):
    data = random.Random(1).randbytes(3000)
    # Onto erased flash, from 128 bytes before a page's end into the next sector: programs
    # only clear bits, so nothing is erased.
    report = flash.write(0x1F80, data)
    assert (report.erases, report.sectors, report.verified) == (0, 2, True)
    assert report.pages == 13
    assert flash.read(0x1F80, len(data)) == data
    assert flash.read(0x1F00, 0x80) == b"\xff" * 0x80
    flash.verify(0x1F80, data)
    # The same again: nothing to do.
    again = flash.write(0x1F80, data)
    assert (again.erases, again.pages, again.sectors_unchanged) == (0, 0, 2)
    # Setting bits needs the sector's erase; what lies around the data in it is put back.
    changed = bytes(b ^ 0xFF for b in data[:100])
    assert flash.write(0x2000, changed).erases == 1
    assert flash.read(0x1F80, 0x80) == data[:0x80]
    assert flash.read(0x2000, 100) == changed
    assert flash.read(0x2064, len(data) - 0xE4) == data[0xE4:]
    with pytest.raises(spibridge.FlashError) as caught:
        flash.verify(0x1F80, data)
    assert caught.value.status == spibridge.FLASH_STATUS_MISMATCH
    assert caught.value.first_difference == 0x2000 and "0x2000" in str(caught.value)
    # An erase: the engine's count, the range blank, the sector before kept.
    assert flash.erase(0x2000, 4096) == 1
    assert flash.read(0x2000, 4096) == b"\xff" * 4096
    assert flash.read(0x1F80, 0x80) == data[:0x80]
    with pytest.raises(spibridge.FlashError) as caught:
        flash.erase(0x100, 4096)
    assert caught.value.status == spibridge.FLASH_STATUS_BAD_ALIGNMENT
    assert "0x100" in str(caught.value) and "4096" in str(caught.value)


END = f"{SIZE:#x}"


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda f: f.read(-1, 1), ValueError, "offset -1"),
        (lambda f: f.read(0, -1), ValueError, "length -1"),
        (lambda f: f.read(SIZE - 1, 2), ValueError, f"at {SIZE - 1:#x} runs past the .* {END}"),
        (lambda f: f.write(SIZE - 2, b"abc"), ValueError, f"at {SIZE - 2:#x}"),
        (lambda f: f.write(-4096, b"abc"), ValueError, "offset -4096"),
        # Past the end never wraps round to sector 0.
        (lambda f: f.erase(SIZE, 4096), ValueError, f"at {END} runs past"),
        (lambda f: f.erase(SIZE - 4096, 8192), ValueError, f"at {SIZE - 4096:#x}"),
        (lambda f: f.erase(0, -4096), ValueError, "length -4096"),
        (lambda f: f.verify(SIZE, b"x"), ValueError, f"at {END}"),
        (lambda f: f.write(0, 5), TypeError, "not int"),
        (lambda f: f.write(0, "text"), TypeError, "not str"),
        (lambda f: f.write(0, [1, 2]), TypeError, "not list"),
        (lambda f: f.read("0", 1), TypeError, "offset must be an int"),
        (lambda f: f.erase(0, 4096.0), TypeError, "length must be an int"),
    ],
)
def test_argument_errors_change_nothing(flash, call, error, words):
    marks = {0: b"first", SIZE - 4096: b"last"}
    for offset, mark in marks.items():
        flash.write(offset, mark)
    with pytest.raises(error, match=words):
        call(flash)
    for offset, mark in marks.items():
        assert flash.read(offset, len(mark)) == mark


# BP0 set: the top 1/64 of the part, its last 4 KiB, is guarded.
@pytest.mark.parametrize("channel", [{"protect": 0x04}], indirect=True)
def test_a_protected_area_raises_with_the_status_and_address(flash):
    guarded = SIZE - 4096
    assert flash.info.protected == (guarded, SIZE)
    assert flash.status() == 0x04
    for call in (lambda: flash.write(guarded + 16, b"\x00"), lambda: flash.erase(guarded, 4096)):
        with pytest.raises(spibridge.FlashError) as caught:
            call()
        assert caught.value.status == spibridge.FLASH_STATUS_PROTECTED
        assert caught.value.name == "protected" and f"{guarded:#x}" in caught.value.message
    assert flash.read(guarded, 4096) == b"\xff" * 4096
    flash.write(guarded - 16, b"below")  # the rest of the part is not guarded
    assert flash.read(guarded - 16, 5) == b"below"
    flash.unprotect()
    assert flash.status() == 0 and flash.info.protected == (0, 0)
    flash.write(guarded + 16, b"\x00")
    assert flash.read(guarded + 16, 1) == b"\x00"


# status() reads the part: a status write sent behind the engine's back shows busy while it
# runs (in real timing), then its bits; info follows.
def test_status_is_read_from_the_part(channel, flash):
    assert flash.status() == 0
    enable = spibridge.XFER_CS_ASSERT | spibridge.XFER_CS_RELEASE
    channel.write(b"\x06", enable)
    channel.write(b"\x01\x04", enable)
    seen = [flash.status()]
    deadline = time.monotonic() + 5
    while seen[-1] & 1 and time.monotonic() < deadline:
        seen.append(flash.status())
    assert seen[-1] == 0x04 and set(seen) <= {0x04, 0x07}
    assert flash.info.protected == (SIZE - 4096, SIZE)


def test_a_channel_without_a_flash_raises_promptly(channel):
    channel.change_cs(CS1)
    outcome = []

    def identify():
        try:
            spibridge.SpiFlash(channel)
        except spibridge.FlashError as error:
            outcome.append(error)

    thread = threading.Thread(target=identify, daemon=True)
    thread.start()
    thread.join(timeout=30)
    assert not thread.is_alive(), "SpiFlash waits on a channel without a flash"
    assert outcome and outcome[0].status == spibridge.FLASH_STATUS_NO_FLASH
    assert outcome[0].operation == "Flash_Open" and outcome[0].message


def test_progress_counts_up_and_stops_when_asked(flash):
    data = random.Random(4).randbytes(70_000)
    seen = []
    flash.write(0, data, progress=lambda *step: seen.append(step))
    phases = [phase for phase, _, _ in seen]
    assert phases == sorted(phases, key=["reading", "writing", "verifying"].index)
    for phase in set(phases):
        done = [d for p, d, _ in seen if p == phase]
        (total,) = {t for p, _, t in seen if p == phase}
        assert done[0] == 0 and done == sorted(done) and done[-1] == total
    # A truthy answer stops the write between operations: what it did is reported.
    replacement = bytes(len(data))
    with pytest.raises(spibridge.FlashError) as caught:
        flash.write(0, replacement, progress=lambda phase, done, total: phase == "writing" and done)
    assert caught.value.status == spibridge.FLASH_STATUS_STOPPED
    report = caught.value.report
    assert report is not None and 0 < report.stopped_at < len(data)
    assert flash.read(0, report.stopped_at) == replacement[: report.stopped_at]
    assert flash.read(report.stopped_at, 256) == data[report.stopped_at : report.stopped_at + 256]

    # An exception in the callable stops the operation and comes out as it was.
    def failing(phase, done, total):
        raise KeyError(phase)

    def failing_at_the_end(phase, done, total):
        if done == total:
            raise KeyError(phase)

    for callable in (failing, failing_at_the_end):
        with pytest.raises(KeyError, match="reading"):
            flash.read(0, 16, progress=callable)
    assert flash.read(0, 16) == bytes(16)


def test_close_and_use_after_close(channel):
    flash = spibridge.SpiFlash(channel)
    flash.close()
    flash.close()
    with pytest.raises(ValueError, match="closed"):
        flash.read(0, 1)
    # The channel's close closes a SpiFlash on it first.
    other = spibridge.SpiFlash(channel)
    channel.close()
    assert other.closed
    with pytest.raises(ValueError, match="closed"):
        other.info
    with pytest.raises(ValueError, match="closed"):
        spibridge.SpiFlash(channel)


def test_a_dropped_flash_and_the_bridge_close_free_the_engines_flash(channel):
    dropped = spibridge.SpiFlash(channel)
    opened = dropped._opened
    del dropped
    gc.collect()
    assert opened.pointer is None and not channel._handle.dependents
    kept = spibridge.SpiFlash(channel)
    channel._bridge.close()
    assert kept.closed


def test_the_progress_callable_cannot_use_or_close_its_flash(flash):
    for misuse in (lambda: flash.read(0, 1), flash.close):
        with pytest.raises(RuntimeError, match="progress callback"):
            flash.read(0, 16, progress=lambda *_: misuse())
    assert not flash.closed and flash.read(0, 4) == b"\xff" * 4


def test_the_flashes_of_two_channels_work_from_two_threads_at_once(tmp_path, timing, monkeypatch):
    # Each thread writes its own image into its own part, with its own progress callable, while
    # the other does the same on the other channel; neither sees the other's bytes or steps.
    flash = {"device": "flash", "cs": 0, "size": SIZE}
    devices = [
        {"type": 6, "locationId": location, "serialNumber": serial, "flags": 2, "spi": [flash]}
        for location, serial in (("0x21", "FLASH01A"), ("0x22", "FLASH01B"))
    ]
    rig = tmp_path / "two-flashes.json"
    rig.write_text(json.dumps({"timing": timing, "devices": devices}))
    monkeypatch.setenv("USBBRIDGE_SIM_CONFIG", str(rig))
    images = [random.Random(11).randbytes(100_000), random.Random(12).randbytes(60_000)]
    steps = [[], []]
    failures = []

    def program(bridge, index):
        try:
            with bridge.open(index, clock_hz=30_000_000, options=CS0, pin_word=0x080B080B) as ch:
                with spibridge.SpiFlash(ch) as part:
                    part.write(0x1000, images[index], progress=lambda *s: steps[index].append(s))
                    assert part.read(0x1000, len(images[index])) == images[index]
        except BaseException as failure:  # handed to the main thread, which asserts
            failures.append(failure)

    with spibridge.SpiBridge() as bridge:
        threads = [threading.Thread(target=program, args=(bridge, i)) for i in (0, 1)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    for index in (0, 1):
        # The sectors it touches, whole: 25 and 15 of 4 KiB.
        writing = [(done, total) for phase, done, total in steps[index] if phase == "writing"]
        assert {total for _, total in writing} == {(len(images[index]) + 4095) // 4096 * 4096}
        assert writing[-1][0] == writing[-1][1]
