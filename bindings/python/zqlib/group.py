# SPDX-License-Identifier: MIT
"""Group access: :class:`GroupWrite` (one sync write) and :class:`GroupRead`
(several devices' registers in one cycle, with retries, per-device health
and the devices' faults as events).

:class:`GroupRead` is a thin user of the zqgroup library, which is
``zq::GroupRead`` of the C++ header ``zqlib.hpp`` behind a C interface: the
C++ and the Python group reads are one code. :class:`GroupWrite` only
builds the packet of ``ZQ_WriteSyncData``. A device that fails is reported
in its own result; only misuse (a closed port, an argument that does not
fit) raises.
"""

from __future__ import annotations

import ctypes
import enum
import math
import threading
import weakref
from dataclasses import dataclass
from typing import Iterator, List, Optional, Tuple, Union

from .constants import BROADCAST_ID, DEVICE_MASK, MAX_PARAMS, Status
from . import _check
from ._check import Bytes
from ._library import BusTiming as _BusTiming, FaultEvent as _FaultEvent, GroupHealth, load_group_library
from .port import Port, _u8

#: Instruction of a sync read: start address, length, then the IDs.
INST_SYNC_READ = 0x82
#: Instruction of a bulk read: 0x00, then one (length, ID, address) triple per device.
INST_BULK_READ = 0x92


#: The name of each error bit of a status packet, by its mask.
ERROR_BIT_NAMES = {
    0x01: "input voltage", 0x02: "angle limit", 0x04: "overheating", 0x08: "range",
    0x10: "checksum", 0x20: "overload", 0x40: "instruction", 0x80: "bit 7",
}


class GroupMode(str, enum.Enum):
    """How a group read asks its devices."""

    EACH = "each"  #: one read per device: works with every device
    SYNC = "sync"  #: one request for the same registers of every device (0x82)
    BULK = "bulk"  #: one request, each device its own registers (0x92)


#: zqgroup's code of each mode (ZQG_MODE_*).
_MODE_CODES = {GroupMode.EACH: 0, GroupMode.SYNC: 1, GroupMode.BULK: 2}


class Outcome(str, enum.Enum):
    """What became of a device in a group read's last cycle."""

    OK = "ok"  #: a fresh, sound answer
    TIMEOUT = "timeout"  #: no reply, or none in time
    ABSENT = "absent"  #: gone from the group request after cycles without a reply
    COLLISION = "collision"  #: a second reply from one ID: the cycle's replies could not be trusted
    CHECKSUM = "checksum"  #: a reply whose checksum did not match
    DEVICE_ERROR = "device_error"  #: a reply with an error bit set
    OTHER = "other"  #: a reply of the wrong ID or length, noise, or the port failed


@dataclass
class DeviceHealth:
    """What a device's reads in a group have come to so far.

    Every attempt in which the device was asked counts once: as a success,
    or as the first of collision, checksum error, timeout, device error,
    other error that fits. A success whose reply carries a warning bit
    counts as a device error as well. The times are those of the whole
    attempt. ``departures`` and ``returns`` count the times the device left
    the group request and came back; ``present`` is False while it is out.
    """

    successes: int = 0
    timeouts: int = 0  #: no reply, or none in time
    checksum_errors: int = 0  #: a reply whose checksum did not match
    device_errors: int = 0  #: a reply with an error bit set
    other_errors: int = 0  #: a reply of the wrong ID or length, or noise
    last_ms: float = 0.0  #: the last attempt that asked this device
    worst_ms: float = 0.0
    collisions: int = 0  #: a second reply from one ID spoilt the attempt
    departures: int = 0  #: times it left the group request, silent
    returns: int = 0  #: times it answered again after leaving
    present: bool = True  #: False while it is absent
    #: The error bits of its last answer: its faults present now (kept
    #: while it does not answer).
    faults: int = 0
    #: How many times each error bit started, bit k (mask 1 << k) at [k].
    fault_starts: Tuple[int, ...] = (0,) * 8

    @property
    def fault_names(self) -> List[str]:
        """The names of the faults present now, lowest bit first."""
        return [ERROR_BIT_NAMES[1 << k] for k in range(8) if self.faults >> k & 1]


@dataclass(frozen=True)
class FaultEvent:
    """A device's fault that started or cleared in a :meth:`GroupRead.run`:
    an error bit its answer carries and its previous answer did not
    (``started``), or the reverse. ``at_ms`` is :func:`clock_ms` at the end
    of that run."""

    index: int  #: the device's index in the group
    id: int
    bit: int  #: the error bit, by its mask (0x01 .. 0x80)
    started: bool  #: True: it started; False: it cleared
    at_ms: float

    @property
    def name(self) -> str:
        """The bit's name ("input voltage", ..., "instruction", "bit 7")."""
        return ERROR_BIT_NAMES[self.bit]


@dataclass(frozen=True)
class DeviceResult:
    """One device's outcome of the last :meth:`GroupRead.run`.

    ``data`` holds the device's bytes when ``ok``, else None: a failed
    device never shows bytes (neither stale ones nor another device's).
    ``status`` is the status word of its reply, or why it failed;
    ``outcome`` what that comes to (an :class:`Outcome`, a str).
    """

    id: int
    address: int
    length: int
    ok: bool
    status: Status
    data: Optional[bytes]
    outcome: Outcome = Outcome.OK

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


class GroupRead:
    """Reads registers of several devices in one cycle.

    Devices are added once; each :meth:`run` takes one cycle (and up to
    ``retries`` more for the devices that failed) and leaves each device's
    outcome in :attr:`results`. A missing or bad reply is reported for its
    device only: the other devices' replies are still taken, and no value
    ever comes from another device than the one it is reported for, nor
    from an earlier cycle. A device silent for several cycles while others
    answer leaves the group request (outcome "absent") and is asked alone
    now and then until it answers (:meth:`set_absence`).

    Faults are events: an error bit that a device's answer carries and its
    previous answer did not has started, one that it no longer carries has
    cleared, each reported once by :meth:`take_events`. Every answer counts,
    in each mode: a sound one (its warning bits 0x01, 0x02, 0x04, 0x20) and
    one failed for its bits of 0x58 (outcome "device_error"); a device that
    did not answer soundly neither starts nor clears a fault. The faults
    present now are in each device's :attr:`health`.

    The work is done by the zqgroup library (``zq::GroupRead``), found in
    the folder zqlib was loaded from. Calls on one group wait for each
    other; runs on one port must take turns (a run is a request and several
    receptions, which another thread's calls on that port would break up).
    """

    def __init__(self, mode: Union[GroupMode, str] = GroupMode.EACH, retries: int = 0) -> None:
        self.mode = GroupMode(mode)
        retries = _check.i32("retries", retries)
        if retries < 0:
            raise ValueError("retries must be 0 or more")
        self._retries = retries
        self._lib = load_group_library()
        handle = self._lib.ZQG_Create(_MODE_CODES[self.mode], retries)
        if not handle:
            raise MemoryError("zqgroup could not make a group")
        self._handle = handle
        self._free = weakref.finalize(self, self._lib.ZQG_Destroy, handle)
        self._devices: List[Tuple[int, int, int]] = []  # (id, address, length), as added
        self._lock = threading.Lock()

    @property
    def retries(self) -> int:
        """The extra attempts a run makes for the devices that failed."""
        return self._retries

    # ---- the group ----------------------------------------------------------
    def add(self, id: int, address: int, length: int) -> int:
        """Adds a device's ``length`` bytes from ``address``; returns its index.

        Raises ValueError when the group cannot take it: a sync read's
        devices share one address and length; a request has at most 143
        parameters; a reply at most 143 data bytes; IDs are 0..253.
        """
        id, address, length = _u8("id", id), _u8("address", address), _u8("length", length)
        with self._lock:
            index = self._lib.ZQG_Add(self._handle, id, address, length)
            if index == -2:
                raise MemoryError("zqgroup could not grow the group")
            if index < 0:
                raise ValueError(self._refusal(id, address, length))
            self._devices.append((id, address, length))
            return index

    def _refusal(self, id: int, address: int, length: int) -> str:
        """Why the library refused a device (it only says that it did)."""
        if length == 0 or length > MAX_PARAMS:
            return f"length {length} is outside 1..{MAX_PARAMS}"
        if id >= BROADCAST_ID:
            return f"id {id} is outside 0..{BROADCAST_ID - 1}"
        if self.mode is GroupMode.SYNC and self._devices and self._devices[0][1:] != (address, length):
            return "a sync read's devices share one address and length"
        return f"the request would exceed {MAX_PARAMS} parameter bytes"

    def set_absence(self, cycles: int, every_ms: float) -> None:
        """When a silent device leaves the group request: after ``cycles``
        cycles in a row without a reply from it while others answered (0:
        never); it is then asked alone at most every ``every_ms`` ms until it
        answers. The defaults: 3 cycles, every 250 ms."""
        cycles = _check.integer("cycles", cycles, 0, 0xFFFFFFFF)
        every_ms = float(every_ms)
        if not math.isfinite(every_ms) or every_ms < 0:
            raise ValueError(f"every_ms {every_ms} must be 0 or more")
        with self._lock:
            self._lib.ZQG_SetAbsence(self._handle, cycles, every_ms)

    def __len__(self) -> int:
        return len(self._devices)

    @property
    def ids(self) -> List[int]:
        return [id for id, _, _ in self._devices]

    @property
    def results(self) -> List[DeviceResult]:
        """Every device's outcome of the last run, in the order added."""
        with self._lock:
            return [self._result(i) for i in range(len(self._devices))]

    def _result(self, index: int) -> DeviceResult:
        id, address, length = self._devices[index]
        ok, outcome = ctypes.c_uint8(), ctypes.c_uint8()
        status, got = ctypes.c_uint16(), ctypes.c_uint32()
        data = (ctypes.c_uint8 * length)()
        self._lib.ZQG_Result(self._handle, index, None, ctypes.byref(ok), ctypes.byref(status),
                             ctypes.byref(outcome), data, length, ctypes.byref(got))
        name = self._lib.ZQG_OutcomeName(outcome.value)
        return DeviceResult(id, address, length, bool(ok.value), Status(status.value),
                            bytes(data) if ok.value else None,
                            Outcome(name.decode("ascii") if name else "other"))

    def __getitem__(self, index: int) -> DeviceResult:
        return self.results[index]

    def __iter__(self) -> Iterator[DeviceResult]:
        return iter(self.results)

    @property
    def health(self) -> List[DeviceHealth]:
        """A snapshot of every device's counters, in the order added."""
        found = []
        with self._lock:
            for i in range(len(self._devices)):
                h = GroupHealth()
                self._lib.ZQG_GetHealth(self._handle, i, ctypes.byref(h))
                found.append(DeviceHealth(
                    successes=h.successes, timeouts=h.timeouts, checksum_errors=h.checksum_errors,
                    device_errors=h.device_errors, other_errors=h.other_errors,
                    last_ms=h.last_ms, worst_ms=h.worst_ms, collisions=h.collisions,
                    departures=h.departures, returns=h.returns, present=bool(h.present),
                    **self._faults(i)))
        return found

    def _faults(self, index: int) -> dict:
        faults = ctypes.c_uint8()
        starts = (ctypes.c_uint32 * 8)()
        self._lib.ZQG_GetFaults(self._handle, index, ctypes.byref(faults), starts)
        return {"faults": faults.value, "fault_starts": tuple(starts)}

    def reset_health(self) -> None:
        """Every counter back to zero, the starts of each fault among them.
        Whether a device is present, its faults present now and the events
        not yet taken are kept: a fault present at the reset is not reported
        again, and its clearing is."""
        with self._lock:
            self._lib.ZQG_ResetHealth(self._handle)

    # ---- faults ---------------------------------------------------------------
    def take_events(self, limit: Optional[int] = None) -> List[FaultEvent]:
        """The fault events since the last call (up to ``limit``), oldest
        first; each is taken once."""
        out: List[FaultEvent] = []
        chunk = (_FaultEvent * 64)()
        with self._lock:
            while limit is None or len(out) < limit:
                want = 64 if limit is None else min(64, limit - len(out))
                n = self._lib.ZQG_TakeEvents(self._handle, chunk, want)
                out += [FaultEvent(e.device, e.id, e.bit, bool(e.started), e.at_ms)
                        for e in chunk[:max(n, 0)]]
                if n < want:
                    break
        return out

    def set_event_capacity(self, capacity: int) -> None:
        """How many events wait at most (64 by default): when that many
        wait, a new one drops the oldest (:attr:`dropped_events`). Set it
        before the first run: the events waiting are dropped."""
        capacity = _check.integer("capacity", capacity, 1, 65536)
        with self._lock:
            if not self._lib.ZQG_SetEventCapacity(self._handle, capacity):
                raise MemoryError("zqgroup could not make the ring of events")

    @property
    def dropped_events(self) -> int:
        """How many events were dropped because too many waited."""
        with self._lock:
            return int(self._lib.ZQG_DroppedEvents(self._handle))

    # ---- a cycle --------------------------------------------------------------
    def run(self, port: Port) -> bool:
        """One cycle, retried up to ``retries`` times for the devices that
        failed; True when every device answered soundly."""
        handle = port._h()  # a closed port is the caller's error: raises
        if not self._devices:
            raise ValueError("no device in the group")
        with self._lock:
            done = self._lib.ZQG_Run(self._handle, handle, port.baudrate, port.timeout_offset)
        if done < 0:
            raise ValueError(f"zqgroup refused the run (line speed {port.baudrate}, "
                             f"offset {port.timeout_offset} ms)")
        return done == 1


@dataclass(frozen=True)
class BusTiming:
    """A bus's cycles so far in a :class:`BusSet`."""

    cycles: int
    failed_cycles: int  #: a device failed, or the write was not sent
    write_failures: int
    last_ms: float
    worst_ms: float
    total_ms: float
    cpu_ms: Optional[float]  #: the bus thread's CPU time; None where the system does not tell
    pinned: bool  #: its thread got the CPU asked for
    realtime: bool  #: its thread got the real-time priority asked for


class BusSet:
    """Several buses cycled at once: a thread a bus, each running its
    :class:`GroupWrite` (if any) and, right behind it, its
    :class:`GroupRead`. :meth:`run` returns when every bus has finished.

    The work is done by zqgroup (``zq::BusSet`` of ``zqlib_buses.hpp``), so
    the reads are the one group-read implementation. While the set runs,
    its ports and groups are its threads': use them only between runs.
    """

    def __init__(self) -> None:
        self._lib = load_group_library()
        handle = self._lib.ZQG_BusSetCreate()
        if not handle:
            raise MemoryError("zqgroup could not make a bus set")
        self._handle = handle
        self._free = weakref.finalize(self, self._lib.ZQG_BusSetDestroy, handle)
        # Kept alive while the set may use them.
        self._buses: List[Tuple[Port, GroupRead, Optional[GroupWrite]]] = []
        self._started = False

    def add(self, port: Port, group: GroupRead, write: Optional[GroupWrite] = None) -> int:
        """Adds a bus; returns its index. Before :meth:`start` only."""
        if self._started:
            raise ValueError("the set runs already: stop it first")
        if not len(group):
            raise ValueError("no device in the group")
        block = bytes(write.block) if write is not None and len(write) else b""
        raw = (ctypes.c_uint8 * max(len(block), 1)).from_buffer_copy(block or b"\0")
        index = self._lib.ZQG_BusSetAdd(self._handle, group._handle, port._h(), port.baudrate,
                                        port.timeout_offset, raw if block else None, len(block))
        if index < 0:
            raise ValueError("zqgroup refused the bus")
        self._buses.append((port, group, write))
        return index

    def update_write(self, bus: int) -> None:
        """Takes the bus's :class:`GroupWrite` data as it is now (the same
        devices), for the next runs."""
        write = self._buses[bus][2]
        if write is None:
            raise ValueError(f"bus {bus} has no write")
        block = bytes(write.block)
        raw = (ctypes.c_uint8 * len(block)).from_buffer_copy(block)
        if not self._lib.ZQG_BusSetWrite(self._handle, bus, raw, len(block)):
            raise ValueError("the write's address, length or devices changed")

    def start(self, cpus: Optional[List[int]] = None, realtime_priority: int = 0) -> None:
        """Starts a thread per bus, pinned to ``cpus[i]`` and at SCHED_FIFO
        ``realtime_priority`` where permitted (:meth:`timing` says what was
        granted)."""
        cpus = list(cpus or [])
        array = (ctypes.c_int32 * max(len(cpus), 1))(*cpus)
        if not self._lib.ZQG_BusSetStart(self._handle, array, len(cpus), _check.i32("realtime_priority", realtime_priority)):
            raise RuntimeError("the bus set did not start (no bus, or running already)")
        self._started = True

    def run(self) -> bool:
        """One cycle on every bus at once: True when every device of every
        bus answered soundly and every write was sent."""
        done = self._lib.ZQG_BusSetRun(self._handle)
        if done < 0:
            raise RuntimeError("the bus set is not started, or a bus overran its cycle")
        return done == 1

    def stop(self) -> None:
        """Stops the threads (after the cycle in progress)."""
        self._lib.ZQG_BusSetStop(self._handle)
        self._started = False

    def __enter__(self) -> "BusSet":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def results(self) -> List[Tuple[int, DeviceResult]]:
        """Every device's outcome of the last cycle: (bus index, result), in
        the order of the buses, then of each group."""
        return [(b, r) for b, (_, group, _) in enumerate(self._buses) for r in group.results]

    def timing(self, bus: int) -> BusTiming:
        t = _BusTiming()
        if not self._lib.ZQG_BusSetTiming(self._handle, bus, ctypes.byref(t)):
            raise IndexError(f"no bus {bus}")
        return BusTiming(t.cycles, t.failed_cycles, t.write_failures, t.last_ms, t.worst_ms,
                         t.total_ms, None if t.cpu_ms < 0 else t.cpu_ms, bool(t.pinned),
                         bool(t.realtime))
