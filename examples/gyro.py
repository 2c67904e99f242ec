#!/usr/bin/env python3
"""Reads a three-axis gyroscope on chip-select line 0 of a channel and prints its x, y and z
rates in the console's format, one line per sample, until interrupted (or for --samples or
--seconds).

    LD_LIBRARY_PATH=build/sim PYTHONPATH=python python3 examples/gyro.py --samples 5
    ... examples/gyro.py --plot rates.png    (needs matplotlib; 5 s unless told)

It first reads the identity register and stops if no gyroscope of the family answers. After
the configuration powers the gyroscope on, it reads the status register until the first sample
is there (the part's outputs are invalid during its start-up time). Each sample is one
transaction (the request, then the six rate bytes, chip select released at once
without the classic calls' 2 ms wait), so it costs one round trip. The unit goes to standard
error first; at the end, how many samples it took and the rate.
"""
import argparse
import signal
import struct
import sys
import time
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
# The identity register and what the register-compatible members of the family answer there.
WHO_AM_I = 0x0F
IDENTITIES = (0xD3, 0xD4, 0xD7)
# Written once: the gyro's configuration registers, from 0x20 on with auto-increment. 0x23 =
# 0x80: the 250 degrees per second range, 8.75 millidegrees per second a digit, and block data
# update, without which the output registers change between the reads of a sample's low and
# high bytes and a sample can pair bytes of two periods (a spike of 256 digits).
CONFIGURATION = bytes([0x60, 0x7F, 0x29, 0x08, 0x80, 0x00])
DEGREES_PER_DIGIT = 0.00875
UNIT = "x, y, z in digits of 8.75 millidegrees per second (250 degrees per second full scale)"
# A plot without --samples or --seconds covers this long: the rates change over seconds.
PLOT_SECONDS = 5.0
# Bit 7 reads, bit 6 increments the address: the six rate bytes from 0x28 on, low byte first.
SAMPLE_REQUEST = 0xE8
# The status register; bit 3 tells a new sample of some axis.
STATUS = 0x27
NEW_SAMPLE = 0x08
# Far beyond the start-up time (about 10 ms) of the family's parts.
FIRST_SAMPLE_WITHIN_S = 1.0

ASSERT, RELEASE = spibridge.XFER_CS_ASSERT, spibridge.XFER_CS_RELEASE


def read_registers(channel, request, size):
    """One frame: the request byte, then `size` bytes clocked in."""
    segments = [
        spibridge.Segment(bytes([request]), options=ASSERT),
        spibridge.Segment(size=size, read=True, options=RELEASE | spibridge.XFER_FILL_ZERO),
    ]
    return channel.transfer(segments)[1]


def wait_for_first_sample(channel):
    """Reads the status until it shows a sample; False if none comes in time."""
    deadline = time.monotonic() + FIRST_SAMPLE_WITHIN_S
    while True:
        (status,) = read_registers(channel, 0x80 | STATUS, 1)
        if status & NEW_SAMPLE:
            return True
        if time.monotonic() > deadline:
            return False


def count(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"{value} is negative")
    return value


def seconds(text):
    value = float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"{text} is not a time of 0 s or more")
    return value


def plotter(path):
    """A function that draws x, y and z against time into `path`; matplotlib is imported only
    here, so the example runs without it unless a plot is asked for."""
    try:
        import matplotlib

        matplotlib.use("Agg")  # a file, no display
        from matplotlib import pyplot
    except ImportError as error:
        raise SystemExit(f"gyro.py: --plot needs matplotlib (python3-matplotlib): {error}")

    def plot(times, samples):
        figure, axes = pyplot.subplots()
        for axis, name in enumerate("xyz"):
            axes.plot(times, [sample[axis] * DEGREES_PER_DIGIT for sample in samples], label=name)
        axes.set_xlabel("time (s)")
        axes.set_ylabel("rate (degrees per second)")
        axes.legend()
        figure.savefig(path)
        pyplot.close(figure)

    return plot


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--channel", type=count, default=0, help="channel number (default 0)")
    parser.add_argument("--samples", type=count, default=0, help="stop after this many (0: never)")
    parser.add_argument(
        "--seconds",
        type=seconds,
        help=f"stop after this long (default: never, or {PLOT_SECONDS:g} s with --plot)",
    )
    parser.add_argument("--library", help="the libspibridge file or folder to use")
    parser.add_argument("--plot", metavar="FILE", help="draw x, y and z against time into a PNG")
    arguments = parser.parse_args()
    plot = plotter(arguments.plot) if arguments.plot else None
    duration = arguments.seconds
    if duration is None and plot is not None and arguments.samples == 0:
        duration = PLOT_SECONDS

    # SIGTERM ends the loop as Ctrl-C does, so the with-blocks close the channel either way.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    times, samples = [], []
    status = 0
    try:
        with spibridge.SpiBridge(arguments.library) as bridge, bridge.open(
            arguments.channel, clock_hz=CLOCK_HZ, latency_ms=2, options=OPTIONS, pin_word=PIN_WORD
        ) as channel:
            (identity,) = read_registers(channel, 0x80 | WHO_AM_I, 1)
            if identity not in IDENTITIES:
                expected = ", ".join(f"{value:#04x}" for value in IDENTITIES[:-1])
                raise SystemExit(
                    f"gyro.py: no gyroscope answers on channel {arguments.channel}: identity "
                    f"register reads {identity:#04x} (expected {expected} or {IDENTITIES[-1]:#04x})"
                )
            channel.transfer([spibridge.Segment(CONFIGURATION, options=ASSERT | RELEASE)])
            if not wait_for_first_sample(channel):
                raise SystemExit(
                    f"gyro.py: the gyroscope on channel {arguments.channel} reported no sample "
                    f"within {FIRST_SAMPLE_WITHIN_S:g} s of power-on"
                )
            print(UNIT, file=sys.stderr, flush=True)
            start = time.monotonic()
            try:
                while arguments.samples == 0 or len(samples) < arguments.samples:
                    if duration is not None and time.monotonic() - start >= duration:
                        break
                    sample = struct.unpack("<3h", read_registers(channel, SAMPLE_REQUEST, 6))
                    times.append(time.monotonic() - start)
                    samples.append(sample)
                    print("x = %+6d,  y = %+6d,  z = %+6d" % sample, flush=True)
            except KeyboardInterrupt:
                status = 128 + signal.SIGINT
            elapsed = time.monotonic() - start
    except (spibridge.SpiBridgeError, spibridge.LibraryLoadError) as error:
        raise SystemExit(f"gyro.py: {error}")
    except KeyboardInterrupt:  # before the first sample: nothing to report
        return 128 + signal.SIGINT
    rate = len(samples) / elapsed if elapsed > 0 else 0.0
    print(f"{len(samples)} samples in {elapsed:.3f} s: {rate:.0f} samples/s", file=sys.stderr)
    if plot is not None:
        plot(times, samples)
    return status


if __name__ == "__main__":
    sys.exit(main())
