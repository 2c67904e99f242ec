#!/usr/bin/env python3
"""Writes a file to a serial NOR flash on chip-select line 0 of a channel and checks it.

    LD_LIBRARY_PATH=build/sim USBBRIDGE_SIM_CONFIG=sim/configs/flash.json \\
        PYTHONPATH=python python3 examples/flash.py FILE --offset 0x10000

The flash engine does the work: the write erases only the sectors that need it, keeps what lies
around the file in them, and reads everything back. Ctrl-C stops it at the next point where
nothing is lost.
"""
import argparse
import sys
from pathlib import Path

try:
    import spibridge
except ImportError:  # run from the source tree, the package not installed
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
    import spibridge

# Chip select 0 released high at start and after the close; clock, data out and chip select
# driven, the rest inputs.
PIN_WORD = 0x080B080B


# The progress line, on a terminal only, ended before anything else is printed.
SHOWN = sys.stderr.isatty()


def show(phase, done, total):
    if SHOWN:
        print(f"\r{phase} {done * 100 // max(total, 1):3d}%", end="", file=sys.stderr)


def end_progress():
    if SHOWN:
        print(file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file", type=Path)
    parser.add_argument("--channel", type=int, default=0, help="channel number (default 0)")
    parser.add_argument("--offset", type=lambda t: int(t, 0), default=0,
                        help="where to write (default 0)")
    arguments = parser.parse_args()
    data = arguments.file.read_bytes()
    try:
        with spibridge.SpiBridge() as bridge, bridge.open(
            arguments.channel, clock_hz=30_000_000, options=spibridge.CFG_CS_ACTIVE_LOW,
            pin_word=PIN_WORD,
        ) as channel, spibridge.SpiFlash(channel) as flash:
            info = flash.info
            sizes = ", ".join(str(erase.size) for erase in info.erase_types)
            print(f"identification {info.id.hex(' ')}, {info.size} bytes, erases {sizes}")
            report = flash.write(arguments.offset, data, progress=show)
    except (ValueError, spibridge.SpiBridgeError) as error:
        end_progress()
        print(f"flash.py: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        end_progress()
        print("flash.py: interrupted", file=sys.stderr)
        return 1
    end_progress()
    print(f"wrote {len(data)} bytes at {arguments.offset:#x}: {report.erases} erases, "
          f"{report.pages} pages, {report.sectors_unchanged} of {report.sectors} sectors "
          "unchanged, read back")
    return 0


if __name__ == "__main__":
    sys.exit(main())
