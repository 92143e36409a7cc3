# SPDX-License-Identifier: MIT
"""The :class:`Port` class."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
import time
import weakref
from typing import Callable, Dict, Iterable, List, Mapping, NamedTuple, Optional, Tuple, Union

from . import _check
from ._check import Bytes, PathLike
from ._library import load_library
from .constants import BROADCAST_ID, MAX_PARAMS, Status
from .errors import ZQError, ZQPortError, error_for
from .registers import Register, RegisterMap, builtin_map, model_maps
from .retry import Retry, RetryCounters, retryable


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
        """True when this device's read succeeded."""
        return self.data is not None

    @property
    def value(self) -> Optional[int]:
        """The bytes read as one number, low byte first (a byte or a word
        register's value); None when the read failed."""
        return None if self.data is None else int.from_bytes(self.data, "little")


_u8, _u16, _i32 = _check.u8, _check.u16, _check.i32


def _bytes_in(raw: bytes) -> "ctypes.Array[ctypes.c_uint8]":
    return (ctypes.c_uint8 * max(len(raw), 1)).from_buffer_copy(raw.ljust(1, b"\0"))


def _address(address: object) -> int:
    return _u8("address", address)


#: The library keeps one record per path: opening a path again closes the
#: record an earlier open of the same path left. The open Port objects by
#: path, so that the earlier one learns it was replaced.
_open_ports: "Dict[bytes, weakref.ReferenceType[Port]]" = {}
_open_lock = threading.Lock()


#: The stable names of USB serial adapters' ports (Linux).
SERIAL_BY_ID_DIR = "/dev/serial/by-id"


def resolve_port_name(name: str, by_id_dir: str = SERIAL_BY_ID_DIR) -> Optional[str]:
    """The path of the port named ``name``, as zqlib.hpp's resolver gives it.

    ``"serial:NUMBER"`` names the port of the USB adapter whose serial number
    is NUMBER by its stable name in ``by_id_dir`` (it stays when the adapter
    is plugged in again and its /dev/ttyUSBn changes); ``"serial:NUMBER:N"``
    names the adapter's interface N (hex, as in the stable name's ``ifNN``).
    Any other name is returned as it is. None when no port, or more than
    one, matches, or the directory cannot be read."""
    prefix = "serial:"
    if not name.startswith(prefix):
        return name
    number, interface = name[len(prefix):], None
    if ":" in number:
        number, digits = number.rsplit(":", 1)
        if not 1 <= len(digits) <= 2 or any(c not in "0123456789abcdefABCDEF" for c in digits):
            return None
        interface = int(digits, 16)
    if not number:
        return None
    try:
        entries = sorted(os.listdir(by_id_dir))
    except OSError:
        return None
    found = []
    for entry in entries:
        at = entry.rfind("-if")
        if at < len(number) + 1 or entry[at - len(number):at] != number or entry[at - len(number) - 1] not in "_-":
            continue
        digits = entry[at + 3:at + 5]
        if len(digits) != 2 or any(c not in "0123456789abcdefABCDEF" for c in digits):
            continue
        if interface is not None and int(digits, 16) != interface:
            continue
        found.append(os.path.join(by_id_dir, entry))
    return found[0] if len(found) == 1 else None


class Port:
    """One open serial port to a chain of devices.

    ``Port(path, baudrate=1_000_000, *, registers=None)`` opens ``path`` at
    ``baudrate`` bit/s, or raises :class:`ZQPortError`. ``registers`` is the
    register map used by :meth:`read` and :meth:`write`: a
    :class:`RegisterMap` or the path of a JSON map, for every device; or
    None: each device's own model's map (:meth:`registers_for`), the
    built-in common layout for a model no map names. ``path`` may name a USB adapter's port by
    its serial number, ``"serial:NUMBER"`` (see :func:`resolve_port_name`).

    Errors: a failed exchange raises a :class:`ZQError` of the class its
    status says (:class:`ZQTimeout`, :class:`ZQChecksumError`,
    :class:`ZQDeviceError`, :class:`ZQPortError`); an argument of the wrong
    type or range raises TypeError or ValueError before anything is sent.
    ``last_status`` holds the status word of the last call, also on success
    (a device may report error bits that do not fail the call).

    Opening the same path again (in this process) replaces this port: it
    then reports ``closed`` and its calls raise :class:`ZQPortError`.

    ``retry`` (a :class:`Retry`, also set later through ``port.retry``) asks
    the reads, writes and pings again after the failures it names; reset,
    scans, sync reads and writes and raw packets are made once. None (the
    default) asks nothing again. A call that still fails raises as without
    a policy, for its last attempt; ``retry_counters`` tells what the policy
    did.

    Calls may come from several threads; close the port only when no other
    thread uses it. Use it as a context manager, or call :meth:`close`.

    Example::

        with zqlib.Port("/dev/ttyUSB0", 1_000_000) as port:
            position = port.read(1, "present_position")
    """

    def __init__(self, path: PathLike, baudrate: int = 1_000_000, *,
                 registers: Union[RegisterMap, PathLike, None] = None,
                 retry: Optional[Retry] = None) -> None:
        self._handle: Optional[int] = None
        self._replaced = False
        self._counts_lock = threading.Lock()
        self._counts = [0, 0, 0, 0]  # calls, retries, recovered, failed
        self.retry = retry  # type: ignore[assignment]
        name = _check.path(path)
        if os.fsdecode(name).startswith("serial:"):
            resolved = resolve_port_name(os.fsdecode(name))
            if resolved is None:
                error = ZQPortError(f"cannot open {os.fsdecode(name)}: no adapter's port, or more than one, "
                                    f"has that serial number (in {SERIAL_BY_ID_DIR})")
                error.errno = 2
                raise error
            name = os.fsencode(resolved)
        self.path = os.fsdecode(name)
        self._baudrate = _i32("baudrate", baudrate)
        self._given_map = registers is not None
        self._device_maps: Dict[int, Tuple[Optional[int], RegisterMap]] = {}
        self._models: Optional[Dict[int, RegisterMap]] = None
        if registers is None:
            self.registers = builtin_map()
        elif isinstance(registers, RegisterMap):
            self.registers = registers
        else:
            self.registers = RegisterMap.load(os.fsdecode(_check.path(registers)))
        self._lib = load_library()
        self._offset = 20
        self.last_status = Status(0)
        with _open_lock:
            # The library closes the earlier record of this path as the open
            # starts, whether or not the open succeeds.
            earlier = _open_ports.pop(name, None)
            earlier_port = earlier() if earlier else None
            if earlier_port is not None and earlier_port._handle is not None:
                earlier_port._handle, earlier_port._replaced = None, True
            if sys.platform == "win32":
                ctypes.set_last_error(0)
            else:
                ctypes.set_errno(0)
            handle = self._lib.ZQ_OpenPort(name, self._baudrate)
            if handle:
                self._handle = handle
                _open_ports[name] = weakref.ref(self)
        if not handle:
            code = ctypes.get_last_error() if sys.platform == "win32" else ctypes.get_errno()
            reason = f": {os.strerror(code) if sys.platform != 'win32' else ctypes.FormatError(code)}" if code else ""
            error = ZQPortError(f"cannot open {self.path} at {baudrate} bit/s{reason}")
            error.errno = code
            raise error

    # ---- lifetime ----------------------------------------------------------
    def close(self) -> None:
        """Closes the port (a second close does nothing)."""
        with _open_lock:
            handle, self._handle = self._handle, None
            name = os.fsencode(self.path)
            entry = _open_ports.get(name)
            if entry is not None and entry() is self:
                del _open_ports[name]
            if handle:
                self._lib.ZQ_ClosePort(handle)

    @property
    def closed(self) -> bool:
        """True once closed, or replaced by another open of the same path."""
        return self._handle is None

    @property
    def replaced(self) -> bool:
        """True when another open of the same path replaced this port."""
        return self._replaced

    def __enter__(self) -> "Port":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_handle", None):
                self.close()
        except Exception:  # interpreter shutdown: the library may be gone
            pass

    def __repr__(self) -> str:
        state = "replaced" if self._replaced else "closed" if self.closed else f"{self._baudrate} bit/s"
        return f"<zqlib.Port {self.path!r} {state}>"

    # ---- plumbing ----------------------------------------------------------
    def _h(self) -> int:
        if self._handle is None:
            # The library must never see a pointer it has freed.
            self.last_status = Status.NOT_READY
            if self._replaced:
                raise ZQPortError(f"port {self.path} was replaced by another open of the same path",
                                  Status.NOT_READY)
            raise ZQPortError(f"port {self.path} is closed", Status.NOT_READY)
        return self._handle

    def _error(self, message: str, status: int, id: Optional[int] = None,
               results: Optional[list] = None) -> ZQError:
        return error_for(message, status, id, results, self.registers.error_bits)

    def _retried(self, call: Callable[[], int], status: ctypes.c_uint16) -> int:
        """Makes ``call`` (one exchange, leaving its word in ``status``) and
        again as the retry policy says; the result of its last attempt."""
        policy, on = self._retry, self._retry_bits
        ok = call()
        made = 0
        while not ok and made < policy.count and retryable(status.value, on):
            if policy.pause_ms:
                time.sleep(policy.pause_ms / 1000)  # to a deadline, whatever signals come
            made += 1
            ok = call()
        with self._counts_lock:
            self._counts[0] += 1
            self._counts[1] += made
            if not ok:
                self._counts[3] += 1
            elif made:
                self._counts[2] += 1
        return ok

    def _result(self, ok: int, status: ctypes.c_uint16, what: str, id: Optional[int] = None) -> Status:
        self.last_status = Status(status.value)
        if not ok:
            raise self._error(f"{what} failed", status.value, id)
        return self.last_status

    # ---- port settings -----------------------------------------------------
    def active(self) -> bool:
        """True while the port's device still answers."""
        return bool(self._lib.ZQ_Active(self._h()))

    @property
    def baudrate(self) -> int:
        """The line speed in bit/s."""
        return self._baudrate

    def set_baudrate(self, baudrate: int) -> None:
        """Changes the line speed; on failure the port keeps its old speed."""
        baudrate = _i32("baudrate", baudrate)
        if not self._lib.ZQ_SetBaudrate(self._h(), baudrate):
            raise ZQPortError(f"cannot set {self.path} to {baudrate} bit/s")
        self._baudrate = baudrate

    @property
    def timeout_offset(self) -> int:
        """Milliseconds added to every reply timeout (20 after open)."""
        return self._offset

    @timeout_offset.setter
    def timeout_offset(self, milliseconds: int) -> None:
        milliseconds = _i32("timeout offset", milliseconds)
        self._lib.ZQ_SetTimeOutOffset(self._h(), milliseconds)
        self._offset = milliseconds

    # ---- retries -----------------------------------------------------------
    @property
    def retry(self) -> Retry:
        """The retry policy of the port's reads, writes and pings (a
        :class:`Retry`; ``Retry()``, nothing asked again, by default). Set
        it to a :class:`Retry`, or None for none; while no other thread is
        in a call on the port."""
        return self._retry

    @retry.setter
    def retry(self, policy: Optional[Retry]) -> None:
        if policy is None:
            policy = Retry()
        if not isinstance(policy, Retry):
            raise TypeError(f"retry must be a zqlib.Retry or None, not {type(policy).__name__}")
        self._retry, self._retry_bits = policy, int(policy.bits)

    @property
    def retry_counters(self) -> RetryCounters:
        """What the retry policy has done: calls, retries, recovered, failed."""
        with self._counts_lock:
            return RetryCounters(*self._counts)

    def reset_retry_counters(self) -> None:
        """Starts the retry counters again from zero."""
        with self._counts_lock:
            self._counts = [0, 0, 0, 0]

    # ---- ping and reset ----------------------------------------------------
    def ping(self, id: int) -> Status:
        """Pings device ``id``; returns the status word (its error byte)."""
        id, status, handle = _u8("id", id), ctypes.c_uint16(), self._h()
        ok = self._retried(lambda: self._lib.ZQ_Ping(handle, id, ctypes.byref(status)), status)
        return self._result(ok, status, f"ping of {id}", id)

    def reset(self, id: int) -> Status:
        """Resets device ``id``; the port's exchanges then pause for 1000 ms.
        Made once whatever the retry policy: the device restarts (at its
        default line speed), and every attempt would hold the port 1000 ms."""
        id, status = _u8("id", id), ctypes.c_uint16()
        ok = self._lib.ZQ_Reset(self._h(), id, ctypes.byref(status))
        return self._result(ok, status, f"reset of {id}", id)

    # ---- registers by name -------------------------------------------------
    def register(self, name: Union[str, Register]) -> Register:
        """The register of the port's map named ``name`` (KeyError if none)."""
        return name if isinstance(name, Register) else self.registers[name]

    def _device_map(self, id: int) -> Tuple[Optional[int], RegisterMap]:
        if self._given_map:
            return None, self.registers
        if id in self._device_maps:
            return self._device_maps[id]
        if self._models is None:
            self._models = model_maps()  # ValueError names a bad file
        try:
            number = self.read_word(id, 0x00)
        except ZQError:
            return None, self.registers  # asked again next time
        chosen = (number, self._models.get(number, self.registers))
        self._device_maps[id] = chosen
        return chosen

    def _named(self, id: int, name: Union[str, Register], value: Optional[int] = None) -> Register:
        """The register ``name`` of device ``id``'s map. A name, or a write,
        that every map refuses is refused before the device is asked its
        model (nothing is sent); a register every map has alike needs no
        model (nothing is asked)."""
        if isinstance(name, Register):
            return name
        if self._given_map or id == 254:
            return self.registers[name]
        if self._models is None:
            self._models = model_maps()  # ValueError names a bad file
        maps = (self.registers, *self._models.values())
        found = [m[name] for m in maps if name in m]
        if not found:
            self.registers[name]  # raises the KeyError (or TypeError) naming it
        if value is not None:
            self._refuse_early(found, value)
        alike = len(found) == len(maps) and all(r == found[0] for r in found)
        return found[0] if alike else self.registers_for(id)[name]

    @staticmethod
    def _refuse_early(found: List[Register], value: int) -> None:
        writable = [r for r in found if r.writable]
        if not writable:
            raise ValueError(f"register {found[0].name} is read-only")
        refused: List[Exception] = []
        for register in writable:
            try:
                _check.integer(register.name, value, register.minimum, register.maximum)
                return
            except (TypeError, ValueError) as error:
                refused.append(error)
        raise refused[0]

    def registers_for(self, id: int) -> RegisterMap:
        """The register map of device ``id``: that of the model number it
        reports in 0x00 (read once per ID, then kept), from the built-in
        models and the user's folder (:func:`zqlib.model_maps`); the common
        layout (:func:`zqlib.builtin_map`) for a model no map names, or while
        the device does not answer. The map given to the port, if one was,
        serves every device."""
        return self._device_map(id)[1]

    def model_number(self, id: int) -> Optional[int]:
        """The model number device ``id`` reported (read as for
        :meth:`registers_for`), or None when the port was given a map or the
        device did not answer."""
        return self._device_map(id)[0]

    def read(self, id: int, name: Union[str, Register]) -> int:
        """Reads the register ``name`` of the device's map (``"present_position"``,
        :meth:`registers_for`) from device ``id``: a byte or a word by the
        register's size."""
        register = self._named(id, name)
        if register.size == 2:
            return self.read_word(id, register.address)
        return self.read_byte(id, register.address)

    def write(self, id: int, name: Union[str, Register], value: int) -> Status:
        """Writes ``value`` to the register ``name`` of device ``id``
        (``port.write(1, "goal_position", 700)``). A read-only register, or a
        value outside the register's range, is a ValueError; nothing is sent
        (but the device's model number, the first time, :meth:`registers_for`).
        A broadcast (254) takes the names of the port's map."""
        register = self._named(id, name, value)
        if not register.writable:
            raise ValueError(f"register {register.name} is read-only")
        value = _check.integer(register.name, value, register.minimum, register.maximum)
        if register.size == 2:
            return self.write_word(id, register.address, value)
        return self.write_byte(id, register.address, value)

    # ---- registers by address ----------------------------------------------
    def read_byte(self, id: int, address: int) -> int:
        """Reads the byte at ``address`` (0..255) of device ``id``."""
        id, address = _u8("id", id), _address(address)
        value, status = ctypes.c_uint8(), ctypes.c_uint16()
        handle = self._h()
        ok = self._retried(lambda: self._lib.ZQ_ReadByteData(handle, id, address, ctypes.byref(value),
                                                             ctypes.byref(status)), status)
        self._result(ok, status, f"byte read at 0x{address:02X} of {id}", id)
        return value.value

    def read_word(self, id: int, address: int) -> int:
        """Reads the 16-bit register at ``address`` (low byte first on the wire)."""
        id, address = _u8("id", id), _address(address)
        value, status = ctypes.c_uint16(), ctypes.c_uint16()
        handle = self._h()
        ok = self._retried(lambda: self._lib.ZQ_ReadWordData(handle, id, address, ctypes.byref(value),
                                                             ctypes.byref(status)), status)
        self._result(ok, status, f"word read at 0x{address:02X} of {id}", id)
        return value.value

    def read_block(self, id: int, address: int, count: int) -> bytes:
        """Reads ``count`` (1..143) bytes from ``address`` of device ``id``."""
        id, address = _u8("id", id), _address(address)
        count = _check.integer("count", count, 1, MAX_PARAMS)
        buffer, status = (ctypes.c_uint8 * count)(), ctypes.c_uint16()
        handle = self._h()
        ok = self._retried(lambda: self._lib.ZQ_ReadBlockData(handle, id, address, buffer, count,
                                                              ctypes.byref(status)), status)
        self._result(ok, status, f"read of {count} bytes at 0x{address:02X} of {id}", id)
        return bytes(buffer[:count])

    def write_byte(self, id: int, address: int, value: int) -> Status:
        """Writes one byte (0..255) at ``address`` of device ``id``."""
        id, address, value = _u8("id", id), _address(address), _u8("value", value)
        status = ctypes.c_uint16()
        handle = self._h()
        ok = self._retried(lambda: self._lib.ZQ_WriteByteData(handle, id, address, value, ctypes.byref(status)),
                           status)
        return self._result(ok, status, f"byte write at 0x{address:02X} of {id}", id)

    def write_word(self, id: int, address: int, value: int) -> Status:
        """Writes a 16-bit value (0..65535) at ``address``, low byte first."""
        id, address, value = _u8("id", id), _address(address), _u16("value", value)
        status = ctypes.c_uint16()
        handle = self._h()
        ok = self._retried(lambda: self._lib.ZQ_WriteWordData(handle, id, address, value, ctypes.byref(status)),
                           status)
        return self._result(ok, status, f"word write at 0x{address:02X} of {id}", id)

    def write_block(self, id: int, address: int, data: Bytes) -> Status:
        """Writes ``data`` (1..142 bytes) at ``address``; to ``BROADCAST_ID``
        it returns once sent."""
        id, address = _u8("id", id), _address(address)
        raw = _check.data("data", data, 1, MAX_PARAMS - 1)
        status = ctypes.c_uint16()
        handle, source = self._h(), _bytes_in(raw)
        ok = self._retried(lambda: self._lib.ZQ_WriteBlockData(handle, id, address, source, len(raw),
                                                               ctypes.byref(status)), status)
        return self._result(ok, status, f"write of {len(raw)} bytes at 0x{address:02X} of {id}", id)

    # ---- group access ------------------------------------------------------
    def sync_write(self, address: int, data: Mapping[int, Bytes]) -> Status:
        """Writes each device's bytes at ``address`` with one broadcast packet.

        ``data`` maps IDs to byte strings of one common length L (1 or
        more); the block sent is ``address, L, id1, L bytes, id2, L bytes,
        ...`` (143 bytes at most). No device answers.
        """
        address = _address(address)
        if not isinstance(data, Mapping):
            raise TypeError(f"data must map IDs to bytes, not {type(data).__name__}")
        if not data:
            raise ValueError("sync_write: no device given")
        items = [(_u8("id", id), _check.data(f"data[{id}]", values, 1, MAX_PARAMS))
                 for id, values in data.items()]
        lengths = {len(values) for _, values in items}
        if len(lengths) > 1:
            raise ValueError("sync_write: every device needs the same number of bytes")
        length = lengths.pop()
        block = bytes([address, length]) + b"".join(bytes([id]) + values for id, values in items)
        if len(block) > MAX_PARAMS:
            raise ValueError(f"sync_write: {len(block)} bytes, at most {MAX_PARAMS} in one packet")
        return self.sync_write_block(block)

    def sync_write_block(self, block: Bytes) -> Status:
        """Sends ``block`` (1..143 bytes, laid out by the caller) as one
        broadcast SYNC_WRITE packet."""
        raw = _check.data("block", block, 1, MAX_PARAMS)
        status = ctypes.c_uint16()
        ok = self._lib.ZQ_WriteSyncData(self._h(), _bytes_in(raw), len(raw), ctypes.byref(status))
        return self._result(ok, status, f"sync write of {len(raw)} bytes")

    def sync_read(self, address: int, count: int, ids: Iterable[int], *,
                  check: bool = True) -> List[SyncReadEntry]:
        """Reads ``count`` bytes at ``address`` from each device in ``ids``,
        one read after another, and returns one entry per device in order:
        its ID, status, bytes and ``value`` (the bytes as a number, low byte
        first).

        With ``check`` (the default) a device whose read failed raises the
        :class:`ZQError` of its status, with its ID and every entry in
        ``results``; without it the failed entries have ``data`` None.
        """
        address, count = _address(address), _check.integer("count", count, 1, 0xFF)
        if isinstance(ids, (str, bytes)) or not hasattr(ids, "__iter__"):
            raise TypeError(f"ids must be a sequence of ints, not {type(ids).__name__}")
        id_list = [_u8("id", id) for id in ids]
        if not id_list or len(id_list) > MAX_PARAMS - 2:
            raise ValueError(f"sync_read: {len(id_list)} devices, 1..{MAX_PARAMS - 2} allowed")
        request = bytes([address, count]) + bytes(id_list)
        entry_size = count + 3
        result = (ctypes.c_uint8 * (len(id_list) * entry_size))()
        status = ctypes.c_uint16()
        ok = self._lib.ZQ_ReadSyncData(self._h(), _bytes_in(request), len(request), result,
                                       ctypes.byref(status))
        self.last_status = Status(status.value)
        if not ok and status.value:
            raise self._error("sync read failed", status.value)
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
                    raise self._error(f"sync read of {entry.id} failed", entry.status, entry.id, entries)
        return entries

    # ---- bus scan ----------------------------------------------------------
    def scan(self, capacity: int = 254) -> List[ScanEntry]:
        """Broadcast ping: every device that answers within the scan window
        (timeout offset + 320 ms), in order of arrival; at most ``capacity``
        (1..254) entries, and the scan ends as soon as that many answered.
        An empty list when none answers."""
        capacity = _check.integer("capacity", capacity, 1, BROADCAST_ID)
        count = ctypes.c_uint32(capacity)
        results = (ctypes.c_uint8 * (3 * capacity))()
        status = ctypes.c_uint16()
        ok = self._lib.ZQ_Ping2(self._h(), ctypes.byref(count), results, ctypes.byref(status))
        self.last_status = Status(status.value)
        if not ok and status.value:
            raise self._error("scan failed", status.value)
        raw = bytes(results)
        return [ScanEntry(raw[3 * i], Status(raw[3 * i + 1] | raw[3 * i + 2] << 8))
                for i in range(count.value)]

    # ---- raw packets -------------------------------------------------------
    def tx_packet(self, id: int, instruction: int, parameters: Bytes = b"") -> Status:
        """Builds and sends one instruction packet (0..143 parameter bytes)."""
        id, instruction = _u8("id", id), _u8("instruction", instruction)
        raw = _check.data("parameters", parameters, 0, MAX_PARAMS)
        status = ctypes.c_uint16()
        ok = self._lib.ZQ_TxPacket(self._h(), id, instruction, _bytes_in(raw), len(raw), ctypes.byref(status))
        return self._result(ok, status, f"send to {id}", id)

    def rx_packet(self, timeout: int, size: int = 250) -> bytes:
        """Receives one status packet within ``timeout`` ms (0..2**32-1) into
        a buffer of ``size`` (1..65536) bytes; returns its bytes. On failure
        the :class:`ZQError` says why (the bytes are lost)."""
        timeout = _check.integer("timeout", timeout, 0, 2**32 - 1)
        size = _check.integer("size", size, 1, 65536)
        buffer, received, status = (ctypes.c_uint8 * size)(), ctypes.c_uint32(), ctypes.c_uint16()
        ok = self._lib.ZQ_RxPacket(self._h(), buffer, size, ctypes.byref(received), timeout, ctypes.byref(status))
        self._result(ok, status, "receive")
        return bytes(buffer[:received.value])


def clock_ms() -> float:
    """The library's monotonic clock in milliseconds (arbitrary origin)."""
    return float(load_library().GetQueryPerformanceCounter())
