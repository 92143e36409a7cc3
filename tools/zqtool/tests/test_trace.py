# SPDX-License-Identifier: MIT
"""zqtool trace on a simulator's tap: the bytes of real exchanges on the bus
(made by zqtool through the library, or put on the line by the simulator)
decoded as they come; and the tap itself, which a listener that does not
read never lets hold up the bus."""

import json
import os
import re
import select
import signal
import subprocess
import threading
import time
import tty

import pytest

from conftest import OFFSET_MS, ZQTOOL, start_sim, wait_for, zqtool

pytestmark = pytest.mark.trace

MARK = "5A A5"  # garbage the line carries once the trace listens
# The silence that ends an exchange: longer than a loaded machine may keep a
# reply waiting, shorter than the reply timeout of the zqtool runs
# (conftest.OFFSET_MS), after which a cut reply is followed by the next
# request.
GAP_MS = "100"
assert int(GAP_MS) < int(OFFSET_MS)


class Trace:
    """A running `zqtool trace` on a bus's tap (with --json unless told
    otherwise, and `extra` options), its lines collected as they come."""

    def __init__(self, sim, json_lines=True, extra=()):
        tap = sim("TAP 1").split()[0]
        self.proc = subprocess.Popen(
            [ZQTOOL, "--port", tap, *(["--json"] if json_lines else []), "trace", "--gap", GAP_MS, *extra],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # Bytes on the line are heard only once the trace has the tap open:
        # put a mark on the line until it comes back.
        for _ in range(50):
            sim("SEND 1 " + MARK.replace(" ", ""))
            if wait_for(lambda: any(map(is_mark, self.lines)), timeout=0.2):
                break
        else:
            self.proc.kill()
            pytest.fail(f"the trace heard nothing: {self.proc.stderr.read()}")
        self.start = len(self.lines)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait(self, count):
        """Until `count` lines have come after the marks (or 5 s), and a
        little longer: a line too many would show."""
        wait_for(lambda: len([l for l in self.lines[self.start :] if not is_mark(l)]) >= count, timeout=5)
        time.sleep(0.1)

    def stop(self):
        """Ctrl-C; the lines after the marks, and the exit status."""
        self.proc.send_signal(signal.SIGINT)
        rc = self.proc.wait(timeout=10)
        self.reader.join(timeout=10)
        lines = self.lines[self.start :]
        # Marks sent before the first came back may come after it (all of
        # them before the case's own bytes).
        while lines and is_mark(lines[0]):
            lines.pop(0)
        return lines, rc

    def stop_events(self):
        lines, rc = self.stop()
        return [summary(json.loads(line)) for line in lines], rc


def is_mark(line):
    """A run of garbage made of marks only, in JSON or text."""
    return re.search(r'"kind":"garbage".*"bytes":"(5A A5 ?)+"|garbage +\[(5A A5 ?)+\]$', line) is not None


def summary(e):
    """One event as a line: kind, ID, instruction or error, registers,
    verdict."""
    s = [e["kind"]]
    if e["id"] is not None:
        s.append(str(e["id"]))
    if "instruction" in e:
        s.append(e["instruction"])
    if "error" in e:
        s.append(",".join(e["errors"]) or "ok")
    if e["kind"] == "garbage":
        s.append(e["bytes"])
    for r in e.get("registers", []):
        name = r["name"] or hex(r["address"])
        s.append(f"{name}={r['value']}" if "value" in r else name)
    if e["partial"]:
        s.append("partial")
    elif e["kind"] != "garbage" and not e["checksum_ok"]:
        s.append("bad-checksum")
    return " ".join(s)


def reply(dev, error, params):
    """A status packet's bytes."""
    body = [dev, len(params) + 2, error, *params]
    return bytes([0xFF, 0xFF, *body, ~sum(body) & 0xFF])


POSITION = 0x0123  # the present position of device 1 in every case
# Two devices answering the same read at once: on the line, the bits either
# drives low are low (each byte the AND of the two).
COLLIDED = bytes(a & b for a, b in zip(reply(1, 0, [0x23, 0x01]), reply(1, 0, [0xC8, 0x00])))

# setup: control requests before; actions: zqtool commands on the bus (a
# list of arguments) or control requests (a string); events: what the trace
# shows, in order.
CASES = {
    "a clean exchange": dict(
        actions=[["read", "1", "present_position"]],
        events=["instruction 1 read present_position", f"status 1 ok present_position={POSITION}"],
    ),
    "a write names its registers and values": dict(
        actions=[["write", "2", "goal_position", "700"]],
        events=["instruction 2 write goal_position=700", "status 2 ok"],
    ),
    "a checksum error": dict(
        setup=["FAULT 1 1 badsum"],
        actions=[["ping", "1"]],
        events=["instruction 1 ping", "status 1 ok bad-checksum"],
    ),
    # The simulator has no two devices on one ID yet: the collided reply is
    # scripted.
    "a collision of two devices": dict(
        setup=["SCRIPT 1 " + COLLIDED.hex()],
        actions=[["read", "1", "present_position"]],
        events=[
            "instruction 1 read present_position",
            "status 1 ok present_position=0 bad-checksum",
        ],
    ),
    "garbage between packets": dict(
        actions=[["ping", "1"], "SEND 1 001122", ["ping", "2"]],
        events=["instruction 1 ping", "status 1 ok", "garbage 00 11 22", "instruction 2 ping", "status 2 ok"],
    ),
    "a cut reply": dict(
        setup=["SCRIPT 1 " + reply(1, 0, [0x23, 0x01])[:6].hex()],
        actions=[["read", "1", "present_position"], ["ping", "2"]],
        events=[
            "instruction 1 read present_position",
            "status 1 ok present_position partial",
            "instruction 2 ping",
            "status 2 ok",
        ],
    ),
    "a sync read, one status per device": dict(
        setup=[f"SET 1 {d} 0x2B {40 + d:02X}" for d in (2, 3)],
        actions=[["monitor", "1", "2", "3", "--reg", "present_temperature", "--group", "sync", "--count", "1"]],
        events=[  # monitor pings each device once first: a shared ID is refused
            *[line for d in (1, 2, 3) for line in (f"instruction {d} ping", f"status {d} ok")],
            "instruction 254 sync_read present_temperature present_temperature present_temperature",
            "status 1 ok present_temperature=" + str(0x20),
            "status 2 ok present_temperature=42",
            "status 3 ok present_temperature=43",
        ],
    ),
}


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    s = start_sim(tmp_path_factory)
    yield s
    s.stop()


def prepare(sim):
    sim("RESET")
    sim("ADD 1 1 2 3")
    sim(f"SET 1 1 0x1E {POSITION & 0xFF:02X}{POSITION >> 8:02X}")  # the position jumps to the goal
    sim("SET 1 1 0x2B 20")


def act(sim, actions):
    for a in actions:
        if isinstance(a, str):
            sim(a)
        else:
            zqtool(*a, port=sim.port)


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_trace(sim, case):
    prepare(sim)
    for request in case.get("setup", []):
        sim(request)
    trace = Trace(sim)
    act(sim, case["actions"])
    trace.wait(len(case["events"]))
    events, rc = trace.stop_events()
    assert events == case["events"]
    assert rc == 0


# The tap carries the line, whatever the bus does on the host's side: the
# echo of the host's own bytes and a USB bridge's holding back are not on it.
@pytest.mark.parametrize(
    "mode",
    [["--line-timing"], ["--echo", "--line-timing"], ["--adapter-latency", "4"]],
    ids=["line timing", "echo", "usb bridge"],
)
def test_tap_carries_the_line_only(tmp_path_factory, mode):
    s = start_sim(tmp_path_factory, *mode)
    try:
        prepare(s)
        trace = Trace(s)
        act(s, [["read", "1", "present_position"]])
        trace.wait(2)
        events, rc = trace.stop_events()
        assert events == CASES["a clean exchange"]["events"]
        assert rc == 0
    finally:
        s.stop()


# With line timing the tap carries the bytes as they cross the line, never
# sooner: at 9600 bit/s a byte takes 1.04 ms, so the request's 8th byte is
# heard no sooner than 8.3 ms after the host wrote it, the reply's last no
# sooner than 16.7 ms (a busy machine only makes them later).
def test_tap_keeps_the_line_pace(tmp_path_factory):
    s = start_sim(tmp_path_factory, "--line-timing")
    try:
        prepare(s)
        s("SET 1 1 0x05 00")  # no return delay
        s("TIMING 1 on 9600")
        request = bytes.fromhex("FFFF0104022402D2")
        expected = request + reply(1, 0, [POSITION & 0xFF, POSITION >> 8])
        tap = os.open(s("TAP 1").split()[0], os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        host = os.open(s.port, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(tap)
            tty.setraw(host)
            written = time.monotonic()
            os.write(host, request)
            heard, when = b"", {}
            while len(heard) < len(expected) and time.monotonic() < written + 5:
                if select.select([tap], [], [], 0.5)[0]:
                    heard += os.read(tap, 64)
                    when.setdefault(min(len(heard), 8), time.monotonic())
                    when.setdefault(len(heard), time.monotonic())
        finally:
            os.close(host)
            os.close(tap)
        assert heard == expected
        assert when[8] - written >= 8 * 10 / 9600
        assert when[16] - written >= 16 * 10 / 9600
    finally:
        s.stop()


def test_text_output(sim):
    prepare(sim)
    trace = Trace(sim, json_lines=False)
    act(sim, [["write", "2", "goal_position", "700"]])
    trace.wait(2)
    lines, rc = trace.stop()
    assert rc == 0
    assert len(lines) == 2, lines
    assert re.fullmatch(r" +\d+\.\d{6}  instruction  id 2 +write  \[1E BC 02\]  goal_position=700", lines[0])
    assert re.fullmatch(r" +\d+\.\d{6}  status       id 2 +ok", lines[1])


# A listener that opens the tap and never reads: the bus serves on, the
# oldest bytes are dropped and counted, and what the tap then gives ends with
# the newest exchange.
def test_a_listener_that_does_not_read_never_blocks_the_bus(sim):
    prepare(sim)
    tap = os.open(sim("TAP 1").split()[0], os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        tty.setraw(tap)
        host = os.open(sim.port, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(host)
            for _ in range(64):
                os.write(host, bytes(4096))
        finally:
            os.close(host)
        assert wait_for(lambda: int(sim("TAP 1").split()[1]) > 0)
        assert zqtool("ping", "1", port=sim.port).returncode == 0
        heard = b""
        while wait_for(lambda: _readable(tap), timeout=0.5):
            heard += os.read(tap, 65536)
        assert heard.endswith(bytes.fromhex("FFFF010201FB") + reply(1, 0, []))
        assert len(heard) <= 64 * 1024 + 64 * 1024  # the buffer and the pty's own
    finally:
        os.close(tap)


def _readable(fd):
    return bool(select.select([fd], [], [], 0)[0])
