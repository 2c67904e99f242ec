"""Finds libspibridge and declares the C functions the binding calls, each with the check that
turns a failing status into SpiBridgeError.

Search order:
1. a path given to SpiBridge (the library file, or the folder holding it);
2. the SPIBRIDGE_LIBRARY environment variable (the same);
3. run from the source tree: the tree's plain build, build/libspibridge/;
4. installed: the library directory of the prefix the package is installed under (pip's
   --prefix P, or a virtual environment P: P/lib/pythonX.Y/site-packages/spibridge), where
   the library's own install to the same prefix puts it (P/lib, or P/lib64; P/bin on Windows;
   for Debian's P/local/lib/python3/dist-packages, P/local/lib then P/lib);
5. the system's library search, by name.
A given path or variable is the only place tried, never falling back to another library: a
typo should fail, not load whatever else is found. Otherwise 3 to 5 are tried in turn, and
when none holds the library the error names each place tried and why it failed there.

libspiflash, the flash engine, links to libspibridge and is loaded after it, at the first
SpiFlash: from the SPIFLASH_LIBRARY variable alone when set; else beside the libspibridge
loaded (its folder, and in a build its sibling libspiflash/), then 3 to 5 as above.
"""
import ctypes
import os
import pathlib
import re
import sys
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from .errors import FlashError, LibraryLoadError, SpiBridgeError
from .records import FlashInfoRecord, FlashProgressRecord, FlashWriteReportRecord

ENVIRONMENT_VARIABLE = "SPIBRIDGE_LIBRARY"
FLASH_ENVIRONMENT_VARIABLE = "SPIFLASH_LIBRARY"

_u8 = ctypes.c_uint8
_u32 = ctypes.c_uint32
_u64 = ctypes.c_uint64
_p_u8 = ctypes.POINTER(ctypes.c_uint8)
_p_u32 = ctypes.POINTER(ctypes.c_uint32)
_p_u64 = ctypes.POINTER(ctypes.c_uint64)


def major(version: str) -> int:
    """The major number of a version text: the library's file name carries it."""
    match = re.match(r"[0-9]+", version)
    return int(match.group(0)) if match else 0


def _file_names(major: int, library: str = "spibridge") -> List[str]:
    if sys.platform == "win32":
        return [f"{library}.dll"]
    # The run-time name first: a system without the development files has only that one.
    return [f"lib{library}.so.{major}", f"lib{library}.so"]


def _source_tree_build(library: str = "spibridge") -> Optional[pathlib.Path]:
    """build/lib<library> of the tree the package is run from, or None when it is installed."""
    root = pathlib.Path(__file__).resolve().parents[2]
    header = root / "libspibridge" / "include" / "spibridge.h"
    if (root / "CMakeLists.txt").is_file() and header.is_file():
        return root / "build" / f"lib{library}"
    return None


def _install_prefix_libraries() -> List[pathlib.Path]:
    """The library folders of the prefix the package is installed under, or [] when it is not
    in a site-packages (or Debian's dist-packages) folder under one."""
    package = pathlib.Path(__file__).resolve().parent
    if package.parent.name not in ("site-packages", "dist-packages"):
        return []
    # P/lib/pythonX.Y/site-packages (P/lib/python3/dist-packages), or on Windows
    # P/Lib/site-packages. Debian's pip puts a package installed with --prefix P under
    # P/local/lib/python3.Y/dist-packages, while the library's install to P puts it in P/lib:
    # under a folder named local, the prefix above it is tried too.
    for folder in package.parents:
        if folder.name.lower() in ("lib", "lib64"):
            prefix = folder.parent
            if sys.platform == "win32":
                return [prefix / "bin"]
            prefixes = [prefix, prefix.parent] if prefix.name == "local" else [prefix]
            return [where / name for where in prefixes for name in ("lib", "lib64")]
    return []


def candidates(
    path: Optional[Union[str, "os.PathLike[str]"]], major: int
) -> List[Tuple[str, List[str]]]:
    """The places to try in turn: (where, what to hand to the loader there)."""
    names = _file_names(major)
    given = ("the given path", path) if path is not None else None
    if given is None and os.environ.get(ENVIRONMENT_VARIABLE):
        given = (ENVIRONMENT_VARIABLE, os.environ[ENVIRONMENT_VARIABLE])
    if given is not None:
        origin, where = given
        # Absolute: the loader takes a bare file name for a name to search for, not a file here.
        where = pathlib.Path(os.fspath(where)).absolute()
        if where.is_dir():
            return [(origin, [str(where / name) for name in names])]
        return [(origin, [str(where)])]
    folders = []
    tree = _source_tree_build()
    if tree is not None:
        folders.append(("the source tree's build", tree))
    folders += [("the install prefix", folder) for folder in _install_prefix_libraries()]
    places = [(origin, [str(folder / name) for name in names]) for origin, folder in folders]
    return places + [("the system's library search", names)]


def _first_loadable(
    places: List[Tuple[str, List[str]]]
) -> Tuple[Optional[Tuple[ctypes.CDLL, str]], List[str]]:
    """The first library that loads from `places` with the file or name it was loaded as, or
    None with what each place said."""
    tried: List[str] = []
    for origin, tries in places:
        reasons = []
        for name in tries:
            # A path that does not exist is reported as such, with no need to ask the loader.
            if os.path.dirname(name) and not os.path.exists(name):
                reasons.append(f"{name}: no such file")
                continue
            try:
                return (ctypes.CDLL(name), name), tried
            except OSError as error:
                reasons.append(str(error))
        tried.append(f"{origin} ({'; '.join(reasons)})")
    return None, tried


def load(
    path: Optional[Union[str, "os.PathLike[str]"]], major: int
) -> Tuple[ctypes.CDLL, str]:
    """The loaded library (ctypes.CDLL) and the file or name it was loaded as."""
    places = candidates(path, major)
    found, tried = _first_loadable(places)
    if found is not None:
        library, name = found
        _declare(library, name)
        return library, name
    advice = ""
    if path is None and len(places) > 1:
        advice = f"; {ENVIRONMENT_VARIABLE} (not set) names the library file or its folder"
    raise LibraryLoadError("libspibridge not found; tried " + ", ".join(tried) + advice)


def flash_candidates(bridge_path: str, major: int) -> List[Tuple[str, List[str]]]:
    """The places to look for libspiflash, given the file or name libspibridge was loaded as."""
    names = _file_names(major, "spiflash")
    given = os.environ.get(FLASH_ENVIRONMENT_VARIABLE)
    if given:
        where = pathlib.Path(given).absolute()
        if where.is_dir():
            return [(FLASH_ENVIRONMENT_VARIABLE, [str(where / name) for name in names])]
        return [(FLASH_ENVIRONMENT_VARIABLE, [str(where)])]
    folders = []
    if os.path.dirname(bridge_path):
        # An install puts both in one folder; a build, each in its own beside the other.
        beside = pathlib.Path(bridge_path).absolute().parent
        folders.append(("beside libspibridge", beside))
        if beside.name == "libspibridge":
            folders.append(("the build of libspibridge", beside.parent / "libspiflash"))
    tree = _source_tree_build("spiflash")
    if tree is not None:
        folders.append(("the source tree's build", tree))
    folders += [("the install prefix", folder) for folder in _install_prefix_libraries()]
    places: List[Tuple[str, List[str]]] = []
    for origin, folder in folders:
        tries = [str(folder / name) for name in names]
        if all(tries != other for _, other in places):
            places.append((origin, tries))
    return places + [("the system's library search", names)]


def load_flash(bridge_path: str, major: int) -> Tuple[ctypes.CDLL, str]:
    """libspiflash (loaded after libspibridge, which it links to) and the file or name it was
    loaded as, its functions declared."""
    places = flash_candidates(bridge_path, major)
    found, tried = _first_loadable(places)
    if found is None:
        advice = ""
        if len(places) > 1:
            variable = FLASH_ENVIRONMENT_VARIABLE
            advice = f"; {variable} (not set) names the library file or its folder"
        raise LibraryLoadError("libspiflash not found; tried " + ", ".join(tried) + advice)
    library, name = found
    missing = [function for function in _FLASH if not hasattr(library, function)]
    if missing:
        raise LibraryLoadError(f"{name} lacks {', '.join(missing)}")
    check = _raises_flash_error(library)
    for function, (result, arguments) in _FLASH.items():
        entry = getattr(library, function)
        entry.restype = _u32 if result is _STATUS else result
        entry.argtypes = arguments
        if result is _STATUS:
            entry.errcheck = check
    return library, name


def status_name(library: ctypes.CDLL, status: int) -> str:
    """The library's text for a status, or "status <n>" from a library too old to have one."""
    entry = getattr(library, "Infra_StatusName", None)
    if entry is None:
        return f"status {status}"
    text: bytes = entry(status)
    return text.decode("ascii", errors="replace")


def _raises_on_failure(library: ctypes.CDLL) -> Callable[[int, Any, Tuple[Any, ...]], int]:
    """The errcheck of a function that returns a status: anything but 0 raises SpiBridgeError
    naming the function, the status and the library's text for it."""

    def check(status: int, function: Any, arguments: Tuple[Any, ...]) -> int:
        if status != 0:
            raise SpiBridgeError(function.__name__, status, status_name(library, status))
        return status

    return check


def flash_status_name(library: ctypes.CDLL, status: int) -> str:
    """The engine's text for a status: its own from 512, libspibridge's below."""
    text: bytes = library.Flash_StatusName(status)
    return text.decode("ascii", errors="replace")


def flash_last_error(library: ctypes.CDLL, flash: Any) -> str:
    text: bytes = library.Flash_LastError(flash)
    return text.decode("ascii", errors="replace")


def _raises_flash_error(library: ctypes.CDLL) -> Callable[[int, Any, Tuple[Any, ...]], int]:
    """The errcheck of an engine function on a SpiFlash (its first argument): anything but 0
    raises FlashError with the status, its name and the engine's line about it."""

    def check(status: int, function: Any, arguments: Tuple[Any, ...]) -> int:
        if status != 0:
            raise FlashError(
                function.__name__,
                status,
                flash_status_name(library, status),
                flash_last_error(library, arguments[0]),
            )
        return status

    return check


# A status: the result of every call below that reports success as 0. The check raises on
# anything else.
_STATUS = object()

# name: (result type, argument types). Init_libSpiBridge is left out on purpose: it ends the
# process when the driver is missing, and the binding loads the driver with Infra_LoadDriver,
# whose failure (a DriverLoadError with the loader's message) SpiBridge raises itself.
_REQUIRED: Dict[str, Tuple[Any, List[Any]]] = {
    "Infra_LoadDriver": (_u32, [ctypes.c_char_p, _u32]),
    "Cleanup_libSpiBridge": (None, []),
    "SPI_GetNumChannels": (_STATUS, [_p_u32]),
    "SPI_GetChannelInfo": (_STATUS, [_u32, ctypes.c_void_p]),
    "SPI_OpenChannel": (_STATUS, [_u32, ctypes.POINTER(ctypes.c_void_p)]),
    "SPI_InitChannel": (_STATUS, [ctypes.c_void_p, ctypes.c_void_p]),
    "SPI_CloseChannel": (_STATUS, [ctypes.c_void_p]),
    "SPI_ChangeCS": (_STATUS, [ctypes.c_void_p, _u32]),
    "SPI_ToggleCS": (_STATUS, [ctypes.c_void_p, _u8]),
    "SPI_IsBusy": (_STATUS, [ctypes.c_void_p, _p_u8]),
    "SPI_Read": (_STATUS, [ctypes.c_void_p, _p_u8, _u32, _p_u32, _u32]),
    "SPI_Write": (_STATUS, [ctypes.c_void_p, _p_u8, _u32, _p_u32, _u32]),
    "SPI_ReadWrite": (_STATUS, [ctypes.c_void_p, _p_u8, _p_u8, _u32, _p_u32, _u32]),
    "GPIO_Write": (_STATUS, [ctypes.c_void_p, _u8, _u8]),
    "GPIO_Read": (_STATUS, [ctypes.c_void_p, _p_u8]),
}

# The driver-call log's callback: one line, and the context given with it.
DriverLogFn: Any = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)

# Calls a library of another release may lack; the binding raises LibraryLoadError when one is
# used there.
_OPTIONAL: Dict[str, Tuple[Any, List[Any]]] = {
    "Infra_StatusName": (ctypes.c_char_p, [_u32]),
    "Infra_GetVersion": (_u32, [ctypes.POINTER(ctypes.c_char_p)]),
    "SPI_Transfer": (_STATUS, [ctypes.c_void_p, ctypes.c_void_p, _u32, _p_u32, _p_u8]),
    "SPI_TransferPorts": (
        _STATUS,
        [ctypes.c_void_p, ctypes.c_void_p, _u32, ctypes.c_void_p, _u32, _p_u32, _p_u8],
    ),
    "SPI_GetClock": (_STATUS, [ctypes.c_void_p, _p_u32, _p_u32]),
    "SPI_FindChannel": (_STATUS, [ctypes.c_char_p, ctypes.c_char_p, _p_u32]),
    "SPI_GetChannelTraits": (_STATUS, [_u32, ctypes.c_void_p]),
    "Infra_SetDriverLog": (None, [DriverLogFn, ctypes.c_void_p]),
}


def _declare(library: ctypes.CDLL, name: str) -> None:
    missing = [function for function in _REQUIRED if not hasattr(library, function)]
    if missing:
        detail = ""
        if "Infra_LoadDriver" in missing:
            detail = " (without it the driver loads only through Init_libSpiBridge, which ends"
            detail += " the program when it fails)"
        raise LibraryLoadError(f"{name} lacks {', '.join(missing)}{detail}")
    check = _raises_on_failure(library)
    for table in (_REQUIRED, _OPTIONAL):
        for function, (result, arguments) in table.items():
            if hasattr(library, function):
                entry = getattr(library, function)
                entry.restype = _u32 if result is _STATUS else result
                entry.argtypes = arguments
                if result is _STATUS:
                    entry.errcheck = check


# libspiflash, every function required. Flash_Open is checked by the binding: it hands out a
# SpiFlash even when it fails, whose line tells why and which must be closed.
_p_progress = ctypes.POINTER(FlashProgressRecord)
_FLASH: Dict[str, Tuple[Any, List[Any]]] = {
    "Flash_Open": (_u32, [ctypes.c_void_p, _u32, ctypes.POINTER(ctypes.c_void_p)]),
    "Flash_Close": (None, [ctypes.c_void_p]),
    "Flash_GetInfo": (_STATUS, [ctypes.c_void_p, ctypes.POINTER(FlashInfoRecord)]),
    "Flash_LastError": (ctypes.c_char_p, [ctypes.c_void_p]),
    "Flash_StatusName": (ctypes.c_char_p, [_u32]),
    "Flash_Read": (_STATUS, [ctypes.c_void_p, _u64, _p_u8, _u64, _p_progress]),
    "Flash_Write": (
        _STATUS,
        [
            ctypes.c_void_p,
            _u64,
            _p_u8,
            _u64,
            ctypes.c_char_p,
            _u32,
            _p_progress,
            ctypes.POINTER(FlashWriteReportRecord),
        ],
    ),
    "Flash_Erase": (_STATUS, [ctypes.c_void_p, _u64, _u64, _p_progress, _p_u32]),
    "Flash_EraseChip": (_STATUS, [ctypes.c_void_p, _p_progress]),
    "Flash_Verify": (_STATUS, [ctypes.c_void_p, _u64, _p_u8, _u64, _p_progress, _p_u64]),
    "Flash_Unprotect": (_STATUS, [ctypes.c_void_p]),
    "Flash_ReadStatus": (_STATUS, [ctypes.c_void_p, _p_u8, ctypes.POINTER(ctypes.c_int32)]),
}
