#!/usr/bin/env python3
"""Writes a file to a serial NOR flash on chip-select line 0 of a channel and reads it back.

    LD_LIBRARY_PATH=build/sim USBBRIDGE_SIM_CONFIG=sim/configs/flash.json \\
        PYTHONPATH=python python3 examples/flash.py FILE --offset 0x10000
"""
import argparse
import sys
from pathlib import Path

try:
    import spibridge
except ImportError:  # run from the source tree, the package not installed
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
    import spibridge

SECTOR = 4096
# Chip select 0 released high at start and after the close; clock, data out and chip select
# driven, the rest inputs.
PIN_WORD = 0x080B080B


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file", type=Path)
    parser.add_argument("--channel", type=int, default=0, help="channel number (default 0)")
    parser.add_argument("--offset", type=lambda t: int(t, 0), default=0,
                        help="where to write, a multiple of 4096 (default 0)")
    arguments = parser.parse_args()
    if arguments.offset % SECTOR:
        parser.error("--offset must be a multiple of 4096")
    data = arguments.file.read_bytes()
    with spibridge.SpiBridge() as bridge, bridge.open(
        arguments.channel, clock_hz=30_000_000, options=spibridge.CFG_CS_ACTIVE_LOW,
        pin_word=PIN_WORD,
    ) as channel:
        flash = spibridge.SpiFlash(channel)
        print("identification", flash.jedec_id().hex(" "))
        flash.erase(arguments.offset, -(-len(data) // SECTOR) * SECTOR)
        flash.write(arguments.offset, data)
        back = flash.read(arguments.offset, len(data))
    if back != data:
        print("read back differs", file=sys.stderr)
        return 1
    print(f"wrote and read back {len(data)} bytes at {arguments.offset:#x}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
