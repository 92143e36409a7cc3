# SPDX-License-Identifier: MIT
"""Captures of the line: recorded by the library itself (zqtool --capture,
or ZQLIB_CAPTURE in the environment of any program), read back by an
independent pcapng reader."""

import os

import pytest

from capture_file import read_capture
from conftest import zqtool

pytestmark = pytest.mark.capture

READ_MODEL = bytes.fromhex("FFFF0104020002F6")  # read 2 bytes at 0 of ID 1


def inbound(packets):
    return b"".join(p[3] for p in packets if p[2] == "in")


def test_capture_holds_each_byte_sent_and_received_with_its_direction(bus, tmp_path):
    path = tmp_path / "line.pcapng"
    r = zqtool("--json", "--capture", path, "read", 1, 0, 2, port=bus.port)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    interfaces, packets = read_capture(path)
    assert interfaces == [(147, bus.port)]
    sent = [p[3] for p in packets if p[2] == "out"]
    assert sent == [READ_MODEL]
    model = bus.registers(1, 0, 2)
    body = bytes([1, 4, 0]) + model
    assert inbound(packets) == b"\xff\xff" + body + bytes([~sum(body) & 0xFF])
    times = [p[1] for p in packets]
    assert times == sorted(times) and times[-1] - times[0] < 5
    assert {p[0] for p in packets} == {0}


def test_environment_records_any_program_and_the_limit_stops_it(bus, tmp_path):
    # Without zqtool's option: the library reads ZQLIB_CAPTURE at its first
    # open. A limit smaller than the exchanges stops the recording before
    # the block that would pass it; the exchanges go on as ever.
    full = tmp_path / "full.pcapng"
    r = zqtool("ping", 1, port=bus.port, env={"ZQLIB_CAPTURE": str(full)})
    assert r.returncode == 0, r.stderr
    _, packets = read_capture(full)
    assert [p[3] for p in packets if p[2] == "out"] == [bytes.fromhex("FFFF010201FB")]

    cut = tmp_path / "cut.pcapng"
    limit = os.path.getsize(full) - 1
    r = zqtool("scan", port=bus.port, env={"ZQLIB_CAPTURE": str(cut), "ZQLIB_CAPTURE_LIMIT": str(limit)})
    assert r.returncode == 0, r.stderr
    assert "1" in r.stdout and "3" in r.stdout
    assert 0 < os.path.getsize(cut) <= limit
    read_capture(cut)  # whole blocks only


@pytest.mark.parametrize("how", ["option", "environment"])
def test_unwritable_capture_fails_no_exchange(bus, tmp_path, how):
    path = tmp_path / "missing" / "line.pcapng"
    if how == "option":
        r = zqtool("--json", "--capture", path, "read", 1, 0, 2, port=bus.port)
        assert "cannot write the capture" in r.stderr and str(path) in r.stderr
    else:
        r = zqtool("--json", "read", 1, 0, 2, port=bus.port, env={"ZQLIB_CAPTURE": str(path)})
        assert r.stderr == ""  # the library prints nothing
    assert r.returncode == 0
    assert '"ok": true' in r.stdout or '"ok":true' in r.stdout
    assert not path.exists()
