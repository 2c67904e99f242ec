"""Finding libspibridge, loading the driver without ending the interpreter, the version."""
import fcntl
import os
import pathlib
import shutil
import subprocess
import sysconfig

import pytest

import spibridge
from conftest import PYTHON_DIR, TREE, library_dir, run_python, sim_dir, write_rig

# Prints where the library came from, or the error's class and text; the interpreter always
# goes on to print "alive" and end normally.
REPORT = """
import spibridge
try:
    with spibridge.SpiBridge({path}) as bridge:
        print("loaded", bridge.library_path)
except (spibridge.SpiBridgeError, spibridge.LibraryLoadError) as error:
    print(type(error).__name__, getattr(error, "status", "-"), getattr(error, "name", "-"))
    print(error)
print("alive")
"""


def fake_tree(root, with_build):
    """A source tree holding a copy of the package and, if asked, a build with the library."""
    include = root / "libspibridge" / "include"
    include.mkdir(parents=True)
    shutil.copy(TREE / "CMakeLists.txt", root)
    shutil.copy(TREE / "libspibridge" / "include" / "spibridge.h", include)
    shutil.copytree(PYTHON_DIR / "spibridge", root / "python" / "spibridge")
    if with_build:
        (root / "build" / "libspibridge").mkdir(parents=True)
        real = sorted(library_dir().glob("libspibridge.so.*"))[0]
        os.symlink(real, root / "build" / "libspibridge" / "libspibridge.so.0")
    return root / "python"


def test_library_search_order(tmp_path):
    lib = library_dir()
    tree_python = fake_tree(tmp_path / "tree", with_build=True)
    installed = tmp_path / "site"
    shutil.copytree(PYTHON_DIR / "spibridge", installed / "spibridge")
    # As setup.py builds it: the version fixed, since there is no tree to read it from.
    fixed = f'__version__ = "{spibridge.__version__}"\n'
    (installed / "spibridge" / "_version.py").write_text(fixed)
    bogus = tmp_path / "nowhere" / "libspibridge.so.0"
    sims = str(sim_dir())
    loaded = f"loaded {lib}/libspibridge.so.0"
    refused = "LibraryLoadError - -"
    in_tree = f"loaded {tmp_path}/tree/build/libspibridge/libspibridge.so.0"
    on_system_path = {"SPIBRIDGE_LIBRARY": None, "LD_LIBRARY_PATH": f"{sims}:{lib}"}
    cases = [
        # (what, where the package is, argument, environment, the first line it prints), run
        # in the library's folder
        ("a given path before the variable", PYTHON_DIR, repr(str(lib)),
         {"SPIBRIDGE_LIBRARY": bogus}, loaded),
        ("a file name in the working folder", PYTHON_DIR, repr("libspibridge.so.0"),
         {"SPIBRIDGE_LIBRARY": None}, loaded),
        ("the variable, naming a folder", tree_python, "", {"SPIBRIDGE_LIBRARY": lib}, loaded),
        ("the tree's build", tree_python, "", {"SPIBRIDGE_LIBRARY": None}, in_tree),
        ("installed: the system's search", installed, "", on_system_path,
         "loaded libspibridge.so.0"),
        ("a bad variable, no fallback", tree_python, "", {"SPIBRIDGE_LIBRARY": bogus}, refused),
        ("a bad path, no fallback", tree_python, repr(str(bogus)), {"SPIBRIDGE_LIBRARY": None},
         refused),
    ]
    for what, package, argument, env, expected in cases:
        env.setdefault("LD_LIBRARY_PATH", sims)
        code = REPORT.format(path=argument)
        status, out, err = run_python(["-c", code], env, path=package, cwd=lib)
        lines = out.splitlines()
        assert status == 0 and lines[0] == expected and lines[-1] == "alive", (what, out, err)
        if expected == refused:
            assert str(bogus) in lines[1], what


# Debian's pip installs with --prefix P under P/local (its posix_local scheme).
@pytest.mark.parametrize("scheme", ["posix_prefix", "posix_local"])
def test_installed_package_finds_the_library_of_its_prefix_or_says_where_it_looked(
    tmp_path, scheme
):
    if scheme not in sysconfig.get_scheme_names():
        pytest.skip(f"this Python has no {scheme} install scheme")
    # The package where pip --prefix puts it, the library where the build's install puts it.
    prefix = tmp_path / "prefix"
    base = {"base": str(prefix), "platbase": str(prefix)}
    site = sysconfig.get_path("purelib", scheme, vars=base)
    shutil.copytree(PYTHON_DIR / "spibridge", f"{site}/spibridge")
    fixed = f'__version__ = "{spibridge.__version__}"\n'
    (pathlib.Path(site) / "spibridge" / "_version.py").write_text(fixed)
    env = {"SPIBRIDGE_LIBRARY": None, "LD_LIBRARY_PATH": sim_dir()}
    code = REPORT.format(path="")

    status, out, err = run_python(["-c", code], env, path=site)
    lines = out.splitlines()
    assert status == 0 and lines[0] == "LibraryLoadError - -", out + err
    for place in (
        f"the install prefix ({prefix}/lib/libspibridge.so.0: no such file;",
        f"the install prefix ({prefix}/lib64/libspibridge.so.0: no such file;",
        "the system's library search (libspibridge.so.0: cannot open shared object file",
        "SPIBRIDGE_LIBRARY (not set)",
    ):
        assert place in lines[1], (place, lines[1])

    build = library_dir().parent
    # The other run of these tests installs from the same build at the same time.
    with open(build / "python-install-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        install = subprocess.run(
            ["cmake", "--install", str(build), "--prefix", str(prefix)],
            capture_output=True, text=True, timeout=120,
        )
    assert install.returncode == 0, install.stdout + install.stderr
    status, out, err = run_python(["-c", FLASH_REPORT], env, path=site)
    assert out.splitlines()[:2] == [
        f"loaded {prefix}/lib/libspibridge.so.0",
        f"flash {prefix}/lib/libspiflash.so.0",
    ], out + err


# The same for libspiflash, loaded beside the libspibridge loaded.
FLASH_REPORT = """
import spibridge
with spibridge.SpiBridge() as bridge:
    print("loaded", bridge.library_path)
    try:
        print("flash", bridge._flash_library()[1])
    except spibridge.LibraryLoadError as error:
        print(type(error).__name__)
        print(error)
"""


def test_flash_library_search_order(tmp_path):
    lib = library_dir()
    engine = lib.parent / "libspiflash" / "libspiflash.so.0"
    given = tmp_path / "given"
    given.mkdir()
    os.symlink(engine, given / "libspiflash.so.0")
    alone = tmp_path / "alone"  # a libspibridge with no libspiflash near it
    alone.mkdir()
    os.symlink(sorted(lib.glob("libspibridge.so.*"))[0], alone / "libspibridge.so.0")
    installed = tmp_path / "site"
    shutil.copytree(PYTHON_DIR / "spibridge", installed / "spibridge")
    (installed / "spibridge" / "_version.py").write_text(
        f'__version__ = "{spibridge.__version__}"\n'
    )
    bogus = tmp_path / "nowhere" / "libspiflash.so.0"
    cases = [
        # (what, where the package is, environment, what it prints after the load)
        ("installed, from a build: its sibling folder", installed, {"SPIBRIDGE_LIBRARY": lib},
         [f"flash {engine}"]),
        ("the variable, naming a folder", PYTHON_DIR,
         {"SPIBRIDGE_LIBRARY": lib, "SPIFLASH_LIBRARY": given},
         [f"flash {given}/libspiflash.so.0"]),
        ("a bad variable, no fallback", PYTHON_DIR,
         {"SPIBRIDGE_LIBRARY": lib, "SPIFLASH_LIBRARY": bogus},
         ["LibraryLoadError", f"libspiflash not found; tried SPIFLASH_LIBRARY ({bogus}: no such"]),
        ("none: every place named", installed, {"SPIBRIDGE_LIBRARY": alone},
         ["LibraryLoadError",
          f"libspiflash not found; tried beside libspibridge ({alone}/libspiflash.so.0: no such"]),
    ]
    for what, package, env, expected in cases:
        env = {"SPIFLASH_LIBRARY": None, "LD_LIBRARY_PATH": sim_dir(), **env}
        status, out, err = run_python(["-c", FLASH_REPORT], env, path=package, cwd=tmp_path)
        lines = out.splitlines()[1:]
        assert status == 0 and len(lines) == len(expected), (what, out, err)
        for line, start in zip(lines, expected):
            assert line.startswith(start), (what, line)
    assert "the system's library search" in lines[1] and "SPIFLASH_LIBRARY (not set)" in lines[1]


@pytest.mark.parametrize(
    "driver, status",
    [
        pytest.param(None, spibridge.LOAD_DRIVER_ABSENT, id="absent"),
        pytest.param(b"not a shared library", spibridge.LOAD_DRIVER_UNLOADABLE, id="unloadable"),
        pytest.param("libspibridge", spibridge.LOAD_ENTRY_POINT_MISSING, id="entry-points-missing"),
    ],
)
def test_driver_load_failure_raises_and_the_interpreter_goes_on(tmp_path, driver, status):
    # The driver is looked up by name on LD_LIBRARY_PATH: a folder with no driver, with a file
    # that is no library, or with a library that has none of the entry points.
    folder = tmp_path / "drivers"
    folder.mkdir()
    if isinstance(driver, bytes):
        (folder / "libusbbridge.so").write_bytes(driver)
    elif driver == "libspibridge":
        os.symlink(sorted(library_dir().glob("libspibridge.so.*"))[0], folder / "libusbbridge.so")
    code = REPORT.format(path=repr(str(library_dir())))
    exit_status, out, err = run_python(["-c", code], {"LD_LIBRARY_PATH": folder})
    lines = out.splitlines()
    assert exit_status == 0, err
    assert lines[-1] == "alive"
    kind, number, name = lines[0].split(" ", 2)
    assert (kind, int(number)) == ("DriverLoadError", status)
    # The exception's text carries the name and the loader's own message.
    assert name in lines[1] and name not in ("unknown status", "-")
    assert "NULL expression" not in out
    if driver is None:
        assert "libusbbridge.so" in lines[1]


def test_one_bridge_at_a_time(tmp_path, monkeypatch):
    monkeypatch.setenv("USBBRIDGE_SIM_CONFIG", str(write_rig(tmp_path, "instant")))
    with spibridge.SpiBridge() as first:
        with pytest.raises(RuntimeError):
            spibridge.SpiBridge()
        assert first.channel_count() == 2
    # Released: the next one loads the driver afresh.
    with spibridge.SpiBridge() as second:
        assert second.channel_count() == 2
    with pytest.raises(ValueError):
        second.channel_count()


def test_version_is_the_projects(tmp_path, monkeypatch):
    monkeypatch.setenv("USBBRIDGE_SIM_CONFIG", str(write_rig(tmp_path, "instant")))
    expected = os.environ.get("SPIBRIDGE_EXPECTED_VERSION")
    if expected is not None:  # set by ctest from the CMake project
        assert spibridge.__version__ == expected
    with spibridge.SpiBridge() as bridge:
        assert bridge.version == spibridge.__version__


def test_driver_log_reaches_the_callback_until_taken_away(tmp_path, monkeypatch):
    monkeypatch.setenv("USBBRIDGE_SIM_CONFIG", str(write_rig(tmp_path, "instant")))
    monkeypatch.delenv("SPIBRIDGE_LOG", raising=False)
    lines = []
    with spibridge.SpiBridge() as bridge:
        bridge.set_driver_log(lines.append)
        with bridge.open(0, clock_hz=1_000_000, pin_word=0x080B080B) as channel:
            channel.gpio_read()
        assert any(line.startswith("UB_Open(") for line in lines)
        assert "UB_Close(" in lines[-1]
        assert any(line.startswith("UB_Read(") and "in: " in line for line in lines)
        bridge.set_driver_log(None)
        count = len(lines)
        bridge.channel_count()
        assert len(lines) == count
        bridge.set_driver_log(lines.append)
    # Taken away with its bridge: the next one's calls reach nobody's list.
    count = len(lines)
    with spibridge.SpiBridge() as bridge:
        bridge.channel_count()
        with pytest.raises(ValueError):
            bridge.close()
            bridge.set_driver_log(lines.append)
    assert len(lines) == count
