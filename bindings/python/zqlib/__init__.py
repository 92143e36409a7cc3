# SPDX-License-Identifier: MIT
"""zqlib: a chain of addressable devices on one half-duplex serial line.

Pure Python over the zqlib shared library (ctypes)::

    with zqlib.Port("/dev/ttyUSB0", 1_000_000) as port:
        position = port.read(1, "present_position")
        port.write(1, "goal_position", 700)

Registers are named by a register map (the built-in one, or a JSON file of
another device model: ``Port(path, registers="model.json")``). A failed call
raises a :class:`ZQError`: :class:`ZQTimeout`, :class:`ZQChecksumError`,
:class:`ZQDeviceError` or :class:`ZQPortError`; a bad argument raises
TypeError or ValueError before anything is sent. ``Port(path, retry=Retry(2))``
asks a read, write or ping twice more after a timeout or a broken checksum.
"""

from ._library import FUNCTIONS, LibraryNotFoundError, candidates, library_path, load_library
from .constants import (
    BROADCAST_ID,
    DEVICE_MASK,
    EXCHANGE_ERROR_MASK,
    MAX_PARAMS,
    MAX_PORTS,
    RX_ERROR_MASK,
    SCAN_ENTRY_SIZE,
    Instruction,
    Status,
    status_names,
)
from .group import (
    ERROR_BIT_NAMES,
    INST_BULK_READ,
    INST_SYNC_READ,
    BusSet,
    BusTiming,
    DeviceHealth,
    DeviceResult,
    FaultEvent,
    GroupMode,
    GroupRead,
    GroupWrite,
    Outcome,
)
from .errors import ZQChecksumError, ZQDeviceError, ZQError, ZQPortError, ZQTimeout
from .port import Port, ScanEntry, SyncReadEntry, clock_ms, resolve_port_name
from .registers import Register, RegisterMap, builtin_map, model_map, model_maps, user_models_dir
from .retry import Retry, RetryCounters

__version__ = "0.1.0"

__all__ = [
    "BROADCAST_ID", "BusSet", "BusTiming", "DEVICE_MASK", "DeviceHealth", "DeviceResult", "ERROR_BIT_NAMES",
    "FaultEvent", "GroupMode", "GroupRead", "GroupWrite", "INST_BULK_READ", "INST_SYNC_READ", "EXCHANGE_ERROR_MASK", "FUNCTIONS", "Instruction",
    "LibraryNotFoundError", "MAX_PARAMS", "MAX_PORTS", "Outcome", "Port", "RX_ERROR_MASK", "Register",
    "RegisterMap", "Retry", "RetryCounters", "SCAN_ENTRY_SIZE", "ScanEntry", "Status", "SyncReadEntry",
    "ZQChecksumError", "ZQDeviceError", "ZQError", "ZQPortError", "ZQTimeout", "builtin_map", "candidates",
    "clock_ms", "library_path", "load_library", "model_map", "model_maps", "resolve_port_name",
    "status_names", "user_models_dir",
]
