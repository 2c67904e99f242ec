#!/usr/bin/env python3
"""Reads a three-axis gyroscope on chip-select line 0 of a channel and prints its x, y and z
rates in the console's format, one line per sample, until interrupted (or for --samples).

    LD_LIBRARY_PATH=build/sim PYTHONPATH=python python3 examples/gyro.py --samples 5
"""
import argparse
import signal
import struct
import sys
from pathlib import Path

try:
    import spibridge
except ImportError:  # run from the source tree, the package not installed
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
    import spibridge

# Mode 0 at 1 MHz on chip-select line 0, active low; the line released high at start and after
# the close, clock, data out and chip select driven, the rest inputs.
CLOCK_HZ = 1_000_000
OPTIONS = spibridge.chip_select_options(0, mode=0, active_low=True)
PIN_WORD = 0x080B080B
# Written once: the gyro's configuration registers, from 0x20 on with auto-increment.
CONFIGURATION = bytes([0x60, 0x7F, 0x29, 0x08, 0x00, 0x00])
# Reads the six rate bytes from 0x28 on; the answer's first byte carries nothing.
SAMPLE_REQUEST = bytes([0xE8]) + bytes(6)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--channel", type=int, default=0, help="channel number (default 0)")
    parser.add_argument("--samples", type=int, default=0, help="stop after this many (0: never)")
    parser.add_argument("--library", help="the libspibridge file or folder to use")
    arguments = parser.parse_args()

    # SIGTERM ends the loop as Ctrl-C does, so the with-blocks close the channel either way.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    try:
        with spibridge.SpiBridge(arguments.library) as bridge, bridge.open(
            arguments.channel, clock_hz=CLOCK_HZ, latency_ms=2, options=OPTIONS, pin_word=PIN_WORD
        ) as channel:
            channel.write(CONFIGURATION, spibridge.XFER_FRAMED)
            taken = 0
            while arguments.samples == 0 or taken < arguments.samples:
                answer = channel.read_write(SAMPLE_REQUEST, spibridge.XFER_FRAMED)
                if len(answer) < len(SAMPLE_REQUEST):
                    raise SystemExit("gyro.py: the gyro's answer was short")
                x, y, z = struct.unpack("<3h", answer[1:])
                print("x = %+6d,  y = %+6d,  z = %+6d" % (x, y, z), flush=True)
                taken += 1
    except (spibridge.SpiBridgeError, spibridge.LibraryLoadError) as error:
        raise SystemExit(f"gyro.py: {error}")
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    return 0


if __name__ == "__main__":
    sys.exit(main())
