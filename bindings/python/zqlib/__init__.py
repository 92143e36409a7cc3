# SPDX-License-Identifier: MIT
"""zqlib: a chain of addressable devices on one half-duplex serial line.

Pure Python over the zqlib shared library (ctypes)::

    with zqlib.Port("/dev/ttyUSB0", 1_000_000) as port:
        position = port.read_word(1, 0x24)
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
    INST_BULK_READ,
    INST_SYNC_READ,
    DeviceHealth,
    DeviceResult,
    GroupMode,
    GroupRead,
    GroupWrite,
)
from .port import Port, ScanEntry, SyncReadEntry, ZQError, clock_ms

__version__ = "0.1.0"

__all__ = [
    "BROADCAST_ID", "DEVICE_MASK", "DeviceHealth", "DeviceResult", "GroupMode", "GroupRead",
    "GroupWrite", "INST_BULK_READ", "INST_SYNC_READ", "EXCHANGE_ERROR_MASK", "FUNCTIONS", "Instruction",
    "LibraryNotFoundError", "MAX_PARAMS", "MAX_PORTS", "Port", "RX_ERROR_MASK",
    "SCAN_ENTRY_SIZE", "ScanEntry", "Status", "SyncReadEntry", "ZQError", "candidates",
    "clock_ms", "library_path", "load_library", "status_names",
]
