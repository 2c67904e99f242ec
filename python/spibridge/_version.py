"""The package's version, which is the project's: the version of the top-level CMakeLists.txt
project() call. Run from the source tree, the package reads it from there; an installed package
carries this file rewritten with the version fixed at build time (see setup.py)."""
import os
import pathlib
import re
from typing import Optional, Union

_PROJECT_CALL = re.compile(r"\bproject\s*\(\s*spibridge\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)", re.I)


def source_tree_version(root: Union[str, "os.PathLike[str]"]) -> Optional[str]:
    """The version of the project() call in root/CMakeLists.txt, or None where there is none."""
    try:
        text = (pathlib.Path(root) / "CMakeLists.txt").read_text(encoding="utf-8")
    except OSError:
        return None
    match = _PROJECT_CALL.search(text)
    return match.group(1) if match else None


# python/spibridge/_version.py: the tree's root is two folders up.
__version__ = source_tree_version(pathlib.Path(__file__).resolve().parents[2]) or "0+unknown"
