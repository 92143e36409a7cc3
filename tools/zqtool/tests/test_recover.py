# SPDX-License-Identifier: MIT
"""The journal written ahead: a journal that cannot be written stops a change
before the bus is touched; zqtool killed at each point of a change leaves a
journal from which zqtool recover finds every device and puts it back; a
torn last line loses no entry; entries of one line from older journals are
still read and undone."""

import json
import os
import re
import subprocess
import time

import pytest

from conftest import ZQTOOL, start_sim, wait_for, zqtool

PING, READ, WRITE, RESET, SYNC_READ, SYNC_WRITE, BULK_READ = 0x01, 0x02, 0x03, 0x06, 0x82, 0x83, 0x92

# The runs cut short wait on replies made 60 ms late: a budget wide enough
# that a loaded machine never turns one into a missing device.
LATE_OK_MS = "500"


def frames(hex_log):
    """The packets in the host's bytes: (id, instruction, parameters)."""
    b = bytes.fromhex(hex_log)
    out, i = [], 0
    while i + 5 < len(b):
        if b[i] != 0xFF or b[i + 1] != 0xFF or b[i + 2] == 0xFF:
            i += 1
            continue
        length = b[i + 3]
        out.append((b[i + 2], b[i + 4], list(b[i + 5:i + 3 + length])))
        i += 4 + length
    return out


def journal(**kw):
    r = zqtool("--json", "journal", **kw)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


# ---- A journal that cannot be written ----------------------------------------


def blocked_env(way, tmp_path):
    if way == "full disk":
        return {"ZQTOOL_JOURNAL": "/dev/full"}
    if way == "state folder in the way":  # $XDG_STATE_HOME is a file
        (tmp_path / "state").write_text("")
        return {"XDG_STATE_HOME": str(tmp_path / "state")}
    (tmp_path / "journal").mkdir()  # the journal's name is a folder
    return {"ZQTOOL_JOURNAL": str(tmp_path / "journal")}


WAYS = ["full disk", "state folder in the way", "journal a folder"]
CHANGES = [
    ["set-baud", "500000", "1", "2", "3", "--yes"],
    ["set-baud", "500000", "--all", "--yes"],
    ["set-id", "3", "7", "--yes"],
    ["write", "1", "return_delay", "0"],
    ["write", "254", "return_delay", "0"],
    ["sync-write", "return_delay", "1", "1=3", "2=4"],
    ["reset", "2", "--yes"],
    ["assign", "--from", "3", "--start", "9", "--count", "1", "--yes"],
]
BLOCKED = [(w, CHANGES[0]) for w in WAYS] + [("full disk", c) for c in CHANGES[1:]]


@pytest.mark.commissioning
@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full here")
@pytest.mark.parametrize("way,change", BLOCKED, ids=[f"{w}: {' '.join(c[:3])}" for w, c in BLOCKED])
def test_a_journal_that_cannot_be_written_touches_no_device(bus, tmp_path, way, change):
    bus("SET 1 2 5 00")  # for the reset to put back
    bus("CLEAR 1")
    r = zqtool(*change, port=bus.port, env=blocked_env(way, tmp_path))
    assert r.returncode == 1, r.stdout + r.stderr
    assert re.search(r"zqtool: cannot write the journal .*: nothing was changed", r.stderr), r.stderr
    sent = {inst for _, inst, _ in frames(bus("LOG 1"))}
    assert sent <= {PING, READ, SYNC_READ, BULK_READ}, sent  # reads and pings only
    assert bus("DEVICES 1") == "1 2 3"
    assert [list(bus.registers(i, 3, 3)) for i in (1, 2, 3)] == [[1, 1, 10], [2, 1, 0], [3, 1, 10]]


# ---- zqtool killed mid-change ------------------------------------------------


@pytest.fixture
def fixed_bus(tmp_path_factory, tmp_path, monkeypatch):
    """Devices 1, 2 and 3 that hear 1 Mbit/s only, and a journal of this
    test's own."""
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    s = start_sim(tmp_path_factory, "--devices", "1,2,3", "--baud", "1000000")
    yield s
    s.stop()


def journal_lines():
    path = os.path.join(os.environ["XDG_STATE_HOME"], "zqtool", "journal.jsonl")
    return open(path).read().count("\n") if os.path.exists(path) else 0


# The points at which zqtool is killed: (command, faults set first, the
# point: "intent" (the journal has the change's lines) or the packet
# (id, instruction, parameters) that has reached the bus, faults set then).
KILLS = {
    # a late reply keeps zqtool busy after the intent: the kill lands
    # somewhere between the journal line and the check
    "set-baud --all, intent journalled": (["set-baud", "500000", "--all", "--yes"], ["FAULT 1 1 delay 60"],
                                          "intent", []),
    "set-baud --all, broadcast sent": (["set-baud", "500000", "--all", "--yes"], ["FAULT 1 2 delay 60"],
                                       (254, WRITE, [4, 3]), []),
    "set-baud 1 2 3, first written": (["set-baud", "500000", "1", "2", "3", "--yes"], ["FAULT 1 2 delay 60"],
                                      (2, WRITE, [4, 3]), []),
    "set-baud 1 2 3, all written": (["set-baud", "500000", "1", "2", "3", "--yes"], ["FAULT 1 3 delay 60"],
                                    (3, WRITE, [4, 3]), []),
    # device 1 answers late, device 2 falls silent meanwhile: the check
    # fails and the devices are being taken back
    "set-baud 1 2 3, taking back": (["set-baud", "500000", "1", "2", "3", "--yes"], ["FAULT 1 1 delay 60"],
                                    (3, WRITE, [4, 3]), ["FAULT 1 2 silent"]),
    "set-id 3 7, intent journalled": (["set-id", "3", "7", "--yes"], ["FAULT 1 3 delay 60"], "intent", []),
    "set-id 3 7, written": (["set-id", "3", "7", "--yes"], ["FAULT 1 3 delay 60"], (3, WRITE, [3, 7]), []),
}


@pytest.mark.commissioning
@pytest.mark.parametrize("change,faults,point,then", KILLS.values(), ids=KILLS.keys())
def test_killed_mid_change_every_device_is_found_and_put_back(fixed_bus, change, faults, point, then):
    s = fixed_bus
    for f in faults:
        s(f)
    s("CLEAR 1")
    before = journal_lines()
    proc = subprocess.Popen([ZQTOOL, "--offset", LATE_OK_MS, "--port", s.port, *change],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if point == "intent":
            assert wait_for(lambda: journal_lines() > before, step=0.002)
        else:
            assert wait_for(lambda: point in frames(s("LOG 1")), step=0.005)
            for f in then:
                s(f)
            if then:  # the check fails: wait for the first write taking a device back
                assert wait_for(lambda: (1, WRITE, [4, 1]) in frames(s("LOG 1")), step=0.005), frames(s("LOG 1"))
        proc.kill()
    finally:
        proc.wait(timeout=30)
    for i in set(s("DEVICES 1").split()):
        s(f"FAULT 1 {i} none")
    listed = zqtool("journal")  # no port: the journal names its own
    assert listed.returncode == 0 and "zqtool recover takes them back" in listed.stderr, listed.stderr
    assert not all(e["finished"] for e in journal()["entries"])
    r = zqtool("recover")
    assert r.returncode == 0, r.stdout + r.stderr
    assert s("DEVICES 1") == "1 2 3"
    assert [list(s.registers(i, 3, 2)) for i in (1, 2, 3)] == [[1, 1], [2, 1], [3, 1]]
    assert zqtool("ping", "1", "2", "3", port=s.port).returncode == 0
    assert all(e["finished"] for e in journal()["entries"])
    assert zqtool("recover").stdout.startswith("0 unfinished change(s)")


@pytest.mark.commissioning
def test_undo_of_an_unfinished_change_takes_it_back(fixed_bus):
    s = fixed_bus
    s("FAULT 1 2 delay 60")
    s("CLEAR 1")
    proc = subprocess.Popen([ZQTOOL, "--offset", LATE_OK_MS, "--port", s.port, "set-id", "2", "9", "--yes"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_for(lambda: (2, WRITE, [3, 9]) in frames(s("LOG 1")), step=0.005)
    proc.kill()
    proc.wait(timeout=30)
    s("FAULT 1 9 none")
    assert s("DEVICES 1") == "1 3 9"
    r = zqtool("undo")
    assert r.returncode == 0 and re.search(r"found at ID 9, 1000000 bit/s: taken back to ID 2", r.stdout), r.stdout + r.stderr
    assert s("DEVICES 1") == "1 2 3"
    entries = journal()["entries"]
    assert [(e["command"], e["finished"], e["outcome"]) for e in entries] == [("set-id", True, "recovered")]


# ---- Lines: torn, and of older journals --------------------------------------


@pytest.mark.commissioning
def test_a_torn_last_line_loses_no_entry(fixed_bus):
    s = fixed_bus
    assert zqtool("write", "1", "return_delay", "3", port=s.port).returncode == 0
    path = journal(port=s.port)["path"]
    with open(path, "a") as f:
        f.write('{"time": "2026-12-18T09:00:00Z", "port": "')  # a full disk, a crash
    assert zqtool("write", "1", "return_delay", "4", port=s.port).returncode == 0
    doc = journal(port=s.port)
    assert [(e["old"], e["new"]) for e in doc["entries"]] == [([10], [3]), ([3], [4])]
    assert len(doc["problems"]) == 1 and "cannot be read" in doc["problems"][0], doc["problems"]
    r = zqtool("undo", port=s.port)  # the newest: 4 back to 3
    assert r.returncode == 0, r.stdout + r.stderr
    assert s.registers(1, 5, 1) == bytes([3])


@pytest.mark.commissioning
def test_an_entry_of_one_line_from_an_older_journal_is_read_and_undone(fixed_bus):
    s = fixed_bus
    s("SET 1 1 5 07")
    os.makedirs(os.path.join(os.environ["XDG_STATE_HOME"], "zqtool"), exist_ok=True)
    with open(os.path.join(os.environ["XDG_STATE_HOME"], "zqtool", "journal.jsonl"), "w") as f:
        f.write(json.dumps({"time": "2026-12-01T10:00:00Z", "port": s.port, "baud": 1000000, "id": 1,
                            "address": 5, "old": [10], "new": [7], "ok": True, "command": "write"}) + "\n")
    r = zqtool("journal")
    assert r.returncode == 0 and re.search(r"^1 .* 0A -> 07 +write$", r.stdout, re.M), r.stdout + r.stderr
    assert zqtool("undo", "1").returncode == 0
    assert s.registers(1, 5, 1) == bytes([10])


@pytest.mark.commissioning
def test_interrupted_set_baud_all_names_the_devices_the_scan_missed(fixed_bus):
    # Device 3's replies are garbled: the scan misses it, the broadcast moves
    # it, and taking the others back by ID leaves it at the new speed.
    s = fixed_bus
    s("FAULT 1 3 badsum")
    s("FAULT 1 1 delay 60")  # the check waits on device 1: time to interrupt
    s("CLEAR 1")
    proc = subprocess.Popen([ZQTOOL, "--offset", LATE_OK_MS, "--port", s.port, "set-baud", "500000", "--all", "--yes"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert wait_for(lambda: (254, WRITE, [4, 3]) in frames(s("LOG 1")), step=0.005)
    proc.terminate()
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 130, out + err
    assert re.search(r"1 +back at 1000000 bit/s\n2 +back at 1000000 bit/s\n", out), out
    assert "devices the scan did not see (garbled replies) may have moved to 500000 bit/s: " \
           "zqtool scan --sweep --bauds 500000 finds them" in err, err
    assert s.registers(3, 4, 1) == bytes([3])  # where the message says
