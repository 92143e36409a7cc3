# SPDX-License-Identifier: MIT
"""A port's retry policy (:class:`Retry`) and what it has done
(:class:`RetryCounters`): the rules of zqlib.hpp's ``zq::RetryPolicy``."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Tuple

from . import _check
from .constants import EXCHANGE_ERROR_MASK, Status

#: The failures a policy may name, and the status bits they stand for.
RETRYABLE = {
    "timeout": Status.TIMEOUT,  # no complete reply in time (a lost reply)
    "checksum": Status.CHECKSUM,  # a reply whose checksum did not match
    "id_mismatch": Status.ID_MISMATCH,  # a register reply from another ID
    "noise": Status.INVALID,  # bytes that were no status packet
}

#: The longest pause between two attempts, in ms.
MAX_PAUSE_MS = 60_000

#: Never asked again: a call refused before anything was sent, a port that is
#: closed or failed, a reply of the wrong length (a sound answer of another
#: shape, which comes again).
_NEVER = Status.NOT_READY | Status.PORT | Status.BAD_ID | Status.LENGTH


def retryable(status: int, on: int) -> bool:
    """Whether a failed call whose status word is ``status`` is asked again
    for under ``on`` (status bits of :data:`RETRYABLE`). A sound reply from
    the device asked whose error bits failed the call is its answer, and
    never asked again."""
    if status & _NEVER:
        return False
    not_its_answer = status & (Status.TIMEOUT | Status.CHECKSUM | Status.ID_MISMATCH)
    if not not_its_answer and status & EXCHANGE_ERROR_MASK:
        return False
    return bool(status & on)


@dataclass(frozen=True)
class Retry:
    """How a port's reads, writes and pings ride out a failure of the line:
    ``count`` attempts more at most, for the failures named in ``on`` only
    (``"timeout"``, ``"checksum"``, ``"id_mismatch"``, ``"noise"``), each
    after ``pause_ms`` (0..60,000). ``Retry()`` asks nothing again, as the
    library's functions do; ``Retry(2)`` asks twice more after a timeout or
    a broken checksum. A bad value raises TypeError or ValueError."""

    count: int = 0
    on: Tuple[str, ...] = ("timeout", "checksum")  #: also one name, or any iterable of names
    pause_ms: float = 0

    def __post_init__(self) -> None:
        count = _check.integer("retry count", self.count, 0, 2**31 - 1)
        on: object = self.on
        if not isinstance(on, str) and not hasattr(on, "__iter__"):
            raise TypeError(f"retry on must be names of failures, not {type(on).__name__}")
        names = (on,) if isinstance(on, str) else tuple(on)  # type: ignore[call-overload]
        for name in names:
            if name not in RETRYABLE:
                raise ValueError(f"retry on {name!r}: not one of {', '.join(RETRYABLE)}")
        pause = self.pause_ms
        if isinstance(pause, bool) or not isinstance(pause, (int, float)):
            raise TypeError(f"retry pause_ms must be a number, not {type(pause).__name__}")
        if not (math.isfinite(pause) and 0 <= pause <= MAX_PAUSE_MS):
            raise ValueError(f"retry pause_ms {pause} is outside 0..{MAX_PAUSE_MS}")
        object.__setattr__(self, "count", count)
        object.__setattr__(self, "on", tuple(n for n in RETRYABLE if n in names))
        object.__setattr__(self, "pause_ms", float(pause))

    @property
    def bits(self) -> Status:
        """The status bits of ``on``."""
        bits = Status(0)
        for name in self.on:
            bits |= RETRYABLE[name]
        return bits


@dataclass(frozen=True)
class RetryCounters:
    """What a port's retry policy has done since the port was opened, or
    since ``reset_retry_counters()``. Every read, write and ping made
    through the port counts, whatever its policy."""

    calls: int = 0
    retries: int = 0  #: attempts after a call's first
    recovered: int = 0  #: calls that succeeded after a retry
    failed: int = 0  #: calls that failed after every attempt they were allowed
