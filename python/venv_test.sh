#!/bin/sh
# The package as a user installs it without network access, the README's recipe: a virtual
# environment that sees the system's packages (setuptools, wheel, pytest come from them), the
# package installed into it without build isolation and without an index, and its tests run
# against that installed copy, never the tree's.
#   venv_test.sh VENV SOURCE_DIR
set -eu
venv=$1
source=$2
rm -rf "$venv" "$venv-source"
/usr/bin/python3 -m venv --system-site-packages "$venv"
# Built from a copy of what the build reads (the package, its build files, the top-level
# CMakeLists.txt for the version): without build isolation setuptools builds in the folder it is
# given, and its build/ and *.egg-info must not land in the source tree.
mkdir -p "$venv-source/python"
cp "$source/../CMakeLists.txt" "$venv-source/"
cp -R "$source/spibridge" "$source/setup.py" "$source/pyproject.toml" "$source/README.md" \
    "$venv-source/python/"
"$venv/bin/pip" install --quiet --no-build-isolation --no-index "$venv-source/python"
cd "$(dirname "$venv")"
"$venv/bin/python" -c 'import spibridge, sys; sys.exit(0 if "site-packages" in spibridge.__file__ else "not the installed copy: " + spibridge.__file__)'
# No configuration file: its pythonpath would put the tree's package first.
exec "$venv/bin/python" -m pytest -c /dev/null -q -p no:cacheprovider "$source/tests"
