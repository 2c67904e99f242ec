"""The exceptions of the binding: a failed library call raises one carrying its status."""
from typing import TYPE_CHECKING, List, Optional

if TYPE_CHECKING:
    from .flash import FlashWriteReport


class LibraryLoadError(OSError):
    """libspibridge (or libspiflash) could not be found or loaded, or lacks a function the
    binding needs."""


class SpiBridgeError(Exception):
    """A library call returned a status other than 0.

    status: the number (the driver's own, the library's, or a driver-load status);
    name: the library's text for it; operation: the C function that returned it.
    """

    def __init__(self, operation: str, status: int, name: str) -> None:
        self.operation = operation
        self.status = status
        self.name = name
        super().__init__(f"{operation}: status {status} ({name})")


class DriverLoadError(SpiBridgeError):
    """The bridge driver could not be loaded. message: the loader's own text about it."""

    def __init__(self, operation: str, status: int, name: str, message: str) -> None:
        super().__init__(operation, status, name)
        self.message = message
        if message:
            self.args = (f"{self.args[0]}: {message}",)


class TransferError(SpiBridgeError):
    """A transaction failed. segments_done: how many segments completed in full, in order;
    cs_asserted: whether chip select was left asserted; received: the receive data of the
    segments completed, as Channel.transfer would have returned them."""

    def __init__(
        self,
        operation: str,
        status: int,
        name: str,
        segments_done: int,
        cs_asserted: bool,
        received: List[Optional[bytes]],
    ) -> None:
        super().__init__(operation, status, name)
        self.segments_done = segments_done
        self.cs_asserted = cs_asserted
        self.received = received


class FlashError(SpiBridgeError):
    """A flash engine call (libspiflash) returned a status other than 0: one of the engine's
    (FLASH_STATUS_*, from 512) or the channel's, handed on.

    message: the engine's one line about it (Flash_LastError), which names the address;
    report: for SpiFlash.write, the FlashWriteReport of what was done before it failed;
    first_difference: for a verify that found one, the address of the first byte that differs.
    """

    def __init__(self, operation: str, status: int, name: str, message: str) -> None:
        super().__init__(operation, status, name)
        self.message = message
        self.report: Optional["FlashWriteReport"] = None
        self.first_difference: Optional[int] = None
        if message:
            self.args = (f"{self.args[0]}: {message}",)
