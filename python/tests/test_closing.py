"""What a program leaves open is closed: a bridge dropped unclosed, one open at exit or when
Ctrl-C ends the program, and channels whose close fails."""
import pytest

import spibridge
from conftest import run_python, write_rig

# Chip select 0 active low, driven released at start; the final state leaves every line an
# input, so only a release before the close drives chip select high again.
START = """
import os, signal, spibridge
bridge = spibridge.SpiBridge()
channel = bridge.open(0, clock_hz=1_000_000, options=spibridge.CFG_CS_ACTIVE_LOW,
                      pin_word=0x0000080B)
channel.toggle_cs(True)
"""
ENDINGS = {
    "dropped": "del channel, bridge\nspibridge.SpiBridge().close()\nprint('reopened')",
    "exit": "print('left open')",
    # Transfers inside a frame held by toggle_cs, until Ctrl-C.
    "interrupted": """
for count in range(1000):
    channel.read_write(b"\\x8f\\x00")
    if count == 3:
        os.kill(os.getpid(), signal.SIGINT)
""",
}
ASSERTED = "set low pins value 0x00 direction 0x0B"
RELEASED = "set low pins value 0x08 direction 0x0B"
FINAL = "set low pins value 0x00 direction 0x00"


@pytest.mark.parametrize("ending", ENDINGS)
def test_a_bridge_left_open_releases_chip_select_and_closes(tmp_path, ending):
    rig = write_rig(tmp_path, "instant")
    trace = tmp_path / "bridge.trace"
    env = {"USBBRIDGE_SIM_CONFIG": rig, "USBBRIDGE_SIM_TRACE": trace}
    status, out, err = run_python(["-c", START + ENDINGS[ending]], env)
    if ending == "interrupted":
        assert "KeyboardInterrupt" in err
    else:
        # Dropped, the bridge no longer stands in the way of the next one.
        assert (status, out) == (0, "reopened\n" if ending == "dropped" else "left open\n"), err
    # The channel's calls in order: a pin command by what it sets, any other by its name.
    events = []
    for line in trace.read_text().splitlines():
        if line.split()[1] == "DUAL01A":
            events.append(line.split(" | ")[1] if "set low pins" in line else line.split()[0])
    assert ASSERTED in events, events
    assert events[-3:] == [RELEASED, FINAL, "UB_Close"], events


def test_the_first_failing_close_is_raised_with_the_others_as_notes(tmp_path, monkeypatch):
    faults = [
        {"call": "UB_Close", "nth": 1, "status": 4},
        {"call": "UB_Close", "nth": 2, "status": 5},
    ]
    monkeypatch.setenv("USBBRIDGE_SIM_CONFIG", str(write_rig(tmp_path, "instant", faults=faults)))
    bridge = spibridge.SpiBridge()
    # Closed in the order opened: channel 1's close is the first to fail.
    channels = [bridge.open(1), bridge.open(0)]
    with pytest.raises(spibridge.SpiBridgeError) as raised:
        bridge.close()
    error = raised.value
    assert (error.operation, error.status) == ("SPI_CloseChannel", 4)
    (note,) = error.__notes__
    assert note.startswith("channel 0 failed to close too: SPI_CloseChannel: status 5 (")
    # Dropped all the same, and the driver released: the next bridge opens.
    assert all(channel.closed for channel in channels) and bridge.closed
    with spibridge.SpiBridge() as again:
        assert again.channel_count() == 2
