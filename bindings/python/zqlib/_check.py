# SPDX-License-Identifier: MIT
"""Argument checks: every value is checked for its type and range before
anything is allocated or sent; a bad one raises TypeError or ValueError."""

from __future__ import annotations

import operator
import os
from typing import Iterable, Union

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Bytes = Union[bytes, bytearray, memoryview, Iterable[int]]


def integer(name: str, value: object, low: int, high: int) -> int:
    """``value`` as an int within ``low..high``: a float, a bool or a str is
    a TypeError (no silent truncation), a value outside a ValueError."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    number = operator.index(value)  # type: ignore[arg-type]
    if not low <= number <= high:
        raise ValueError(f"{name} {number} is outside {low}..{high}")
    return number


def u8(name: str, value: object) -> int:
    return integer(name, value, 0, 0xFF)


def u16(name: str, value: object) -> int:
    return integer(name, value, 0, 0xFFFF)


def i32(name: str, value: object) -> int:
    return integer(name, value, -(2**31), 2**31 - 1)


def data(name: str, value: object, low: int, high: int) -> bytes:
    """Bytes given as bytes, bytearray, memoryview or a sequence of ints
    0..255, ``low..high`` of them. An int is a TypeError (``bytes(3)``
    would be three zero bytes), as is a str."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        raw = bytes(value)
    elif isinstance(value, (str, int)) or not hasattr(value, "__iter__"):
        raise TypeError(f"{name} must be bytes or a sequence of ints, not {type(value).__name__}")
    else:
        items = list(value)  # type: ignore[call-overload]
        if len(items) > high:
            raise ValueError(f"{name}: {len(items)} bytes, at most {high}")
        raw = bytes(u8(f"{name}[{i}]", item) for i, item in enumerate(items))
    if not low <= len(raw) <= high:
        raise ValueError(f"{name}: {len(raw)} bytes, {low}..{high} allowed")
    return raw


def path(value: object) -> bytes:
    """A device path as the bytes given to the library; NUL inside is a ValueError."""
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"path must be str, bytes or os.PathLike, not {type(value).__name__}")
    raw = os.fsencode(value)
    if b"\0" in raw:
        raise ValueError(f"path {os.fsdecode(raw)!r} holds a NUL character")
    if not raw:
        raise ValueError("path is empty")
    return raw
