# SPDX-License-Identifier: MIT
"""A Port's retry policy against simulated devices: which failures of a
single read, write or ping are asked again, how often, what the counters
say, and what the host put on the wire for it."""

from __future__ import annotations

import time
from typing import Callable, Dict, Optional, Type

import pytest

import zqlib
from zqlib import Retry, RetryCounters, ZQChecksumError, ZQDeviceError, ZQError, ZQTimeout

from conftest import OFFSET_MS

ADDRESS, VALUE = 0x1E, 0x0155  # goal position: read and written
ALL = ("timeout", "checksum", "id_mismatch", "noise")


def packet(id: int, instruction: int, *params: int) -> bytes:
    body = bytes([id, len(params) + 2, instruction, *params])
    return b"\xff\xff" + body + bytes([~sum(body) & 0xFF])


CALLS: Dict[str, Callable[[zqlib.Port], object]] = {
    "read": lambda port: port.read_word(1, ADDRESS),
    "write": lambda port: port.write_word(1, ADDRESS, VALUE),
    "ping": lambda port: port.ping(1),
    "reset": lambda port: port.reset(1),
}
REQUESTS = {
    "read": packet(1, 0x02, ADDRESS, 2),
    "write": packet(1, 0x03, ADDRESS, VALUE & 0xFF, VALUE >> 8),
    "ping": packet(1, 0x01),
    "reset": packet(1, 0x06),
}

# Each case: the call, the simulator's requests that shape device 1's
# replies (a fault on one reply in k, the k-th, 2k-th, ...), the policy, how
# each call in turn ends (None: it succeeded; else the exception), the
# requests the host wrote, and the counters.
CASES = [
    ("no policy: a lost reply fails", "read", ["FAULT 1 1 silent", "FAULTEVERY 1 1 2"], None,
     [None, ZQTimeout, None], 3, (3, 0, 0, 1)),
    ("a lost read reply", "read", ["FAULT 1 1 silent", "FAULTEVERY 1 1 2"], Retry(1),
     [None, None, None], 5, (3, 2, 2, 0)),
    ("a lost write reply", "write", ["FAULT 1 1 silent", "FAULTEVERY 1 1 2"], Retry(1),
     [None, None, None], 5, (3, 2, 2, 0)),
    ("a lost ping reply", "ping", ["FAULT 1 1 silent", "FAULTEVERY 1 1 2"], Retry(1),
     [None, None, None], 5, (3, 2, 2, 0)),
    ("a broken checksum", "read", ["FAULT 1 1 badsum", "FAULTEVERY 1 1 2"], Retry(1),
     [None, None, None], 5, (3, 2, 2, 0)),
    ("timeout-only: a broken checksum", "read", ["FAULT 1 1 badsum", "FAULTEVERY 1 1 2"],
     Retry(1, on="timeout"), [None, ZQChecksumError, None], 3, (3, 0, 0, 1)),
    ("every reply lost: 1 + 2 attempts", "read", ["FAULT 1 1 silent"], Retry(2),
     [ZQTimeout], 3, (1, 2, 0, 1)),
    ("a read's error bit", "read", ["ERROR 1 1 0x08"], Retry(3, on=ALL), [ZQDeviceError], 1,
     (1, 0, 0, 1)),
    ("a ping's error bit", "ping", ["ERROR 1 1 0x40"], Retry(3, on=ALL), [ZQDeviceError], 1,
     (1, 0, 0, 1)),
    ("a reply of the wrong length", "read", ["FAULT 1 1 length 1"], Retry(3, on=ALL), [ZQError],
     1, (1, 0, 0, 1)),
    ("a reset: made once", "reset", ["FAULT 1 1 silent"], Retry(3, on=ALL), [ZQTimeout], 1,
     (0, 0, 0, 0)),
    ("another ID, by default", "read", ["FAULT 1 1 wrongid 9", "FAULTEVERY 1 1 2"], Retry(1),
     [None, ZQError, None], 3, (3, 0, 0, 1)),
    ("another ID, named", "read", ["FAULT 1 1 wrongid 9", "FAULTEVERY 1 1 2"],
     Retry(1, on=("timeout", "checksum", "id_mismatch")), [None, None, None], 5, (3, 2, 2, 0)),
    ("noise, by default", "read", ["FAULT 1 1 garbage 0 0102030405060708", "FAULTEVERY 1 1 2"],
     Retry(1), [None, ZQError, None], 3, (3, 0, 0, 1)),
    ("noise, named", "read", ["FAULT 1 1 garbage 0 0102030405060708", "FAULTEVERY 1 1 2"],
     Retry(1, on=("timeout", "noise")), [None, None, None], 5, (3, 2, 2, 0)),
]


@pytest.mark.parametrize("what, call, setup, policy, ends, requests, counters", CASES,
                         ids=[case[0] for case in CASES])
def test_only_the_failures_of_the_policy_are_asked_again_as_often_as_it_says(
        sim, bus_name: str, what: str, call: str, setup: list, policy: Optional[Retry],
        ends: list, requests: int, counters: tuple) -> None:
    sim.request("RESET")
    sim.request("ADD 1 1")
    with zqlib.Port(bus_name, 1_000_000, retry=policy) as port:
        port.timeout_offset = OFFSET_MS
        for line in setup:
            sim.request(line)
        sim.request("CLEAR 1")
        for expected in ends:
            error: Optional[Type[BaseException]] = None
            try:
                result = CALLS[call](port)
                if call == "read":
                    assert result == 0x0200  # the default goal position
            except ZQError as raised:
                error = type(raised)
            assert error is expected
        assert port.retry_counters == RetryCounters(*counters)
        wire = REQUESTS[call] * requests
        assert bytes.fromhex(sim.request(f"LOG 1 {len(wire)} 1000")) == wire
        if call == "write":
            assert sim.get(1, ADDRESS, 2) == bytes([VALUE & 0xFF, VALUE >> 8])
        port.reset_retry_counters()
        assert port.retry_counters == RetryCounters()


def test_the_pause_comes_before_each_new_attempt(sim, bus_name: str) -> None:
    sim.request("RESET")
    sim.request("ADD 1 1")
    sim.request("FAULT 1 1 badsum")  # every reply: the call fails in the end
    with zqlib.Port(bus_name, 1_000_000, retry=Retry(2, pause_ms=250)) as port:
        port.timeout_offset = OFFSET_MS
        start = time.monotonic()
        with pytest.raises(ZQChecksumError):
            port.read_word(1, ADDRESS)
        assert time.monotonic() - start >= 0.5
        assert port.retry_counters == RetryCounters(1, 2, 0, 1)


@pytest.mark.parametrize("arguments, error", [
    ({"count": -1}, ValueError),
    ({"count": 1.5}, TypeError),
    ({"count": True}, TypeError),
    ({"on": ("timeout", "length")}, ValueError),
    ({"on": 3}, TypeError),
    ({"pause_ms": -1}, ValueError),
    ({"pause_ms": float("nan")}, ValueError),
    ({"pause_ms": 60_001}, ValueError),
    ({"pause_ms": "1"}, TypeError),
])
def test_a_bad_policy_is_refused(arguments: dict, error: type) -> None:
    with pytest.raises(error):
        Retry(**arguments)


def test_a_policy_keeps_its_names_in_order_and_the_port_takes_only_a_policy(port) -> None:
    assert port.retry == Retry() and port.retry.count == 0, "no retry by default"
    assert Retry(on="checksum").on == ("checksum",)
    assert Retry(on=["noise", "timeout"]).on == ("timeout", "noise")
    port.retry = Retry(2, pause_ms=1)
    assert port.retry.count == 2
    port.retry = None
    assert port.retry == Retry()
    with pytest.raises(TypeError):
        port.retry = 2  # type: ignore[assignment]
