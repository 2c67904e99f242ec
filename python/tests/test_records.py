"""The binding's ctypes records against the C headers they mirror: every field at the C
offset with the C size, and every record of the C size, so a field added, moved or retyped on
one side alone fails here instead of corrupting memory at run time. The check is compiled
from the records themselves (offsetof for each ctypes field), with the C compiler of the
build the tests run for (SPIBRIDGE_C_COMPILER, SPIBRIDGE_INCLUDE: set by ctest)."""
import ctypes
import os
import subprocess

import pytest

from spibridge import records

# Each ctypes record and the C type it mirrors.
MIRRORS = {
    records.DeviceInfoNode: "UbDeviceInfoNode",
    records.SpiChannelConfig: "SpiChannelConfig",
    records.SpiSegment: "SpiSegment",
    records.SpiChannelTraits: "SpiChannelTraits",
    records.SpiPort: "SpiPort",
    records.SpiPortSegment: "SpiPortSegment",
    records.FlashEraseTypeRecord: "FlashEraseType",
    records.FlashRegionRecord: "FlashRegion",
    records.FlashInfoRecord: "FlashInfo",
    records.FlashProgressRecord: "FlashProgress",
    records.FlashWriteReportRecord: "FlashWriteReport",
}


def test_every_record_has_the_c_layout(tmp_path):
    compiler = os.environ.get("SPIBRIDGE_C_COMPILER")
    if not compiler:
        pytest.skip("SPIBRIDGE_C_COMPILER is not set (ctest sets it)")
    lines = []
    for record, c_name in MIRRORS.items():
        lines.append(f'printf("{c_name} - %zu\\n", sizeof({c_name}));')
        for name, *_ in record._fields_:
            lines.append(
                f'printf("{c_name} {name} %zu %zu\\n", offsetof({c_name}, {name}), '
                f"sizeof((({c_name} *)0)->{name}));"
            )
    source = tmp_path / "layout.c"
    source.write_text(
        "#include <stddef.h>\n#include <stdio.h>\n#include \"spibridge.h\"\n"
        "#include \"spiflash.h\"\n#include \"usbbridge.h\"\n"
        "int main(void) {\n" + "\n".join(lines) + "\nreturn 0;\n}\n"
    )
    program = tmp_path / "layout"
    includes = [f"-I{folder}" for folder in os.environ["SPIBRIDGE_INCLUDE"].split(os.pathsep)]
    build = subprocess.run([compiler, *includes, str(source), "-o", str(program)],
                           capture_output=True, text=True, timeout=120)
    assert build.returncode == 0, build.stderr
    c_layout = subprocess.run([str(program)], capture_output=True, text=True, check=True).stdout
    python_layout = []
    for record, c_name in MIRRORS.items():
        python_layout.append(f"{c_name} - {ctypes.sizeof(record)}")
        for name, *_ in record._fields_:
            field = getattr(record, name)
            python_layout.append(f"{c_name} {name} {field.offset} {field.size}")
    assert python_layout == c_layout.splitlines()
