"""Build hooks for pip: the version comes from the project() call of the top-level
CMakeLists.txt (or, in an unpacked source archive, from its PKG-INFO), and the built package
gets a _version.py holding that version, since an installed package has no tree to read."""
import importlib.util
import pathlib

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = pathlib.Path(__file__).resolve().parent


def _load_version_module():
    path = HERE / "spibridge" / "_version.py"
    spec = importlib.util.spec_from_file_location("_spibridge_version", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def project_version():
    version = _load_version_module().source_tree_version(HERE.parent)
    if version:
        return version
    pkg_info = HERE / "PKG-INFO"
    if pkg_info.is_file():
        for line in pkg_info.read_text(encoding="utf-8").splitlines():
            if line.startswith("Version:"):
                return line.split(":", 1)[1].strip()
    raise SystemExit("spibridge: no version: build it from the source tree (python/ of it)")


VERSION = project_version()


class BuildPyWithVersion(build_py):
    """Writes the version into the built package in place of the tree-reading module."""

    def run(self):
        super().run()
        target = pathlib.Path(self.build_lib) / "spibridge" / "_version.py"
        target.write_text(
            '"""The package\'s version, fixed when it was built."""\n'
            f'__version__ = "{VERSION}"\n',
            encoding="utf-8",
        )


setup(version=VERSION, cmdclass={"build_py": BuildPyWithVersion})
