# SPDX-License-Identifier: MIT
"""Faults against zqsim: `monitor --alarms` prints each fault once when it
starts and once when it clears (every error bit; temperature and voltage
past the device's own limits), and doctor lists the faults present."""

import json
import os
import re
import select
import signal
import subprocess
import time

import pytest

from pathlib import Path

from conftest import OFFSET_MS, ZQTOOL, zqtool

DATA_FILE = Path(__file__).resolve().parents[3] / "data" / "registers.json"

BITS = ["input voltage", "angle limit", "overheating", "range", "checksum", "overload",
        "instruction", "bit 7"]

# (fault, device, requests that raise it, requests that clear it, value and
# limit of a limit fault). Device 3's temperature limit is set to 50 before
# the monitor starts: its own limit counts, read at start.
FAULTS = [
    *[(name, 2, [f"ERROR 1 2 {1 << k:#04x}"], ["ERROR 1 2 0"], None) for k, name in enumerate(BITS)],
    ("temperature high", 1, ["SET 1 1 0x2B 47"], ["SET 1 1 0x2B 46"], (71, 70)),
    ("temperature high", 3, ["SET 1 3 0x2B 33"], ["SET 1 3 0x2B 20"], (51, 50)),
    ("voltage low", 2, ["SET 1 2 0x2A 3B"], ["SET 1 2 0x2A 3C"], (59, 60)),
    ("voltage high", 1, ["SET 1 1 0x2A 8D"], ["SET 1 1 0x2A 78"], (141, 140)),
]


class Lines:
    """A running zqtool's standard output, line by line, each waited for
    within a deadline."""

    def __init__(self, proc):
        self.proc = proc
        self.buffer = b""

    def next(self, timeout=15.0):
        end = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()


def monitor(bus, *args, env=None):
    cmd = [ZQTOOL, "--offset", OFFSET_MS, "--port", bus.port, *args]
    env = {**{k: v for k, v in os.environ.items() if not k.startswith("ZQ_")}, **(env or {})}
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def stop(proc):
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=20)
    return out.decode(), err.decode()


@pytest.mark.parametrize("mode", ["each", "sync", "bulk"])
def test_monitor_alarms_reports_each_fault_once_as_it_starts_and_clears(bus, mode):
    bus("SET 1 3 0x0B 32")
    proc = monitor(bus, "--json", "monitor", "1", "2", "3", "--alarms", "--group", mode,
                   "--rate", "50")
    lines = Lines(proc)
    try:
        seen = []
        for fault, id, raise_it, clear_it, past in FAULTS:
            for step, requests in (("started", raise_it), ("cleared", clear_it)):
                for request in requests:
                    bus(request)
                line = lines.next()
                assert line is not None, f"no event for {fault} {step} at ID {id}: {stop(proc)}"
                event = json.loads(line)
                seen.append(event)
                assert (event["id"], event["fault"], event["event"]) == (id, fault, step), event
                assert event["port"] == bus.port and event["time"].endswith("Z")
                if past is None:
                    assert event["bit"] == 1 << BITS.index(fault)
                elif step == "started":
                    assert (event["value"], event["limit"]) == past, event
                    assert event["register"].startswith("present_") and event["unit"]
        time.sleep(0.3)  # a few samples more: nothing repeats
    finally:
        out, err = stop(proc)
    assert out == "", f"an event reported twice: {out}"
    assert proc.returncode == 1, err  # the reads that bits of 0x58 failed
    assert len(seen) == 2 * len(FAULTS)


def test_monitor_alarms_text_lines(bus):
    """A line per event: the time, the device, what, and the value against
    the limit where there is one."""
    proc = monitor(bus, "monitor", "2", "--alarms", "--rate", "50")
    lines = Lines(proc)
    try:
        bus("SET 1 2 0x2B 50")
        started = lines.next()
        bus("ERROR 1 2 0x20")
        overload = lines.next()
        bus("SET 1 2 0x2B 20")
        bus("ERROR 1 2 0")
        cleared = sorted([lines.next() or "", lines.next() or ""])
    finally:
        stop(proc)
    stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"
    assert re.fullmatch(stamp + r"  ID 2  temperature high started \(80 deg C, limit 70\)", started or ""), started
    assert re.fullmatch(stamp + r"  ID 2  overload started", overload or ""), overload
    assert re.fullmatch(stamp + r"  ID 2  overload cleared", cleared[0]), cleared
    assert re.fullmatch(stamp + r"  ID 2  temperature high cleared \(32 deg C, limit 70\)", cleared[1]), cleared


def test_monitor_alarms_with_a_map_without_limits(bus, tmp_path):
    """A map without the limit registers: the error bits alone, and a
    present value past any limit is no fault."""
    table = json.loads((DATA_FILE).read_text())
    table["registers"] = [r for r in table["registers"]
                          if r["name"] not in ("temperature_limit", "lowest_voltage", "highest_voltage")]
    path = tmp_path / "map.json"
    path.write_text(json.dumps(table))
    proc = monitor(bus, "--json", "--map", str(path), "monitor", "1", "--alarms", "--rate", "50")
    lines = Lines(proc)
    try:
        bus("SET 1 1 0x2B 60")
        bus("SET 1 1 0x2A 10")
        time.sleep(0.2)
        bus("ERROR 1 1 0x04")
        event = json.loads(lines.next() or "{}")
    finally:
        out, _ = stop(proc)
    assert (event.get("fault"), event.get("event")) == ("overheating", "started"), event
    assert out == ""


# A user's model (0x1234, device 4) that keeps its temperature limit at
# 0x30 (set to 40 deg C there; 70 stays at 0x0B), and in the second case
# its present temperature at 0x32: each device's limit is read, and its
# present value sampled, where its own model's map has it. Device 1 (the
# common model) is as hot and stays under its limit of 70.
MOVED = [
    # IDs watched, the registers the model moves
    ([1, 4], {"temperature_limit": "0x30"}),
    ([4], {"temperature_limit": "0x30", "present_temperature": "0x32"}),
]


@pytest.mark.parametrize("ids,moved", MOVED, ids=["the limit", "the limit and the present value"])
def test_monitor_alarms_reads_each_device_where_its_models_map_has_it(bus, tmp_path, ids, moved):
    table = json.loads(DATA_FILE.read_text())
    folder = tmp_path / "zqlib" / "models"
    folder.mkdir(parents=True)
    (folder / "moved.json").write_text(json.dumps({
        "model": "moved limit", "model_number": "0x1234",
        "registers": [dict(r, address=moved.get(r["name"], r["address"])) for r in table["registers"]]}))
    bus("ADD 1 4:0x1234")
    bus("SET 1 4 0x30 28")
    proc = monitor(bus, "--json", "monitor", *map(str, ids), "--alarms", "--rate", "50",
                   env={"XDG_CONFIG_HOME": str(tmp_path)})
    lines = Lines(proc)
    try:
        for id in ids:
            bus(f"SET 1 {id} {moved.get('present_temperature', '0x2B') if id == 4 else '0x2B'} 2D")
        event = json.loads(lines.next() or "{}")
        time.sleep(0.3)  # a few samples more: device 1 stays under its limit
    finally:
        out, err = stop(proc)
    assert {k: event.get(k) for k in ("id", "fault", "event", "value", "limit")} == \
        {"id": 4, "fault": "temperature high", "event": "started", "value": 45, "limit": 40}, err
    assert out == "", out


# ---- doctor -------------------------------------------------------------------

DOCTOR_FAULTS = [
    # (setup, the faults of device 1)
    ([], []),
    (["ERROR 1 1 0x24"], [{"fault": "overheating", "bit": 4}, {"fault": "overload", "bit": 32}]),
    # a bit of 0x58 fails the read: the bit is still a fault present
    (["ERROR 1 1 0x08"], [{"fault": "range", "bit": 8}]),
    (["SET 1 1 0x2B 47"], [{"fault": "temperature high", "register": "present_temperature", "value": 71,
                            "limit_register": "temperature_limit", "limit": 70, "unit": "deg C"}]),
    (["SET 1 1 0x2A 3B"], [{"fault": "voltage low", "register": "present_voltage", "value": 59,
                            "limit_register": "lowest_voltage", "limit": 60, "unit": "0.1 V"}]),
    (["SET 1 1 0x0D 64", "SET 1 1 0x2A 65"], [{"fault": "voltage high", "register": "present_voltage",
                                               "value": 101, "limit_register": "highest_voltage",
                                               "limit": 100, "unit": "0.1 V"}]),
]


@pytest.mark.parametrize("setup,faults", DOCTOR_FAULTS,
                         ids=["none", "two warning bits", "a failing bit", "hot", "voltage low", "voltage high"])
def test_doctor_lists_the_faults_present(bus, setup, faults):
    for request in setup:
        bus(request)
    r = zqtool("--json", "doctor", "--no-sweep", port=bus.port)
    doc = json.loads(r.stdout)
    assert doc["devices"][0]["id"] == 1
    assert doc["devices"][0]["faults"] == faults
    assert [d["faults"] for d in doc["devices"][1:]] == [[], []]
    assert r.returncode == (1 if faults else 0), r.stdout + r.stderr
