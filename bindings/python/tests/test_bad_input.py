# SPDX-License-Identifier: MIT
"""Bad arguments to the Python API raise the documented exception before
anything is sent: types, ranges, counts, paths, closed and replaced ports."""

from __future__ import annotations

import os
from typing import Callable

import pytest

import zqlib
from zqlib import Status

HUGE = 2**32 - 1

# Each case: the call on an open port, and the exception it must raise.
BAD_CALLS = [
    # types: no silent truncation or conversion
    ("float id", lambda p: p.ping(1.9), TypeError),
    ("bool id", lambda p: p.ping(True), TypeError),
    ("str id", lambda p: p.read_byte("1", 0), TypeError),
    ("float value", lambda p: p.write_word(1, 0x1E, 600.7), TypeError),
    ("float address", lambda p: p.read_word(1, 36.0), TypeError),
    ("int where bytes are due", lambda p: p.write_block(1, 0x40, 2), TypeError),
    ("str where bytes are due", lambda p: p.write_block(1, 0x40, "ab"), TypeError),
    ("int as a device's sync bytes", lambda p: p.sync_write(0x40, {1: 3}), TypeError),
    ("list as sync_write data", lambda p: p.sync_write(0x40, [b"\x01"]), TypeError),
    ("float count", lambda p: p.read_block(1, 0, 2.0), TypeError),
    ("str as sync_read ids", lambda p: p.sync_read(0x30, 1, "12"), TypeError),
    ("float in a byte list", lambda p: p.write_block(1, 0x40, [1, 2.5]), TypeError),
    ("float timeout offset", lambda p: setattr(p, "timeout_offset", 1.5), TypeError),
    ("float register value", lambda p: p.write(1, "goal_position", 700.0), TypeError),
    ("int register name", lambda p: p.read(1, 0x24), TypeError),
    # ranges
    ("id above 255", lambda p: p.ping(256), ValueError),
    ("negative id", lambda p: p.read_byte(-1, 0), ValueError),
    ("address above 255", lambda p: p.read_word(1, 0x124), ValueError),
    ("address of a write above 255", lambda p: p.write_byte(1, 0x130, 1), ValueError),
    ("byte value 256", lambda p: p.write_byte(1, 0x30, 256), ValueError),
    ("negative word value", lambda p: p.write_word(1, 0x30, -1), ValueError),
    ("byte in a list above 255", lambda p: p.write_block(1, 0x40, [1, 256]), ValueError),
    ("baud rate above 32 bits", lambda p: p.set_baudrate(2**31), ValueError),
    ("timeout offset above 32 bits", lambda p: setattr(p, "timeout_offset", 2**31), ValueError),
    # counts and lengths: refused before a buffer is allocated
    ("read of 0 bytes", lambda p: p.read_block(1, 0, 0), ValueError),
    ("read of 144 bytes", lambda p: p.read_block(1, 0, 144), ValueError),
    ("negative count", lambda p: p.read_block(1, 0, -1), ValueError),
    ("huge count", lambda p: p.read_block(1, 0, HUGE), ValueError),
    ("huge receive buffer", lambda p: p.rx_packet(5, HUGE), ValueError),
    ("empty write", lambda p: p.write_block(1, 0x30, b""), ValueError),
    ("write of 143 bytes", lambda p: p.write_block(1, 0x30, bytes(143)), ValueError),
    ("sync write of 144 bytes", lambda p: p.sync_write_block(bytes(144)), ValueError),
    ("sync write of no device", lambda p: p.sync_write(0x30, {}), ValueError),
    ("sync write of unequal lengths", lambda p: p.sync_write(0x30, {1: b"\x01", 2: b"\x01\x02"}), ValueError),
    ("sync write past one packet", lambda p: p.sync_write(0x30, {i: bytes(10) for i in range(13)}), ValueError),
    ("sync read of no device", lambda p: p.sync_read(0, 1, []), ValueError),
    ("sync read of 256 bytes", lambda p: p.sync_read(0, 256, [1]), ValueError),
    ("scan capacity 0", lambda p: p.scan(capacity=0), ValueError),
    ("scan capacity 255", lambda p: p.scan(capacity=255), ValueError),
    ("huge scan capacity", lambda p: p.scan(capacity=HUGE), ValueError),
    ("parameters past one packet", lambda p: p.tx_packet(1, 1, bytes(144)), ValueError),
    # names: the register's access and range
    ("write of a read-only register", lambda p: p.write(1, "present_position", 1), ValueError),
    ("goal above the register's range", lambda p: p.write(1, "goal_position", 1024), ValueError),
    ("id 254 by name", lambda p: p.write(1, "id", 254), ValueError),
    ("byte register above 255", lambda p: p.write(1, "return_delay", 256), ValueError),
    ("unknown register", lambda p: p.read(1, "no_such_register"), KeyError),
    # group objects: checked as they are filled, before the port is used
    ("group write: an int for bytes", lambda p: zqlib.GroupWrite(0x1E, 2).add(1, 3), TypeError),
    ("group write: a float id", lambda p: zqlib.GroupWrite(0x1E, 2).add(1.0, b"\0\0"), TypeError),
    ("group read: address above 255",
     lambda p: zqlib.GroupRead(zqlib.GroupMode.EACH).add(1, 0x124, 2), ValueError),
    ("group read: a float length",
     lambda p: zqlib.GroupRead(zqlib.GroupMode.EACH).add(1, 0x24, 2.0), TypeError),
]


def assert_nothing_sent(port: zqlib.Port, sim) -> None:
    """The device's log holds only a ping sent after the bad call."""
    assert port.ping(1) == 0
    assert sim.request("LOG 1") == "FFFF010201FB"


@pytest.mark.parametrize("call, error", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_a_bad_argument_raises_before_anything_is_sent(port: zqlib.Port, sim,
                                                       call: Callable, error: type) -> None:
    sim.request("CLEAR 1")
    with pytest.raises(error):
        call(port)
    assert_nothing_sent(port, sim)


BAD_PATHS = [
    ("NUL inside", lambda bus: bus + "\0junk", ValueError),
    ("NUL inside, bytes", lambda bus: os.fsencode(bus) + b"\0junk", ValueError),
    ("empty", lambda bus: "", ValueError),
    ("an int", lambda bus: 3, TypeError),
    ("None", lambda bus: None, TypeError),
]


@pytest.mark.parametrize("path, error", [c[1:] for c in BAD_PATHS], ids=[c[0] for c in BAD_PATHS])
def test_a_bad_path_is_refused_and_opens_nothing(sim, path: Callable, error: type) -> None:
    with pytest.raises(error):
        zqlib.Port(path(sim.bus))
    with zqlib.Port(sim.bus) as port:  # the bus was not taken by the bad open
        port.timeout_offset = 200
        assert port.ping(1) == 0


@pytest.mark.parametrize("bad", [1.5, True, 2**31, -(2**31) - 1])
def test_a_bad_baud_rate_is_refused_before_the_open(sim, bad) -> None:
    with pytest.raises((TypeError, ValueError)):
        zqlib.Port(sim.bus, bad)


CLOSED_CALLS = [
    ("ping", lambda p: p.ping(1)),
    ("read by name", lambda p: p.read(1, "present_position")),
    ("read_block", lambda p: p.read_block(1, 0, 2)),
    ("sync_read", lambda p: p.sync_read(0x24, 2, [1, 2])),
    ("scan", lambda p: p.scan()),
    ("set_baudrate", lambda p: p.set_baudrate(57600)),
    ("group read", lambda p: zqlib.GroupRead(zqlib.GroupMode.EACH).run(p)),
]


@pytest.mark.parametrize("call", [c[1] for c in CLOSED_CALLS], ids=[c[0] for c in CLOSED_CALLS])
def test_a_closed_port_raises_a_port_error(sim, call: Callable) -> None:
    port = zqlib.Port(sim.bus)
    port.close()
    with pytest.raises(zqlib.ZQPortError, match="is closed") as caught:
        call(port)
    assert caught.value.status == Status.NOT_READY and port.closed


@pytest.fixture
def link(sim, tmp_path) -> str:
    """Another path to the bus: a symbolic link that a test may remove."""
    path = tmp_path / "bus"
    path.symlink_to(sim.bus)
    return str(path)


@pytest.mark.parametrize("call", [c[1] for c in CLOSED_CALLS], ids=[c[0] for c in CLOSED_CALLS])
def test_a_replaced_port_reports_closed_and_says_why(sim, link: str, call: Callable) -> None:
    first = zqlib.Port(link)
    with zqlib.Port(link) as second:
        second.timeout_offset = 200
        assert first.closed and first.replaced and not second.closed
        assert "replaced" in repr(first)
        with pytest.raises(zqlib.ZQPortError, match="replaced by another open of the same path"):
            call(first)
        first.close()  # closes nothing: the second port still works
        assert second.ping(1) == 0


def test_a_failed_reopen_still_replaces_the_earlier_port(link: str) -> None:
    # The library closes the earlier record of a path as an open of it
    # starts; the earlier object must not keep a pointer that was freed.
    first = zqlib.Port(link)
    os.unlink(link)
    with pytest.raises(zqlib.ZQPortError, match="cannot open"):
        zqlib.Port(link)
    assert first.closed and first.replaced
