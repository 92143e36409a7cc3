# SPDX-License-Identifier: MIT
"""Group access: :class:`GroupWrite` (one sync write) and :class:`GroupRead`
(several devices' registers in one cycle, with retries and per-device health).

These follow ``zq::GroupWrite`` and ``zq::GroupRead`` of the C++ header
``zqlib.hpp`` step by step, so that both behave alike on the wire. A device
that fails is reported in its own result; only misuse (a closed port, an
argument that does not fit) raises.
"""

from __future__ import annotations

import ctypes
import enum
from dataclasses import dataclass, replace
from typing import Iterator, List, Optional, Sequence, Union

from .constants import BROADCAST_ID, DEVICE_MASK, EXCHANGE_ERROR_MASK, MAX_PARAMS, Status
from . import _check
from ._check import Bytes
from .port import Port, _bytes_in, _u8, clock_ms

#: Instruction of a sync read: start address, length, then the IDs.
INST_SYNC_READ = 0x82
#: Instruction of a bulk read: 0x00, then one (length, ID, address) triple per device.
INST_BULK_READ = 0x92

#: The status bits that make a reply unusable as a packet.
_BROKEN = Status.TIMEOUT | Status.CHECKSUM | Status.INVALID
#: The status bits of a reception after which the library has let the line
#: fall silent (dropping what else arrived).
_DRAINED = Status.CHECKSUM | Status.INVALID


class GroupMode(str, enum.Enum):
    """How a group read asks its devices."""

    EACH = "each"  #: one read per device: works with every device
    SYNC = "sync"  #: one request for the same registers of every device (0x82)
    BULK = "bulk"  #: one request, each device its own registers (0x92)


@dataclass
class DeviceHealth:
    """What a device's reads in a group have come to so far.

    Every attempt in which the device was asked counts once: as a success,
    or as the first of checksum error, timeout, device error, other error
    that fits. A success whose reply carries a warning bit counts as a
    device error as well. The times are those of the whole attempt.
    """

    successes: int = 0
    timeouts: int = 0  #: no reply, or none in time
    checksum_errors: int = 0  #: a reply whose checksum did not match
    device_errors: int = 0  #: a reply with an error bit set
    other_errors: int = 0  #: a reply of the wrong ID or length, or noise
    last_ms: float = 0.0  #: the last attempt that asked this device
    worst_ms: float = 0.0


@dataclass(frozen=True)
class DeviceResult:
    """One device's outcome of the last :meth:`GroupRead.run`.

    ``data`` holds the device's bytes when ``ok``, else None: a failed
    device never shows bytes (neither stale ones nor another device's).
    ``status`` is the status word of its reply, or why it failed.
    """

    id: int
    address: int
    length: int
    ok: bool
    status: Status
    data: Optional[bytes]

    @property
    def device_error(self) -> int:
        """The device's error byte (0 when it reported none)."""
        return int(self.status) & DEVICE_MASK

    @property
    def value(self) -> Optional[int]:
        """The bytes as one number, low byte first (a byte or a word
        register's value), or None when the device failed."""
        return None if self.data is None else int.from_bytes(self.data, "little")

    def word(self, at: int = 0) -> Optional[int]:
        """The 16-bit register (low byte first) ``at`` bytes into the data,
        or None when the device failed."""
        if self.data is None:
            return None
        if not 0 <= at <= self.length - 2:
            raise IndexError(f"no word at {at} in {self.length} bytes")
        return self.data[at] | self.data[at + 1] << 8


class GroupWrite:
    """One sync write: the same ``length`` registers from ``address`` of
    several devices, each with its own bytes, in one broadcast packet."""

    def __init__(self, address: int, length: int) -> None:
        self._block = bytearray([_u8("address", address), _u8("length", length)])
        if length == 0:
            raise ValueError("length must be 1..255")
        self._ids: List[int] = []

    @property
    def address(self) -> int:
        return self._block[0]

    @property
    def length(self) -> int:
        return self._block[1]

    @property
    def ids(self) -> List[int]:
        return list(self._ids)

    @property
    def block(self) -> bytes:
        """The parameters sent: address, length, then each ID and its bytes."""
        return bytes(self._block)

    def _data(self, data: Bytes) -> bytes:
        raw = _check.data("data", data, 0, MAX_PARAMS)
        if len(raw) != self.length:
            raise ValueError(f"{len(raw)} bytes given, the group writes {self.length}")
        return raw

    def add(self, id: int, data: Bytes) -> int:
        """Adds a device's bytes (exactly ``length`` of them); returns its
        index. Raises ValueError when they do not fit the packet."""
        id = _u8("id", id)
        raw = self._data(data)
        if len(self._block) + 1 + len(raw) > MAX_PARAMS:
            raise ValueError(f"the packet would exceed {MAX_PARAMS} parameter bytes")
        self._block += bytes([id]) + raw
        self._ids.append(id)
        return len(self._ids) - 1

    def set(self, index: int, data: Bytes) -> None:
        """Replaces the bytes of the device added as the ``index``-th."""
        if not 0 <= index < len(self._ids):
            raise IndexError(f"no device {index} in a group of {len(self._ids)}")
        raw = self._data(data)
        at = 2 + index * (self.length + 1) + 1
        self._block[at:at + self.length] = raw

    def send(self, port: Port) -> Status:
        """Sends the packet (no device answers); raises ZQError when the
        send fails."""
        if not self._ids:
            raise ValueError("no device in the group")
        return port.sync_write_block(self._block)

    def __len__(self) -> int:
        return len(self._ids)


class _Device:
    __slots__ = ("id", "address", "length", "ok", "counted", "status", "data")

    def __init__(self, id: int, address: int, length: int) -> None:
        self.id = id
        self.address = address
        self.length = length
        self.ok = False
        self.counted = False
        self.status = 0
        self.data: Optional[bytes] = None


class GroupRead:
    """Reads registers of several devices in one cycle.

    Devices are added once; each :meth:`run` takes one cycle (and up to
    ``retries`` more for the devices that failed) and leaves each device's
    outcome in :attr:`results`. A missing or bad reply is reported for its
    device only: the other devices' replies are still taken, and no value
    ever comes from another device than the one it is reported for.
    """

    def __init__(self, mode: Union[GroupMode, str] = GroupMode.EACH, retries: int = 0) -> None:
        self.mode = GroupMode(mode)
        if int(retries) < 0:
            raise ValueError("retries must be 0 or more")
        self.retries = int(retries)
        self._devices: List[_Device] = []
        self._health: List[DeviceHealth] = []
        self._late_possible = False  # the last request's replies ran out of time

    # ---- the group ----------------------------------------------------------
    def add(self, id: int, address: int, length: int) -> int:
        """Adds a device's ``length`` bytes from ``address``; returns its index.

        Raises ValueError when the group cannot take it: a sync read's
        devices share one address and length; a request has at most 143
        parameters; a reply at most 143 data bytes; IDs are 0..253.
        """
        id, address, length = _u8("id", id), _u8("address", address), _u8("length", length)
        if length == 0 or length > MAX_PARAMS:
            raise ValueError(f"length {length} is outside 1..{MAX_PARAMS}")
        if id >= BROADCAST_ID:
            raise ValueError(f"id {id} is outside 0..{BROADCAST_ID - 1}")
        if self.mode is GroupMode.SYNC and self._devices and (
                address != self._devices[0].address or length != self._devices[0].length):
            raise ValueError("a sync read's devices share one address and length")
        if len(self._request(len(self._devices) + 1)) > MAX_PARAMS:
            raise ValueError(f"the request would exceed {MAX_PARAMS} parameter bytes")
        self._devices.append(_Device(id, address, length))
        self._health.append(DeviceHealth())
        return len(self._devices) - 1

    def __len__(self) -> int:
        return len(self._devices)

    @property
    def ids(self) -> List[int]:
        return [d.id for d in self._devices]

    @property
    def results(self) -> List[DeviceResult]:
        """Every device's outcome of the last run, in the order added."""
        return [DeviceResult(d.id, d.address, d.length, d.ok, Status(d.status),
                             d.data if d.ok else None) for d in self._devices]

    def __getitem__(self, index: int) -> DeviceResult:
        return self.results[index]

    def __iter__(self) -> Iterator[DeviceResult]:
        return iter(self.results)

    @property
    def health(self) -> List[DeviceHealth]:
        """A snapshot of every device's counters, in the order added."""
        return [replace(h) for h in self._health]

    def reset_health(self) -> None:
        for i in range(len(self._health)):
            self._health[i] = DeviceHealth()

    # ---- a cycle --------------------------------------------------------------
    def run(self, port: Port) -> bool:
        """One cycle, retried up to ``retries`` times for the devices that
        failed; True when every device answered soundly."""
        port._h()  # a closed port is the caller's error: raises
        if not self._devices:
            raise ValueError("no device in the group")
        for d in self._devices:
            d.ok = False
            d.status = int(Status.TIMEOUT)
        for _ in range(self.retries + 1):
            for d in self._devices:
                d.counted = d.ok  # a device that answered in an earlier attempt keeps it
            t0 = clock_ms()
            if self._late_possible:
                self._late_possible = False
                _hear_out(port)
            if self.mode is GroupMode.EACH:
                self._run_each(port)
            else:
                self._run_one_request(port)
            took = clock_ms() - t0
            every = True
            for i, d in enumerate(self._devices):
                if not d.counted:
                    self._count(i, took)
                every = every and d.ok
            if every:
                return True
        return False

    # ---- inside ---------------------------------------------------------------
    def _request(self, count: int, devices: Optional[Sequence[_Device]] = None) -> bytes:
        """The parameters of a request for ``devices`` (only its size counts
        when they are not given)."""
        if self.mode is GroupMode.SYNC:
            if devices is None:
                return bytes(2 + count)
            return bytes([devices[0].address, devices[0].length] + [d.id for d in devices])
        if self.mode is GroupMode.BULK:
            if devices is None:
                return bytes(1 + 3 * count)
            out = bytearray([0x00])
            for d in devices:
                out += bytes([d.length, d.id, d.address])
            return bytes(out)
        return b""

    def _count(self, i: int, took: float) -> None:
        d, h = self._devices[i], self._health[i]
        d.counted = True
        h.last_ms = took
        h.worst_ms = max(h.worst_ms, took)
        st = d.status
        if d.ok:
            h.successes += 1
        elif st & Status.CHECKSUM:
            h.checksum_errors += 1
        elif st & Status.TIMEOUT:
            h.timeouts += 1
        elif st & DEVICE_MASK and not st & (Status.LENGTH | Status.ID_MISMATCH):
            h.device_errors += 1
        else:
            h.other_errors += 1
        if d.ok and st & DEVICE_MASK:
            h.device_errors += 1  # answered, with a warning bit

    def _run_each(self, port: Port) -> None:
        """One read per device, through the library's own block read."""
        lib, handle = port._lib, port._h()
        for d in self._devices:
            if d.ok:
                continue
            buffer, status = (ctypes.c_uint8 * d.length)(), ctypes.c_uint16()
            d.ok = lib.ZQ_ReadBlockData(handle, d.id, d.address, buffer, d.length,
                                        ctypes.byref(status)) == 1
            d.status = status.value
            if d.ok:
                d.data = bytes(buffer)

    def _run_one_request(self, port: Port) -> None:
        """One request for the devices without an answer yet in this cycle.

        Replies out of step (a reply torn past its budget, or one too many):
        what is still coming is let in and dropped, and the devices still
        without an answer are asked once more, so that one late or extra
        reply costs its device only.
        """
        if not self._ask(port):
            self._late_possible = False
            _hear_out(port)
            self._ask(port)

    def _ask(self, port: Port) -> bool:
        """One request for the devices without an answer yet, and another
        one for those whose replies a broken reply made the library drop.
        False when a reply was torn past its budget."""
        pending: Optional[List[_Device]] = [d for d in self._devices if not d.ok]
        while pending:
            pending = self._request_once(port, pending)
        return pending is not None

    def _request_once(self, port: Port, pending: List[_Device]) -> Optional[List[_Device]]:
        """One request for the devices in ``pending``; the replies come in
        list order. Each reply is matched to its device by ID among those not
        yet answered, so a device that stays silent costs only its own entry.

        Returns the devices to ask again in this attempt: after a reply with
        a bad checksum or header the library lets the line fall silent, and
        so drops the replies still to come. Those devices' turns have not
        passed; they are asked again at once (each time one device fewer).
        Returns None when the replies are out of step: a reply ran out of
        time after its first bytes (the rest of it is still to come), or a
        second reply came from an ID whose turn had passed (a second device
        on an ID, an old reply); the devices from that one on are left
        failed.
        """
        lib, handle = port._lib, port._h()
        request = self._request(len(pending), pending)
        code = INST_SYNC_READ if self.mode is GroupMode.SYNC else INST_BULK_READ
        status = ctypes.c_uint16()
        if lib.ZQ_TxPacket(handle, BROADCAST_ID, code, _bytes_in(request), len(request),
                           ctypes.byref(status)) != 1:
            for d in pending:
                d.status = status.value
            return []
        baudrate = max(port.baudrate, 1)
        reply = (ctypes.c_uint8 * (MAX_PARAMS + 6))()
        got = ctypes.c_uint32()
        nxt = 0  # the first device whose turn has not passed
        wire = len(request) + 6
        while nxt < len(pending):
            # The budget of the next reply: the offset, plus the wire time of
            # the request (for the first) and of the longest reply still to come.
            longest = max(d.length + 6 for d in pending[nxt:])
            budget = port.timeout_offset + (wire + longest) * 10000 // baudrate
            wire = 0
            got.value = 0
            rx = ctypes.c_uint16()
            received = lib.ZQ_RxPacket(handle, reply, len(reply), ctypes.byref(got), budget,
                                       ctypes.byref(rx)) == 1
            n, bits = got.value, rx.value
            sound = received or (n >= 6 and not bits & _BROKEN)
            if not sound and bits & Status.TIMEOUT:
                # Nobody from `nxt` on answered in full in time: they all time
                # out. Their replies may still come: the next request first
                # lets them in and drops them, so that they cannot pass for
                # fresh ones. When a reply's first bytes came in time, the
                # rest of it is still to come and the replies behind it
                # cannot be read in step.
                for d in pending[nxt:]:
                    d.status = bits
                self._late_possible = True
                return [] if n == 0 else None
            # Which device it is: the first not yet passed with that ID.
            k = nxt
            while k < len(pending) and (n < 3 or pending[k].id != reply[2]):
                k += 1
            if sound and k == len(pending) and any(d.id == reply[2] for d in pending[:nxt]):
                # A second reply from an ID whose turn has passed: a second
                # device on that ID, or a reply left from an earlier request.
                # The replies behind it cannot be told from old ones: the
                # devices from here on are left failed, and asked once more
                # after the line is heard out.
                for d in pending[nxt:]:
                    d.status = bits | Status.ID_MISMATCH
                return None
            if not sound or k == len(pending):
                # Noise, a broken reply, or one from an ID not asked: blamed
                # on the device whose turn it was.
                d = pending[nxt]
                d.status = bits if bits else int(Status.INVALID)
                if not bits & _BROKEN:
                    d.status |= Status.ID_MISMATCH
                nxt += 1
                if bits & _DRAINED:
                    return pending[nxt:]
                continue
            for skipped in pending[nxt:k]:
                skipped.status = int(Status.TIMEOUT)  # its turn passed in silence
            d = pending[k]
            nxt = k + 1
            if n != d.length + 6:
                d.status = bits | Status.LENGTH
                continue
            if reply[4] & EXCHANGE_ERROR_MASK:
                d.status = bits | Status.INVALID
                continue
            d.data = bytes(reply[5:5 + d.length])
            d.ok = True
            d.status = bits
        return []


def _hear_out(port: Port) -> None:
    """Reads and drops what arrives until the line has been silent for the
    wire time of two of the largest status packets plus 2 ms."""
    lib, handle = port._lib, port._h()
    quiet = 2 * 259 * 10000 // max(port.baudrate, 1) + 2
    scratch = (ctypes.c_uint8 * (MAX_PARAMS + 6))()
    for _ in range(16):
        got, status = ctypes.c_uint32(), ctypes.c_uint16()
        lib.ZQ_RxPacket(handle, scratch, len(scratch), ctypes.byref(got), quiet,
                        ctypes.byref(status))
        if got.value == 0:
            return
