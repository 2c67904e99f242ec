#!/usr/bin/env python3
"""Bulk data through the Python package against the same transfer made straight through the C
library, in one run, in real timing on the simulated bridge: one framed full-duplex transaction
and one read-only transaction of 16 MiB at 30 MHz, 4 MiB at 6 MHz and 512 KiB at 1 MHz. It prints the wall time of
each against the bus time of its bytes (bytes * 8 / clock), and the Python call's rate against
the C call's. The C figure is SPI_Transfer called through ctypes on buffers made beforehand, so
the difference is what the package adds (building the segment records, copying the bytes in and
out). It asserts nothing.

    make bench   (runs it with the library path and configuration set)
    LD_LIBRARY_PATH=build/sim USBBRIDGE_SIM_CONFIG=bench/data/link-real.json \\
        PYTHONPATH=python python3 bench/bulk_bench.py [quick]
"""
import ctypes
import sys
import time
from pathlib import Path

try:
    import spibridge
except ImportError:  # run from the source tree, the package not installed
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
    import spibridge

from spibridge.records import SpiSegment

FRAMED = spibridge.XFER_CS_ASSERT | spibridge.XFER_CS_RELEASE


def through_c(bridge, channel, data, duplex):
    size = len(data)
    tx = (ctypes.c_uint8 * size).from_buffer_copy(data)
    rx = (ctypes.c_uint8 * size)()
    record = SpiSegment()
    record.txBuffer = ctypes.cast(tx, ctypes.POINTER(ctypes.c_uint8)) if duplex else None
    record.rxBuffer = ctypes.cast(rx, ctypes.POINTER(ctypes.c_uint8))
    record.size, record.options, record.delayUs = size, FRAMED, 0
    done = ctypes.c_uint32()
    start = time.perf_counter()
    status = bridge._lib.SPI_Transfer(channel._live_handle(), ctypes.byref(record), 1,
                                      ctypes.byref(done), None)
    seconds = time.perf_counter() - start
    if status != 0:
        raise RuntimeError(f"SPI_Transfer returned {status}")
    return seconds


def through_python(channel, data, duplex):
    segment = (spibridge.Segment(data, read=True, options=FRAMED) if duplex
               else spibridge.Segment(size=len(data), read=True, options=FRAMED))
    start = time.perf_counter()
    received = channel.transfer([segment])[0]
    seconds = time.perf_counter() - start
    if len(received) != len(data):
        raise RuntimeError("short answer")
    return seconds


def main():
    quick = len(sys.argv) > 1 and sys.argv[1] == "quick"
    rates = [(30_000_000, 16 << 20), (6_000_000, 4 << 20), (1_000_000, 512 << 10)]
    print("Bulk transactions, real timing: Python package against the C call, "
          "each against the bus time of its bytes")
    with spibridge.SpiBridge() as bridge:
        channel = bridge.open(0)
        for hz, size in rates:
            size = size // 16 if quick else size
            data = bytes((i * 13 + (i >> 9)) & 0xFF for i in range(size))
            channel.init(clock_hz=hz, latency_ms=2,
                         options=spibridge.chip_select_options(0, mode=0, active_low=True),
                         pin_word=0x0800)
            bus = size * 8 / hz
            for duplex in (True, False):
                c = through_c(bridge, channel, data, duplex)
                py = through_python(channel, data, duplex)
                kind = "duplex" if duplex else "read  "
                print(f"  {hz // 1_000_000:2d} MHz {kind} {size:9d} bytes: C {100 * bus / c:5.1f} %"
                      f" of the bus rate, Python {100 * bus / py:5.1f} %;"
                      f" Python / C rate {100 * c / py:5.1f} %")
        channel.close()


if __name__ == "__main__":
    main()
