# SPDX-License-Identifier: MIT
"""zqtool.exe under Wine against the native simulator, whose buses are the
prefix's COM1 and COM2 (the Windows suite's zqsim fixture).

ZQTOOL_EXE names the program (ZQTOOL_FROM_ZIP, when set, the one unpacked
from the package instead), ZQ_WINE the Wine loader and ZQSIM_READY the
simulator's READY file."""

import json
import os
import re
import socket
import subprocess

import pytest

EXE = os.environ.get("ZQTOOL_FROM_ZIP") or os.environ.get("ZQTOOL_EXE", "")
WINE = os.environ.get("ZQ_WINE", "wine")
READY = os.environ.get("ZQSIM_READY", "")

pytestmark = pytest.mark.skipif(not EXE or not READY, reason="needs ZQTOOL_EXE and ZQSIM_READY")


@pytest.fixture(scope="module")
def control():
    with open(READY) as f:
        m = re.match(r"READY control=([\d.]+):(\d+)", f.read())
    conn = socket.create_connection((m.group(1), int(m.group(2))), timeout=30)
    replies = conn.makefile("r")

    def request(text):
        conn.sendall((text + "\n").encode())
        reply = replies.readline().strip()
        assert reply.startswith("OK"), f"{text}: {reply}"
        return reply[2:].strip()

    yield request
    request("RESET")
    conn.close()


@pytest.fixture
def bus(control):
    """COM1 with devices 1, 2 and 3 in their default state."""
    control("RESET")
    control("ADD 1 1 2 3")
    return control


def zqtool(*args):
    # Generous reply budgets: Wine (and, for the 32-bit build, an emulator)
    # may keep the program from its reply for a while on a loaded machine.
    cmd = [WINE, EXE, "--offset", "300", *map(str, args)]
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZQ_PORT")}
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, env=env)


def test_scan_finds_the_devices_on_a_com_port(bus):
    r = zqtool("--port", "COM1", "--json", "scan")
    assert r.returncode == 0, r.stderr
    assert [d["id"] for d in json.loads(r.stdout)["devices"]] == [1, 2, 3]


def test_reads_and_writes_registers_by_name(bus):
    r = zqtool("--port", "COM1", "write", "2", "goal_position", "700")
    assert r.returncode == 0, r.stderr
    assert bytes.fromhex(bus("GET 1 2 30 2")) == (700).to_bytes(2, "little")
    r = zqtool("--port", "COM1", "--json", "read", "2", "goal_position")
    assert r.returncode == 0, r.stderr
    assert "700" in r.stdout


@pytest.mark.parametrize(
    "args, code, says",
    [
        # The ports that are there are named (Wine has COM1 to COM256).
        (["--port", "COM9999", "ping", "1"], 3, "hint: the COM ports present: COM1, COM2,"),
        (["--port", "COM1", "ping", "9"], 1, "timeout"),
    ],
    ids=["no such port", "absent device"],
)
def test_failures_say_what_went_wrong(bus, args, code, says):
    r = zqtool(*args)
    assert r.returncode == code, r.stderr
    assert says in r.stderr + r.stdout
