"""Fixtures: the library as the package finds it, and simulator rigs written per test.

The tests run against the simulated bridge, which libspibridge loads by name: its folder
(build/sim) must be on LD_LIBRARY_PATH when the tests start; ctest sets it, and
SPIBRIDGE_LIBRARY, for the build it tests.
"""
import importlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

import spibridge
from spibridge import _loader

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[1]
TREE = PYTHON_DIR.parent

# Channel 0 carries a gyro (line 0), an echo (line 1) and a pattern device (line 2); channel 1
# nothing. The single UART chip in front has no engine, so it is no channel.
RIG_DEVICES = [
    {"type": 5, "locationId": "0x11", "serialNumber": "UART01", "description": "Plain UART"},
    {
        "type": 6,
        "locationId": "0x21",
        "serialNumber": "DUAL01A",
        "description": "Dual A",
        "flags": 2,
        "id": "0x0000B006",
        "inputs": {"high": "0x5A"},
        "spi": [
            {"device": "gyro", "cs": 0, "rate": [100.0, -50.0, 0.0]},
            {"device": "echo", "cs": 1, "firstAnswer": "0x5C"},
            {"device": "pattern", "cs": 2, "bytes": ["0xDE", "0xAD", "0xBE", "0xEF"],
             "repeat": True},
        ],
    },
    {"type": 6, "locationId": "0x22", "serialNumber": "DUAL01B", "description": "Dual B",
     "flags": 2},
]

GYRO, ECHO, PATTERN = (spibridge.chip_select_options(line) for line in range(3))
# Chip select 0 released (high) at start and after the close; clock, data out and chip select
# outputs.
PIN_WORD = 0x080B080B


def library_dir():
    """The folder of the libspibridge the package finds here (without loading the driver)."""
    _, name = _loader.load(None, _loader.major(spibridge.__version__))
    return pathlib.Path(name).parent


def sim_dir():
    for folder in os.environ.get("LD_LIBRARY_PATH", "").split(os.pathsep):
        if folder and (pathlib.Path(folder) / "libusbbridge.so").exists():
            return pathlib.Path(folder)
    return None


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # The files tests write (rigs, traces) go to a folder of this run's own under the temporary
    # folder, as every test program's do: kept when a test failed, removed when all passed.
    if config.option.basetemp is None:
        folder = tempfile.mkdtemp(prefix=f"spibridge-test-{os.getpid()}-")
        config.option.basetemp = config.spibridge_scratch = folder
    # The simulated bridge refuses a device another process holds open: this run keeps its
    # device locks to itself, so runs side by side do not refuse each other (the programs it
    # starts inherit them). Apart from the files above, which pytest clears on first use.
    config.spibridge_locks = tempfile.mkdtemp(prefix=f"spibridge-locks-{os.getpid()}-")
    os.environ["USBBRIDGE_SIM_LOCKS"] = config.spibridge_locks


def pytest_unconfigure(config):
    shutil.rmtree(config.spibridge_locks, ignore_errors=True)
    folder = getattr(config, "spibridge_scratch", None)
    if folder is None:
        return
    if getattr(config, "spibridge_failed", True):
        print(f"\ntest files kept in {folder}", file=sys.stderr)
    else:
        shutil.rmtree(folder, ignore_errors=True)


def pytest_sessionfinish(session, exitstatus):
    session.config.spibridge_failed = exitstatus != 0


def pytest_sessionstart(session):
    if sim_dir() is None:
        pytest.exit("the simulated bridge is not on LD_LIBRARY_PATH (e.g. build/sim)", 2)


def require_module(name, package):
    """The module `name`, imported. Missing, it skips the test, or fails it naming `package` under
    make test (SPIBRIDGE_TESTS_REQUIRE_TOOLS set), where scripts/setup has installed it."""
    try:
        return importlib.import_module(name)
    except ImportError:
        message = f"{name} is not installed (package {package})"
        if os.environ.get("SPIBRIDGE_TESTS_REQUIRE_TOOLS", "") not in ("", "0"):
            pytest.fail(message + ": scripts/setup installs it")
        pytest.skip(message)


def write_rig(folder, timing, devices=RIG_DEVICES, faults=()):
    path = pathlib.Path(folder) / f"rig-{timing}.json"
    path.write_text(json.dumps({"timing": timing, "devices": devices, "faults": list(faults)}))
    return path


@pytest.fixture(params=["real", "instant"])
def timing(request):
    return request.param


@pytest.fixture
def rig(tmp_path, timing, monkeypatch):
    """The rig above in the given timing, with a driver trace; the path of the trace."""
    monkeypatch.setenv("USBBRIDGE_SIM_CONFIG", str(write_rig(tmp_path, timing)))
    trace = tmp_path / "bridge.trace"
    monkeypatch.setenv("USBBRIDGE_SIM_TRACE", str(trace))
    return trace


@pytest.fixture
def bridge(rig):
    with spibridge.SpiBridge() as opened:
        yield opened


@pytest.fixture
def channel(bridge):
    with bridge.open(0, clock_hz=1_000_000, options=GYRO, pin_word=PIN_WORD) as opened:
        yield opened


def run_python(arguments, env_changes, path=PYTHON_DIR, cwd=None):
    """Runs a fresh interpreter with `arguments`, importing spibridge from `path`, the
    environment changed (None: removed): (status, out, err)."""
    env = dict(os.environ)
    env.update({"PYTHONPATH": str(path), "PYTHONDONTWRITEBYTECODE": "1"})
    for key, value in env_changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    result = subprocess.run(
        [sys.executable, *map(str, arguments)],
        env=env,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=60,
    )
    return result.returncode, result.stdout, result.stderr
