# SPDX-License-Identifier: MIT
"""The :class:`Port` class and the :class:`ZQError` exception."""

from __future__ import annotations

import ctypes
import os
import sys
from typing import Any, Iterable, List, Mapping, NamedTuple, Optional, Union

from ._library import load_library
from .constants import Status, status_names

PathLike = Union[str, bytes, "os.PathLike[str]"]
Bytes = Union[bytes, bytearray, memoryview, Iterable[int]]


class ZQError(Exception):
    """A library call failed.

    ``status`` is the call's status word as a :class:`Status` (high byte: why
    the call failed; low byte: the device's error byte), ``names`` its decoded
    names, ``id`` the device concerned (when there is one). A failed open
    carries the system's reason in ``errno`` instead.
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


class ScanEntry(NamedTuple):
    """One device that answered a scan."""

    id: int
    status: Status


class SyncReadEntry(NamedTuple):
    """One device's part of a sync read: ``data`` is None when its read failed."""

    id: int
    status: Status
    data: Optional[bytes]

    @property
    def ok(self) -> bool:
        return self.data is not None


def _check(name: str, value: int, low: int, high: int) -> int:
    value = int(value)
    if not low <= value <= high:
        raise ValueError(f"{name} {value} is outside {low}..{high}")
    return value


def _u8(name: str, value: int) -> int:
    return _check(name, value, 0, 0xFF)


def _u16(name: str, value: int) -> int:
    return _check(name, value, 0, 0xFFFF)


def _i32(name: str, value: int) -> int:
    return _check(name, value, -(2**31), 2**31 - 1)


def _bytes_in(data: Bytes) -> "ctypes.Array[ctypes.c_uint8]":
    raw = bytes(data)
    return (ctypes.c_uint8 * max(len(raw), 1)).from_buffer_copy(raw.ljust(1, b"\0"))


class Port:
    """One open serial port.

    Opens ``path`` at ``baudrate`` bit/s; raises :class:`ZQError` when the
    port cannot be opened. Every exchange raises :class:`ZQError` on failure;
    ``last_status`` holds the status word of the last call, also on success
    (a device may report error bits that do not fail the call).

    Calls may come from several threads; close the port only when no other
    thread uses it. Use it as a context manager, or call :meth:`close`.
    """

    def __init__(self, path: PathLike, baudrate: int = 1_000_000) -> None:
        self._lib = load_library()
        self.path = os.fsdecode(path)
        self._baudrate = _i32("baudrate", baudrate)
        self._offset = 20
        self.last_status = Status(0)
        self._handle: Optional[int] = None
        if sys.platform == "win32":
            ctypes.set_last_error(0)
        else:
            ctypes.set_errno(0)
        handle = self._lib.ZQ_OpenPort(os.fsencode(path), self._baudrate)
        if not handle:
            code = ctypes.get_last_error() if sys.platform == "win32" else ctypes.get_errno()
            reason = f": {os.strerror(code) if sys.platform != 'win32' else ctypes.FormatError(code)}" if code else ""
            error = ZQError(f"cannot open {self.path} at {baudrate} bit/s{reason}")
            error.errno = code
            raise error
        self._handle = handle

    # ---- lifetime ----------------------------------------------------------
    def close(self) -> None:
        """Closes the port (a second close does nothing)."""
        handle, self._handle = self._handle, None
        if handle:
            self._lib.ZQ_ClosePort(handle)

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __enter__(self) -> "Port":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # interpreter shutdown: the library may be gone
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self._baudrate} bit/s"
        return f"<zqlib.Port {self.path!r} {state}>"

    # ---- plumbing ----------------------------------------------------------
    def _h(self) -> int:
        if self._handle is None:
            # The library must never see a pointer it has freed.
            self.last_status = Status.NOT_READY
            raise ZQError(f"port {self.path} is closed", Status.NOT_READY)
        return self._handle

    def _result(self, ok: int, status: ctypes.c_uint16, what: str, id: Optional[int] = None) -> Status:
        self.last_status = Status(status.value)
        if not ok:
            raise ZQError(f"{what} failed", status.value, id)
        return self.last_status

    # ---- port settings -----------------------------------------------------
    def active(self) -> bool:
        """True while the port's device still answers."""
        return bool(self._lib.ZQ_Active(self._h()))

    @property
    def baudrate(self) -> int:
        return self._baudrate

    def set_baudrate(self, baudrate: int) -> None:
        """Changes the line speed; on failure the port keeps its old speed."""
        if not self._lib.ZQ_SetBaudrate(self._h(), _i32("baudrate", baudrate)):
            raise ZQError(f"cannot set {self.path} to {baudrate} bit/s")
        self._baudrate = baudrate

    @property
    def timeout_offset(self) -> int:
        """Milliseconds added to every reply timeout (20 after open)."""
        return self._offset

    @timeout_offset.setter
    def timeout_offset(self, milliseconds: int) -> None:
        self._lib.ZQ_SetTimeOutOffset(self._h(), _i32("timeout offset", milliseconds))
        self._offset = milliseconds

    # ---- ping and reset ----------------------------------------------------
    def ping(self, id: int) -> Status:
        """Pings device ``id``; returns the status word (its error byte)."""
        status = ctypes.c_uint16()
        ok = self._lib.ZQ_Ping(self._h(), _u8("id", id), ctypes.byref(status))
        return self._result(ok, status, f"ping of {id}", id)

    def reset(self, id: int) -> Status:
        """Resets device ``id``; the port's exchanges then pause for 1000 ms."""
        status = ctypes.c_uint16()
        ok = self._lib.ZQ_Reset(self._h(), _u8("id", id), ctypes.byref(status))
        return self._result(ok, status, f"reset of {id}", id)

    # ---- registers ---------------------------------------------------------
    def read_byte(self, id: int, address: int) -> int:
        value, status = ctypes.c_uint8(), ctypes.c_uint16()
        ok = self._lib.ZQ_ReadByteData(self._h(), _u8("id", id), _u16("address", address),
                                       ctypes.byref(value), ctypes.byref(status))
        self._result(ok, status, f"byte read at 0x{address:02X} of {id}", id)
        return value.value

    def read_word(self, id: int, address: int) -> int:
        """Reads the 16-bit register at ``address`` (low byte first on the wire)."""
        value, status = ctypes.c_uint16(), ctypes.c_uint16()
        ok = self._lib.ZQ_ReadWordData(self._h(), _u8("id", id), _u16("address", address),
                                       ctypes.byref(value), ctypes.byref(status))
        self._result(ok, status, f"word read at 0x{address:02X} of {id}", id)
        return value.value

    def read_block(self, id: int, address: int, count: int) -> bytes:
        """Reads ``count`` (1..143) bytes from ``address`` of device ``id``."""
        count = _check("count", count, 0, 2**32 - 1)
        buffer, status = (ctypes.c_uint8 * max(count, 1))(), ctypes.c_uint16()
        ok = self._lib.ZQ_ReadBlockData(self._h(), _u8("id", id), _u16("address", address),
                                        buffer, count, ctypes.byref(status))
        self._result(ok, status, f"read of {count} bytes at 0x{address:02X} of {id}", id)
        return bytes(buffer[:count])

    def write_byte(self, id: int, address: int, value: int) -> Status:
        status = ctypes.c_uint16()
        ok = self._lib.ZQ_WriteByteData(self._h(), _u8("id", id), _u16("address", address),
                                        _u8("value", value), ctypes.byref(status))
        return self._result(ok, status, f"byte write at 0x{address:02X} of {id}", id)

    def write_word(self, id: int, address: int, value: int) -> Status:
        status = ctypes.c_uint16()
        ok = self._lib.ZQ_WriteWordData(self._h(), _u8("id", id), _u16("address", address),
                                        _u16("value", value), ctypes.byref(status))
        return self._result(ok, status, f"word write at 0x{address:02X} of {id}", id)

    def write_block(self, id: int, address: int, data: Bytes) -> Status:
        """Writes ``data`` (1..142 bytes) at ``address``; to ``BROADCAST_ID``
        it returns once sent."""
        raw = bytes(data)
        status = ctypes.c_uint16()
        ok = self._lib.ZQ_WriteBlockData(self._h(), _u8("id", id), _u16("address", address),
                                         _bytes_in(raw), len(raw), ctypes.byref(status))
        return self._result(ok, status, f"write of {len(raw)} bytes at 0x{address:02X} of {id}", id)

    # ---- group access ------------------------------------------------------
    def sync_write(self, address: int, data: Mapping[int, Bytes]) -> Status:
        """Writes each device's bytes at ``address`` with one broadcast packet.

        ``data`` maps IDs to byte strings of one common length L; the block
        sent is ``address, L, id1, L bytes, id2, L bytes, ...`` (143 bytes at
        most). No device answers.
        """
        items = [(_u8("id", id), bytes(values)) for id, values in data.items()]
        lengths = {len(values) for _, values in items}
        if len(lengths) > 1:
            raise ValueError("sync_write: every device needs the same number of bytes")
        length = lengths.pop() if lengths else 0
        block = bytes([_u8("address", address), _u8("length", length)])
        block += b"".join(bytes([id]) + values for id, values in items)
        return self.sync_write_block(block)

    def sync_write_block(self, block: Bytes) -> Status:
        """Sends ``block`` (1..143 bytes, laid out by the caller) as one
        broadcast SYNC_WRITE packet."""
        raw = bytes(block)
        status = ctypes.c_uint16()
        ok = self._lib.ZQ_WriteSyncData(self._h(), _bytes_in(raw), len(raw), ctypes.byref(status))
        return self._result(ok, status, f"sync write of {len(raw)} bytes")

    def sync_read(self, address: int, count: int, ids: Iterable[int], *,
                  check: bool = True) -> List[SyncReadEntry]:
        """Reads ``count`` bytes at ``address`` from each device in ``ids``,
        one read after another, and returns one entry per device in order.

        With ``check`` (the default) a device whose read failed raises
        :class:`ZQError` with that device's status and ID, and every entry
        in ``results``; without it the failed entries have ``data`` None.
        """
        id_list = [_u8("id", id) for id in ids]
        count = _u8("count", count)
        request = bytes([_u8("address", address), count]) + bytes(id_list)
        entry_size = count + 3
        result = (ctypes.c_uint8 * max(len(id_list) * entry_size, 1))()
        status = ctypes.c_uint16()
        ok = self._lib.ZQ_ReadSyncData(self._h(), _bytes_in(request), len(request), result,
                                       ctypes.byref(status))
        self.last_status = Status(status.value)
        if not ok and status.value:
            raise ZQError("sync read failed", status.value)
        raw = bytes(result)
        entries = []
        for i in range(len(id_list)):
            entry = raw[i * entry_size:(i + 1) * entry_size]
            device_status = entry[1] | entry[2] << 8
            failed = device_status & 0xFF00 or device_status & 0x58
            entries.append(SyncReadEntry(entry[0], Status(device_status), None if failed else entry[3:]))
        if check:
            for entry in entries:
                if not entry.ok:
                    raise ZQError(f"sync read of {entry.id} failed", entry.status, entry.id, entries)
        return entries

    # ---- bus scan ----------------------------------------------------------
    def scan(self, capacity: int = 254) -> List[ScanEntry]:
        """Broadcast ping: every device that answers within the scan window
        (timeout offset + 320 ms), in order of arrival; at most ``capacity``
        (1..254) entries, and the scan ends as soon as that many answered.
        An empty list when none answers."""
        capacity = _check("capacity", capacity, 0, 2**32 - 1)
        count = ctypes.c_uint32(capacity)
        results = (ctypes.c_uint8 * (3 * max(min(capacity, 254), 1)))()
        status = ctypes.c_uint16()
        ok = self._lib.ZQ_Ping2(self._h(), ctypes.byref(count), results, ctypes.byref(status))
        self.last_status = Status(status.value)
        if not ok and status.value:
            raise ZQError("scan failed", status.value)
        raw = bytes(results)
        return [ScanEntry(raw[3 * i], Status(raw[3 * i + 1] | raw[3 * i + 2] << 8))
                for i in range(count.value)]

    # ---- raw packets -------------------------------------------------------
    def tx_packet(self, id: int, instruction: int, parameters: Bytes = b"") -> Status:
        """Builds and sends one instruction packet (0..143 parameter bytes)."""
        raw = bytes(parameters)
        status = ctypes.c_uint16()
        ok = self._lib.ZQ_TxPacket(self._h(), _u8("id", id), _u8("instruction", instruction),
                                   _bytes_in(raw), len(raw), ctypes.byref(status))
        return self._result(ok, status, f"send to {id}", id)

    def rx_packet(self, timeout: int, size: int = 250) -> bytes:
        """Receives one status packet within ``timeout`` ms; returns its bytes.
        On failure the :class:`ZQError` says why (the bytes are lost)."""
        size = _check("size", size, 1, 2**32 - 1)
        buffer, received, status = (ctypes.c_uint8 * size)(), ctypes.c_uint32(), ctypes.c_uint16()
        ok = self._lib.ZQ_RxPacket(self._h(), buffer, size, ctypes.byref(received),
                                   _check("timeout", timeout, 0, 2**32 - 1), ctypes.byref(status))
        self._result(ok, status, "receive")
        return bytes(buffer[:received.value])


def clock_ms() -> float:
    """The library's monotonic clock in milliseconds (arbitrary origin)."""
    return float(load_library().GetQueryPerformanceCounter())
