"""The example program, and the package as pip builds it."""
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

import spibridge
from conftest import PYTHON_DIR, TREE, run_python, write_rig


EXAMPLE = TREE / "examples" / "gyro.py"


def test_gyro_example_prints_the_consoles_lines(tmp_path, timing):
    # The rig's constant rates, 100, -50 and 0 degrees per second, at 8.75 millidegrees per
    # second a digit: signed, low byte first.
    rig = write_rig(tmp_path, timing)
    status, out, err = run_python([EXAMPLE, "--samples", "3"], {"USBBRIDGE_SIM_CONFIG": rig})
    assert status == 0, err
    assert out.splitlines() == ["x = +11429,  y =  -5714,  z =     +0"] * 3
    unit, summary = err.splitlines()
    assert unit.startswith("x, y, z in digits of 8.75 millidegrees per second"), err
    assert summary.startswith("3 samples in "), err


# Block data update on: the low and high bytes of each sample come from one period, so a
# rate swinging through byte boundaries never reads 256 digits off (a sample's two bytes from
# two periods). Seconds of samples, in real timing where periods pass between reads.
def test_gyro_example_never_pairs_bytes_of_two_periods(tmp_path):
    gyro = {"device": "gyro", "cs": 0}
    rig = write_rig(tmp_path, "real", [{"type": 6, "locationId": "0x21",
                                        "serialNumber": "DUAL01A", "spi": [gyro]}])
    status, out, err = run_python([EXAMPLE, "--seconds", "2"], {"USBBRIDGE_SIM_CONFIG": rig})
    assert status == 0, err
    rows = [[int(part.split("=")[1]) for part in line.split(",")] for line in out.splitlines()]
    assert len(rows) > 100
    # A spike: one sample far from both neighbours, which agree (a slow host makes steps, not
    # spikes).
    spikes = [
        (i, axis)
        for i in range(1, len(rows) - 1)
        for axis in range(3)
        if abs(rows[i][axis] - rows[i - 1][axis]) > 128
        and abs(rows[i][axis] - rows[i + 1][axis]) > 128
        and abs(rows[i + 1][axis] - rows[i - 1][axis]) < 64
    ]
    assert spikes == []


def test_gyro_example_plots_seconds_by_default(tmp_path):
    pytest.importorskip("matplotlib")
    rig = write_rig(tmp_path, "instant")
    plot = tmp_path / "rates.png"
    status, out, err = run_python([EXAMPLE, "--plot", plot, "--seconds", "0.2"],
                                  {"USBBRIDGE_SIM_CONFIG": rig})
    assert status == 0 and plot.exists(), err
    assert "samples in 0.2" in err, err


def identity_rig(folder, identity, gyro=False):
    """One channel with, on chip-select line 0, a gyro of that identity, a device answering
    `identity` to every frame (so its status never shows a sample), or nothing (None): data in
    then reads high."""
    if identity is None:
        spi = []
    elif gyro:
        spi = [{"device": "gyro", "cs": 0, "identity": identity}]
    else:
        spi = [{"device": "pattern", "cs": 0, "bytes": [0, identity]}]
    devices = [{"type": 6, "locationId": "0x21", "serialNumber": "DUAL01A", "spi": spi}]
    return write_rig(folder, "instant", devices)


@pytest.mark.parametrize(
    "identity, gyro, status, message",
    [
        pytest.param(0xD4, True, 0, "", id="0xd4"),
        pytest.param(0xD7, True, 0, "", id="0xd7"),
        pytest.param(0xD5, False, 1, "identity register reads 0xd5", id="0xd5"),
        pytest.param(None, False, 1, "gyro.py: no gyroscope answers on channel 0: identity "
                     "register reads 0xff (expected 0xd3, 0xd4 or 0xd7)\n", id="nothing"),
        pytest.param(0xD3, False, 1, "gyro.py: the gyroscope on channel 0 reported no sample "
                     "within 1 s of power-on\n", id="no-sample"),
    ],
)
def test_gyro_example_reads_only_a_gyroscope_of_the_family(
    tmp_path, identity, gyro, status, message
):
    rig = identity_rig(tmp_path, identity, gyro)
    code, out, err = run_python([EXAMPLE, "--samples", "2"], {"USBBRIDGE_SIM_CONFIG": rig})
    assert code == status and message in err, err
    assert len(out.splitlines()) == (2 if status == 0 else 0)


@pytest.mark.parametrize("arguments", [["--channel", "-1"], ["--samples", "many"], ["--bogus"]])
def test_gyro_example_refuses_bad_arguments_with_its_usage(arguments):
    status, out, err = run_python([EXAMPLE, *arguments], {})
    assert status == 2 and err.startswith("usage: gyro.py") and "Traceback" not in err, err


def test_gyro_example_plots_the_rates(tmp_path):
    pytest.importorskip("matplotlib")  # scripts/setup installs it
    rig = write_rig(tmp_path, "instant")
    plot = tmp_path / "rates.png"
    arguments = [EXAMPLE, "--samples", "20", "--plot", plot]
    status, out, err = run_python(arguments, {"USBBRIDGE_SIM_CONFIG": rig})
    assert status == 0, err
    assert len(out.splitlines()) == 20
    assert plot.read_bytes().startswith(b"\x89PNG\r\n\x1a\n") and plot.stat().st_size > 1000


def test_gyro_example_runs_without_matplotlib_unless_asked_to_plot(tmp_path):
    # A matplotlib that cannot be imported, first on the path.
    (tmp_path / "matplotlib").mkdir()
    (tmp_path / "matplotlib" / "__init__.py").write_text("raise ImportError('not here')\n")
    env = {"USBBRIDGE_SIM_CONFIG": write_rig(tmp_path, "instant"),
           "PYTHONPATH": f"{tmp_path}{os.pathsep}{PYTHON_DIR}"}
    status, out, err = run_python([EXAMPLE, "--samples", "1"], env)
    assert status == 0 and len(out.splitlines()) == 1, err
    plot = tmp_path / "rates.png"
    status, out, err = run_python([EXAMPLE, "--samples", "1", "--plot", plot], env)
    assert (status, out) == (1, "") and not plot.exists()
    assert err == "gyro.py: --plot needs matplotlib (python3-matplotlib): not here\n"


def test_pip_builds_the_package_with_the_projects_version(tmp_path):
    # From a copy of the two things the build reads, so the tree gets no build folders.
    source = tmp_path / "source"
    (source / "python").mkdir(parents=True)
    shutil.copy(TREE / "CMakeLists.txt", source)
    shutil.copytree(PYTHON_DIR / "spibridge", source / "python" / "spibridge")
    for name in ("pyproject.toml", "setup.py", "README.md"):
        shutil.copy(PYTHON_DIR / name, source / "python")
    wheels = tmp_path / "wheels"
    build = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation",
         "--no-index", "--wheel-dir", str(wheels), str(source / "python")],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert build.returncode == 0, build.stdout + build.stderr
    (wheel,) = wheels.glob("spibridge-*.whl")
    assert wheel.name.startswith(f"spibridge-{spibridge.__version__}-py3-none-any")
    installed = tmp_path / "installed"
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(installed)
        assert not [name for name in archive.namelist() if name.endswith((".so", ".pyd", ".dll"))]
    # Installed, the package has no tree to read its version from.
    code = "import spibridge; print(spibridge.__version__, spibridge.__file__)"
    status, out, err = run_python(["-c", code], {}, path=installed)
    assert status == 0, err
    version, where = out.split()
    assert version == spibridge.__version__ and where.startswith(str(installed))


FLASH_EXAMPLE = TREE / "examples" / "flash.py"


@pytest.mark.parametrize(
    "offset, status, out, err",
    [
        ("0x1f80", 0, "wrote 5000 bytes at 0x1f80: 0 erases, 21 pages, 0 of 3 sectors unchanged",
         ""),
        ("0x3f000", 1, "", "flash.py: the write of 5000 bytes at 0x3f000 runs past the flash's "
         "end at 0x40000\n"),
    ],
    ids=["written", "past-the-end"],
)
def test_flash_example_writes_a_file(tmp_path, offset, status, out, err):
    devices = [{"type": 6, "locationId": "0x21", "serialNumber": "FLASH01", "flags": 2,
                "spi": [{"device": "flash", "cs": 0, "size": 256 * 1024}]}]
    image = tmp_path / "image.bin"
    image.write_bytes(bytes(range(250)) * 20)
    result = run_python([FLASH_EXAMPLE, image, "--offset", offset],
                        {"USBBRIDGE_SIM_CONFIG": write_rig(tmp_path, "instant", devices)})
    assert result[0] == status and result[2] == err, result
    lines = result[1].splitlines()
    assert lines[0] == "identification a5 5a 12, 262144 bytes, erases 4096, 32768, 65536"
    assert lines[1:] == ([out + ", read back"] if out else [])
