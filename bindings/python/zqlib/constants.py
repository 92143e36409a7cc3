# SPDX-License-Identifier: MIT
"""Status word bits, instruction codes and limits, as in ``zqlib.h``."""

from __future__ import annotations

import enum
from typing import List

#: The device's error byte of the last accepted reply (low byte of a status word).
DEVICE_MASK = 0x00FF
#: Error-byte bits that fail a reception.
RX_ERROR_MASK = 0x50
#: Error-byte bits that fail a register exchange.
EXCHANGE_ERROR_MASK = 0x58
#: The ID every device listens to.
BROADCAST_ID = 0xFE
#: Largest parameter count of one instruction packet.
MAX_PARAMS = 143
#: Largest number of ports open at once.
MAX_PORTS = 256
#: Bytes per scan result entry (ID, then a status word low byte first).
SCAN_ENTRY_SIZE = 3


class Status(enum.IntFlag):
    """The high byte of the 16-bit status word: why a call failed.

    The low byte (``DEVICE_MASK``) carries the device's error byte; its bits
    keep their numeric value in a ``Status``.
    """

    TIMEOUT = 0x0100  #: no complete reply in time
    CHECKSUM = 0x0200  #: the reply's checksum does not match
    PORT = 0x0400  #: port not open, write failed, null receive buffer
    INVALID = 0x0800  #: bad header, bad pointer or size, device error
    LENGTH = 0x1000  #: count out of range or reply of wrong length
    ID_MISMATCH = 0x2000  #: the reply came from another ID
    BAD_ID = 0x4000  #: ID not allowed for this operation
    NOT_READY = 0x8000  #: null port, or no port open


class Instruction(enum.IntEnum):
    """Instruction codes the library sends."""

    PING = 0x01
    READ = 0x02
    WRITE = 0x03
    RESET = 0x06
    SYNC_WRITE = 0x83


def status_names(status: int) -> List[str]:
    """Decodes a status word: the names of its high-byte bits in ascending
    order, then ``"DEVICE_ERROR_0xNN"`` when the device's error byte is not 0.

    >>> status_names(0x2108)
    ['TIMEOUT', 'ID_MISMATCH', 'DEVICE_ERROR_0x08']
    """
    names = [flag.name for flag in Status if status & flag.value and flag.name]
    if status & DEVICE_MASK:
        names.append(f"DEVICE_ERROR_0x{status & DEVICE_MASK:02X}")
    return names
