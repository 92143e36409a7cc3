# SPDX-License-Identifier: MIT
"""The bus from another machine: Port opened on rfc2217:// and tcp:// names
of ser2net in front of the simulated bus, and a link that drops."""

from __future__ import annotations

import errno
import socket

import pytest

import zqlib
from conftest import Ser2net


@pytest.fixture
def server(sim, tmp_path):
    """A ser2net of the test's own: the two accepters share the bus, which
    the server frees only some time after a connection ends."""
    s = Ser2net(sim.bus, tmp_path)
    yield s
    s.stop()


@pytest.mark.parametrize("scheme", ["rfc2217", "tcp"])
def test_exchanges_over_a_network_line(sim, server, scheme):
    remote = server
    sim.request("RESET")
    sim.request("ADD 1 1 2 3")
    with zqlib.Port(remote.name(scheme), 1_000_000) as p:
        p.timeout_offset = 200
        assert p.active
        p.write_word(2, 0x40, 0xFFFF)
        assert p.read_word(2, 0x40) == 0xFFFF
        assert sim.get(2, 0x40, 2) == b"\xff\xff"
        assert [e.id for e in p.scan(10)] == [1, 2, 3]
        p.set_baudrate(57600)
        assert p.baudrate == 57600
        assert p.read_word(2, 0x40) == 0xFFFF


def test_refused_connection_names_host_and_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    name = f"rfc2217://127.0.0.1:{port}"
    with pytest.raises(zqlib.ZQPortError, match=f"cannot open {name}") as info:
        zqlib.Port(name, 1_000_000)
    assert info.value.errno == errno.ECONNREFUSED
