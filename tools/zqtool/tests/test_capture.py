# SPDX-License-Identifier: MIT
"""Captures of the line: recorded by the library itself (zqtool --capture,
or ZQLIB_CAPTURE in the environment of any program), read back by an
independent pcapng reader."""

import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
from xml.etree import ElementTree

import pytest

from capture_file import read_capture
from conftest import ZQSIM, ZQTOOL, zqtool
from test_trace import GAP_MS, Trace, is_mark, summary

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


def read_back(path, *args):
    """`zqtool trace --read PATH --json`: the events, one dict each."""
    r = zqtool("--json", "trace", "--read", path, *args)
    assert r.returncode == 0, r.stderr
    return [json.loads(line) for line in r.stdout.splitlines()]


def test_read_decodes_a_faulty_exchange_the_library_recorded(bus, tmp_path):
    # A reply with a broken checksum, a device that vanished, a late reply.
    bus("FAULT 1 1 badsum")
    bus("REMOVE 1 2")
    bus("FAULT 1 3 delay 40")
    path = tmp_path / "faults.pcapng"
    r = zqtool("--json", "--capture", path, "ping", 1, 2, 3, port=bus.port)
    assert r.returncode == 1, r.stderr
    events = read_back(path, "--gap", GAP_MS)
    assert [summary(e) + " " + e["direction"] for e in events] == [
        "instruction 1 ping out",
        "status 1 ok bad-checksum in",
        "instruction 2 ping out",
        "instruction 3 ping out",
        "status 3 ok in",
    ]
    late = events[4]["time"] - events[3]["time"]
    assert 0.035 < late < 1.0


def test_read_names_registers_and_gives_text_too(bus, tmp_path):
    path = tmp_path / "read.pcapng"
    assert zqtool("--capture", path, "read", 1, "present_position", port=bus.port).returncode == 0
    position = int.from_bytes(bus.registers(1, 0x24, 2), "little")
    events = read_back(path, "--gap", GAP_MS)
    assert [summary(e) for e in events] == [
        "instruction 1 read present_position",
        f"status 1 ok present_position={position}",
    ]
    text = zqtool("trace", "--read", path, "--gap", GAP_MS)
    assert text.returncode == 0
    lines = text.stdout.splitlines()
    assert len(lines) == 2 and " out  instruction" in lines[0] and " in   status" in lines[1]


@pytest.mark.parametrize(
    "content, why",
    [(b"", "not a pcapng capture"), (b"\x0a\x0d\x0d\x0a\x1c\0\0\0" + b"\0" * 20, "byte-order magic")],
)
def test_read_refuses_what_is_no_capture(tmp_path, content, why):
    path = tmp_path / "bad.pcapng"
    path.write_bytes(content)
    r = zqtool("trace", "--read", path)
    assert r.returncode == 2 and why in r.stderr, r.stderr
    r = zqtool("trace", "--read", tmp_path / "missing.pcapng")
    assert r.returncode == 2 and "cannot be read" in r.stderr


def test_write_from_a_tap_reads_back_as_the_live_trace(bus, tmp_path):
    # What the tap heard, decoded live and written to a capture, decodes the
    # same from the file (times aside, direction unknown on a tap).
    path = tmp_path / "tap.pcapng"
    trace = Trace(bus, extra=["--write", str(path)])
    bus("FAULT 1 2 badsum")
    assert zqtool("read", 1, "present_position", port=bus.port).returncode == 0
    zqtool("ping", 2, port=bus.port)
    bus("SEND 1 00FFFF")
    trace.wait(5)
    lines, rc = trace.stop()
    assert rc == 0
    live = [json.loads(line) for line in lines]
    events = read_back(path, "--gap", GAP_MS)
    while events and is_mark(json.dumps(events[0], separators=(",", ":"))):
        events.pop(0)
    strip = lambda es: [{k: v for k, v in e.items() if k != "time"} for e in es]
    assert strip(events) == strip(live)
    assert len(live) >= 5 and all("direction" not in e for e in events)
    _, packets = read_capture(path)
    assert {p[2] for p in packets} == {None}


class Replay:
    """`zqsim --replay FILE`, started with its readiness line, stopped by PID."""

    def __init__(self, path):
        self.proc = subprocess.Popen([ZQSIM, "--replay", str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline() if ready else ""
        m = re.match(r"READY bus1=(\S+) requests=(\d+)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError(f"zqsim --replay did not start: {line!r} {self.proc.stderr.read()!r}")
        self.port, self.requests = m.group(1), int(m.group(2))

    def stop(self):
        """The report lines (departures, then the count)."""
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=10)
        assert self.proc.returncode == 0
        return out.splitlines()


def results(r):
    """What a zqtool --json run gave, its round-trip times left out."""
    doc = json.loads(r.stdout)

    def strip(v):
        if isinstance(v, dict):
            return {k: strip(x) for k, x in v.items() if not k.endswith("_ms") and k not in ("time", "port")}
        if isinstance(v, list):
            return [strip(x) for x in v]
        return v

    return r.returncode, strip(doc)


def test_replay_gives_the_library_the_results_it_had_when_recorded(bus, tmp_path):
    # A broken checksum, a vanished device, a late reply, and a sound read
    # with register values: recorded once, replayed against the library.
    bus("FAULT 1 1 badsum")
    bus("REMOVE 1 2")
    bus("FAULT 1 3 delay 40")
    runs = [("ping", 1, 2, 3), ("read", 3, "present_position")]
    recorded = []
    for i, args in enumerate(runs):
        part = tmp_path / f"field{i}.pcapng"
        recorded.append(results(zqtool("--json", "--capture", part, *args, port=bus.port)))
    assert recorded[0][0] == 1 and recorded[1][0] == 0
    for i, args in enumerate(runs):
        replay = Replay(tmp_path / f"field{i}.pcapng")
        try:
            again = results(zqtool("--json", *args, port=replay.port))
        finally:
            report = replay.stop()
        assert again == recorded[i], args
        assert report == [f"REPLAYED {replay.requests} of {replay.requests} requests, 0 departures"]


def test_replay_reports_where_the_program_departs(bus, tmp_path):
    path = tmp_path / "one.pcapng"
    assert zqtool("--capture", path, "ping", 1, port=bus.port).returncode == 0
    replay = Replay(path)
    try:
        r = zqtool("--json", "ping", 2, port=replay.port)
    finally:
        report = replay.stop()
    assert r.returncode == 1  # nothing in the recording answers it
    assert report[0].startswith("DEPARTED request 1: FFFF020201FA is not in the recording (next there: FFFF010201FB)")
    assert report[-1] == "REPLAYED 0 of 1 requests, 1 departures"


def test_replay_refuses_a_capture_without_directions(bus, tmp_path):
    path = tmp_path / "tap.pcapng"
    trace = Trace(bus, extra=["--write", str(path)])
    trace.stop()
    r = subprocess.run([ZQSIM, "--replay", str(path)], capture_output=True, text=True, timeout=10)
    assert r.returncode == 2 and "gives no directions" in r.stderr


def dissector():
    """The built dissector (set by CTest), else the one beside this build's zqtool."""
    path = os.environ.get("ZQ_DISSECTOR") or os.path.join(os.path.dirname(ZQTOOL), "..", "..", "wireshark", "zqbus.lua")
    if shutil.which("tshark") is None:
        pytest.skip("tshark is not installed (scripts/install-deps.sh installs it)")
    assert os.path.exists(path), path
    return path


def dissected(path):
    """The packets tshark shows with the dissector: one tuple each."""
    r = subprocess.run(
        ["tshark", "-X", f"lua_script:{dissector()}", "-r", str(path), "-T", "pdml"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert r.returncode == 0, r.stderr
    root = ElementTree.fromstring(r.stdout)
    out = []
    for proto in root.iter("proto"):
        if proto.get("name") != "zqbus":
            continue
        fields = {}
        for f in proto.iter("field"):
            fields.setdefault(f.get("name"), []).append(f.get("show"))
        kind = fields["zqbus.kind"][0]
        if kind == "garbage":
            continue
        code = fields.get("zqbus.instruction" if kind == "instruction" else "zqbus.error", [None])[0]
        out.append(
            (
                kind,
                int(fields["zqbus.id"][0]),
                int(code, 0) if code is not None else None,
                fields.get("zqbus.params", [""])[0].replace(":", "").replace(" ", "").upper(),
                fields["zqbus.checksum_ok"][0] in ("True", "1"),
                tuple(fields.get("zqbus.register", [])),
                fields.get("zqbus.error_bit", []),
            )
        )
    return out


def decoded(path, *args):
    """The same tuples from `zqtool trace --read --json`."""
    out = []
    for e in read_back(path, *args):
        if e["kind"] == "garbage" or e["partial"]:
            continue
        code = e.get("instruction_code", e.get("error"))
        regs = tuple(r["name"] or f"0x{r['address']:02X}" for r in e["registers"])
        out.append((e["kind"], e["id"], code, e["params"].replace(" ", ""), e["checksum_ok"], regs, e.get("errors", [])))
    return out


def test_dissector_shows_the_packets_trace_read_shows(bus, tmp_path):
    # A capture the library made (directions known) and one from a tap
    # (directions unknown: instruction or status by the exchange).
    bus("FAULT 1 2 badsum")
    bus("ERROR 1 3 0x24")
    tap = tmp_path / "tap.pcapng"
    trace = Trace(bus, extra=["--write", str(tap)])
    runs = [
        ("sync-write", "goal_position", 2, "1=300", "3=500"),
        ("sync-read", "present_position", 2, 1, 3),
        ("read", 1, "present_position"),
        ("ping", 2),
        ("read", 3, 0x1E, 4),
    ]
    for i, args in enumerate(runs):
        zqtool("--capture", tmp_path / f"library{i}.pcapng", *args, port=bus.port)
    trace.wait(10)
    trace.stop()
    cases = [tmp_path / f"library{i}.pcapng" for i in range(len(runs))] + [tap]
    for path in cases:
        # The dissector's silence is zqtool trace's default gap.
        ours = decoded(path)
        assert ours, path
        assert dissected(path) == ours, path
    everything = [p for path in cases for p in dissected(path)]
    assert any(not p[4] for p in everything)  # the broken checksum is shown
    assert any(p[6] for p in everything)  # and the device's error bits
    assert any("present_position" in p[5] for p in everything)


# Two ports in one program (zqtool monitor on two buses, over the built
# library, whichever its build): one interface each, named by its path,
# every chunk on its own.
def test_one_file_for_the_process_one_interface_per_port(tmp_path_factory, tmp_path):
    from conftest import start_sim

    sim = start_sim(tmp_path_factory, "--buses", "2")
    try:
        sim("ADD 1 1")
        sim("ADD 2 5")
        second = sim("PATH 2")
        path = tmp_path / "two.pcapng"
        r = zqtool("--capture", path, "monitor", "1", "5", "--reg", "model_number", "--count", "1",
                   "--group", "each", "--port", second, port=sim.port)
        assert r.returncode == 0, r.stderr
    finally:
        sim.stop()
    interfaces, packets = read_capture(path)
    assert interfaces == [(147, sim.port), (147, second)]
    sent = [(p[0], p[3]) for p in packets if p[2] == "out"]
    # each ID is pinged on both buses first, the first bus first
    assert sent[:2] == [(0, bytes.fromhex("FFFF010201FB")), (1, bytes.fromhex("FFFF010201FB"))]
    assert (1, bytes.fromhex("FFFF050201F7")) in sent and (0, bytes.fromhex("FFFF050201F7")) in sent
    assert [p[0] for p in packets if p[2] == "in"] and {p[0] for p in packets if p[2] == "in"} == {0, 1}
