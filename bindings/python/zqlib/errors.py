# SPDX-License-Identifier: MIT
"""The exceptions of a failed call: :class:`ZQError` and one subclass for
each way a call fails (a timeout, a bad checksum, the device's error bits,
the port)."""

from __future__ import annotations

from typing import Any, List, Optional, Sequence, Type

from .constants import DEVICE_MASK, EXCHANGE_ERROR_MASK, Status, status_names


class ZQError(Exception):
    """A library call failed; the base of every zqlib exception.

    ``status`` is the call's status word as a :class:`Status` (high byte: why
    the call failed; low byte: the device's error byte), ``names`` its decoded
    names, ``id`` the device concerned (when there is one), ``results`` every
    device's entry of a group read. A failed open carries the system's reason
    in ``errno``.
    """

    def __init__(self, message: str, status: int = 0, id: Optional[int] = None,
                 results: Optional[List[Any]] = None) -> None:
        self.status = Status(status)
        self.names = status_names(status)
        self.id = id
        self.results = results  #: for sync_read: every device's entry
        self.errno = 0  #: for a failed open: errno (Linux) or GetLastError() (Windows)
        detail = f" (status 0x{status:04X}: {', '.join(self.names)})" if status else ""
        super().__init__(message + detail)


class ZQTimeout(ZQError, TimeoutError):
    """No complete reply came in time (``Status.TIMEOUT``)."""


class ZQChecksumError(ZQError):
    """A reply arrived with a checksum that does not match (``Status.CHECKSUM``)."""


class ZQPortError(ZQError):
    """The port cannot be used: it failed to open, is closed, was replaced by
    another open of its path, or the system refused a read or write."""


class ZQDeviceError(ZQError):
    """The device answered with error bits that fail the call.

    ``device_bits`` names them, bit 0 first, as the port's register map
    names the device's error bits (``["range"]``, ``["overheating"]``...).
    """

    def __init__(self, message: str, status: int = 0, id: Optional[int] = None,
                 results: Optional[List[Any]] = None,
                 bit_names: Optional[Sequence[str]] = None) -> None:
        byte = status & DEVICE_MASK
        names = list(bit_names or [f"bit {i}" for i in range(8)])
        self.device_bits = [names[i] for i in range(8) if byte >> i & 1]
        shown = f"{message}: the device reports {', '.join(self.device_bits)}"
        super().__init__(shown, status, id, results)


def error_class(status: int) -> Type[ZQError]:
    """The exception class for a failed call's status word."""
    if status & Status.TIMEOUT:
        return ZQTimeout
    if status & Status.CHECKSUM:
        return ZQChecksumError
    if status & (Status.PORT | Status.NOT_READY):
        return ZQPortError
    if status & EXCHANGE_ERROR_MASK:
        return ZQDeviceError
    return ZQError


def error_for(message: str, status: int, id: Optional[int] = None,
              results: Optional[List[Any]] = None,
              bit_names: Optional[Sequence[str]] = None) -> ZQError:
    """The exception of a failed call, of the class its status word says."""
    cls = error_class(status)
    if cls is ZQDeviceError:
        return ZQDeviceError(message, status, id, results, bit_names)
    return cls(message, status, id, results)
