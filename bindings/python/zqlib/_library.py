# SPDX-License-Identifier: MIT
"""Finding the zqlib shared library and declaring its 19 functions, and
the group-read library zqgroup beside it (its ZQG_ functions).

Every function gets its ``argtypes`` and ``restype``: without them ctypes
takes every result for a C ``int``, which cuts the port pointer returned by
``ZQ_OpenPort`` (or a group from ``ZQG_Create``) to 32 bits on a 64-bit host.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import sysconfig
import threading
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

u8p = ctypes.POINTER(ctypes.c_uint8)
u16p = ctypes.POINTER(ctypes.c_uint16)
u32p = ctypes.POINTER(ctypes.c_uint32)
_port = ctypes.c_void_p  # ComPort *: opaque, only ever passed back
_bool = ctypes.c_uint8  # ZQ_BOOL: one byte, 1 success, 0 failure

#: name -> (restype, argtypes), in the order of zqlib.h.
FUNCTIONS: Dict[str, Tuple[object, Sequence[object]]] = {
    "ZQ_OpenPort": (_port, (ctypes.c_char_p, ctypes.c_int32)),
    "ZQ_ClosePort": (_bool, (_port,)),
    "ZQ_Active": (_bool, (_port,)),
    "ZQ_SetBaudrate": (_bool, (_port, ctypes.c_int32)),
    "ZQ_SetTimeOutOffset": (None, (_port, ctypes.c_int32)),
    "GetQueryPerformanceCounter": (ctypes.c_double, ()),
    "ZQ_TxPacket": (_bool, (_port, ctypes.c_uint8, ctypes.c_uint8, u8p, ctypes.c_uint32, u16p)),
    "ZQ_RxPacket": (_bool, (_port, u8p, ctypes.c_uint32, u32p, ctypes.c_uint32, u16p)),
    "ZQ_ReadBlockData": (_bool, (_port, ctypes.c_uint8, ctypes.c_uint16, u8p, ctypes.c_uint32, u16p)),
    "ZQ_ReadWordData": (_bool, (_port, ctypes.c_uint8, ctypes.c_uint16, u16p, u16p)),
    "ZQ_ReadByteData": (_bool, (_port, ctypes.c_uint8, ctypes.c_uint16, u8p, u16p)),
    "ZQ_WriteBlockData": (_bool, (_port, ctypes.c_uint8, ctypes.c_uint16, u8p, ctypes.c_uint32, u16p)),
    "ZQ_WriteWordData": (_bool, (_port, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint16, u16p)),
    "ZQ_WriteByteData": (_bool, (_port, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint8, u16p)),
    "ZQ_Ping": (_bool, (_port, ctypes.c_uint8, u16p)),
    "ZQ_Reset": (_bool, (_port, ctypes.c_uint8, u16p)),
    "ZQ_WriteSyncData": (_bool, (_port, u8p, ctypes.c_uint32, u16p)),
    "ZQ_ReadSyncData": (_bool, (_port, u8p, ctypes.c_uint32, u8p, u16p)),
    "ZQ_Ping2": (_bool, (_port, u32p, u8p, u16p)),
}


_group = ctypes.c_void_p  # ZQG_Group *: opaque, only ever passed back


class GroupHealth(ctypes.Structure):
    """ZQG_Health of zqgroup.h."""

    _fields_ = [
        ("last_ms", ctypes.c_double),
        ("worst_ms", ctypes.c_double),
        ("successes", ctypes.c_uint32),
        ("timeouts", ctypes.c_uint32),
        ("checksum_errors", ctypes.c_uint32),
        ("device_errors", ctypes.c_uint32),
        ("other_errors", ctypes.c_uint32),
        ("collisions", ctypes.c_uint32),
        ("departures", ctypes.c_uint32),
        ("returns", ctypes.c_uint32),
        ("present", ctypes.c_uint32),
    ]


class FaultEvent(ctypes.Structure):
    """ZQG_FaultEvent of zqgroup.h."""

    _fields_ = [
        ("at_ms", ctypes.c_double),
        ("device", ctypes.c_uint32),
        ("id", ctypes.c_uint8),
        ("bit", ctypes.c_uint8),
        ("started", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8),
    ]


class BusTiming(ctypes.Structure):
    """ZQG_BusTiming of zqgroup.h."""

    _fields_ = [
        ("last_ms", ctypes.c_double),
        ("worst_ms", ctypes.c_double),
        ("total_ms", ctypes.c_double),
        ("cpu_ms", ctypes.c_double),
        ("cycles", ctypes.c_uint64),
        ("failed_cycles", ctypes.c_uint64),
        ("write_failures", ctypes.c_uint64),
        ("pinned", ctypes.c_uint32),
        ("realtime", ctypes.c_uint32),
    ]


_bus_set = ctypes.c_void_p  # ZQG_BusSet *: opaque

#: zqgroup's functions: name -> (restype, argtypes), in the order of zqgroup.h.
GROUP_FUNCTIONS: Dict[str, Tuple[object, Sequence[object]]] = {
    "ZQG_Create": (_group, (ctypes.c_uint8, ctypes.c_int32)),
    "ZQG_Destroy": (None, (_group,)),
    "ZQG_Add": (ctypes.c_int32, (_group, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint8)),
    "ZQG_Size": (ctypes.c_uint32, (_group,)),
    "ZQG_SetAbsence": (_bool, (_group, ctypes.c_uint32, ctypes.c_double)),
    "ZQG_Run": (ctypes.c_int32, (_group, _port, ctypes.c_int32, ctypes.c_int32)),
    "ZQG_Result": (_bool, (_group, ctypes.c_uint32, u8p, u8p, u16p, u8p, u8p, ctypes.c_uint32, u32p)),
    "ZQG_GetHealth": (_bool, (_group, ctypes.c_uint32, ctypes.POINTER(GroupHealth))),
    "ZQG_ResetHealth": (_bool, (_group,)),
    "ZQG_GetFaults": (_bool, (_group, ctypes.c_uint32, u8p, u32p)),
    "ZQG_TakeEvents": (ctypes.c_int32, (_group, ctypes.POINTER(FaultEvent), ctypes.c_uint32)),
    "ZQG_SetEventCapacity": (_bool, (_group, ctypes.c_uint32)),
    "ZQG_DroppedEvents": (ctypes.c_uint64, (_group,)),
    "ZQG_ErrorBitName": (ctypes.c_char_p, (ctypes.c_uint8,)),
    "ZQG_OutcomeName": (ctypes.c_char_p, (ctypes.c_uint8,)),
    "ZQG_BusSetCreate": (_bus_set, ()),
    "ZQG_BusSetDestroy": (None, (_bus_set,)),
    "ZQG_BusSetAdd": (ctypes.c_int32, (_bus_set, _group, _port, ctypes.c_int32, ctypes.c_int32, u8p,
                                       ctypes.c_uint32)),
    "ZQG_BusSetWrite": (_bool, (_bus_set, ctypes.c_uint32, u8p, ctypes.c_uint32)),
    "ZQG_BusSetStart": (_bool, (_bus_set, ctypes.POINTER(ctypes.c_int32), ctypes.c_uint32, ctypes.c_int32)),
    "ZQG_BusSetRun": (ctypes.c_int32, (_bus_set,)),
    "ZQG_BusSetStop": (_bool, (_bus_set,)),
    "ZQG_BusSetTiming": (_bool, (_bus_set, ctypes.c_uint32, ctypes.POINTER(BusTiming))),
}


class LibraryNotFoundError(OSError):
    """The shared library was not found, or none of the candidates loads."""


def library_names() -> List[str]:
    """File names of the library for this platform and interpreter width."""
    if sys.platform == "win32":
        return ["zqlib_x64.dll" if sys.maxsize > 2**32 else "zqlib_x32.dll"]
    if sys.platform == "darwin":
        return ["libzqlib.0.dylib", "libzqlib.dylib"]
    return ["libzqlib.so.0", "libzqlib.so"]


def candidates() -> List[str]:
    """Where the library is looked for, in order.

    ``ZQLIB_PATH`` (a file, or a folder holding the library) replaces the
    search entirely; otherwise: beside this package, then the system's own
    search (the loader's folders, ``ldconfig``'s cache, ``PATH`` on Windows),
    then ``lib/`` under the Python prefix and under ``/usr/local``.
    """
    names = library_names()
    explicit = os.environ.get("ZQLIB_PATH")
    if explicit:
        path = Path(explicit)
        return [str(path / name) for name in names] if path.is_dir() else [str(path)]

    found: List[str] = [str(Path(__file__).resolve().parent / name) for name in names]
    if sys.platform != "win32":
        system = ctypes.util.find_library("zqlib")
        if system:
            found.append(system)
    found.extend(names)  # the loader's own search
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for prefix in dict.fromkeys([sys.prefix, "/usr/local"]):
        for libdir in ("lib/" + multiarch if multiarch else None, "lib", "bin"):
            if libdir:
                found.extend(str(Path(prefix) / libdir / name) for name in names)
    return list(dict.fromkeys(found))


def _open(path: str) -> ctypes.CDLL:
    # errno / GetLastError() kept per call: ZQ_OpenPort says through them
    # why it failed.
    if sys.platform == "win32" and sys.maxsize <= 2**32:
        return ctypes.WinDLL(path, use_last_error=True)  # __stdcall on 32-bit Windows
    if sys.platform == "win32":
        return ctypes.CDLL(path, use_last_error=True)
    return ctypes.CDLL(path, use_errno=True)


def declare(lib: ctypes.CDLL, functions: Optional[Dict[str, Tuple[object, Sequence[object]]]] = None
            ) -> ctypes.CDLL:
    """Sets ``argtypes`` and ``restype`` of all 19 functions (or of
    ``functions``) on ``lib``."""
    for name, (restype, argtypes) in (FUNCTIONS if functions is None else functions).items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = list(argtypes)
    return lib


_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def load_library() -> ctypes.CDLL:
    """The shared library with all functions declared (loaded once)."""
    global _library
    with _lock:
        if _library is None:
            tried: List[str] = []
            for path in candidates():
                if os.sep in path and not os.path.exists(path):
                    tried.append(f"{path}: no such file")
                    continue
                try:
                    _library = declare(_open(path))
                    break
                except (OSError, AttributeError) as err:
                    tried.append(f"{path}: {err}")
            else:
                raise LibraryNotFoundError(
                    "zqlib shared library not found (set ZQLIB_PATH to the file or its folder); tried:\n  "
                    + "\n  ".join(tried)
                )
        return _library


def library_path() -> str:
    """The file the loaded library was opened from (on Linux resolved through
    the process's mappings when the loader searched for it by name)."""
    name = str(load_library()._name)
    if not os.path.isabs(name) and sys.platform.startswith("linux"):
        try:
            with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
                for line in maps:
                    fields = line.split()
                    base = os.path.basename(fields[-1]) if len(fields) >= 6 else ""
                    if base == name or base.startswith(name + "."):
                        return fields[-1]
        except OSError:
            pass
    return name


def group_library_names() -> List[str]:
    """File names of the group-read library for this platform and width."""
    if sys.platform == "win32":
        return ["zqgroup_x64.dll" if sys.maxsize > 2**32 else "zqgroup_x32.dll"]
    if sys.platform == "darwin":
        return ["libzqgroup.0.dylib", "libzqgroup.dylib"]
    return ["libzqgroup.so.0", "libzqgroup.so"]


def group_candidates() -> List[str]:
    """Where the group-read library is looked for, in order.

    ``ZQGROUP_PATH`` (a file, or a folder holding it) replaces the search;
    otherwise: the folder zqlib was loaded from (they are built and
    installed side by side), then beside this package, then the system's
    own search.
    """
    names = group_library_names()
    explicit = os.environ.get("ZQGROUP_PATH")
    if explicit:
        path = Path(explicit)
        return [str(path / name) for name in names] if path.is_dir() else [str(path)]
    found: List[str] = []
    zqlib = library_path()
    if os.path.isabs(zqlib) or os.path.dirname(zqlib):  # a path, not a bare name
        found.extend(str(Path(zqlib).resolve().parent / name) for name in names)
    found.extend(str(Path(__file__).resolve().parent / name) for name in names)
    found.extend(names)  # the loader's own search
    return list(dict.fromkeys(found))


_group_library: Optional[ctypes.CDLL] = None


def load_group_library() -> ctypes.CDLL:
    """The group-read library with its functions declared (loaded once,
    after zqlib, which it links)."""
    global _group_library
    load_library()
    places = group_candidates()
    with _lock:
        if _group_library is None:
            tried: List[str] = []
            for path in places:
                if os.sep in path and not os.path.exists(path):
                    tried.append(f"{path}: no such file")
                    continue
                try:
                    _group_library = declare(_open(path), GROUP_FUNCTIONS)
                    break
                except (OSError, AttributeError) as err:
                    tried.append(f"{path}: {err}")
            else:
                raise LibraryNotFoundError(
                    "zqgroup shared library (the group reads) not found: it is installed beside "
                    "zqlib (set ZQGROUP_PATH to the file or its folder); tried:\n  "
                    + "\n  ".join(tried)
                )
        return _group_library
