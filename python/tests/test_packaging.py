"""The example program, and the package as pip builds it."""
import shutil
import subprocess
import sys
import zipfile

import spibridge
from conftest import PYTHON_DIR, TREE, run_python, write_rig


def test_gyro_example_prints_the_consoles_lines(tmp_path, timing):
    # The rig's constant rates, 100, -50 and 0 degrees per second, at 8.75 millidegrees per
    # second a digit: signed, low byte first.
    rig = write_rig(tmp_path, timing)
    example = TREE / "examples" / "gyro.py"
    status, out, err = run_python([example, "--samples", "3"], {"USBBRIDGE_SIM_CONFIG": rig})
    assert status == 0, err
    assert out.splitlines() == ["x = +11429,  y =  -5714,  z =     +0"] * 3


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
