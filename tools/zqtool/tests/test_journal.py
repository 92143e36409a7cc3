# SPDX-License-Identifier: MIT
"""The journal of writes to persistent registers, and undo: an ID change
and a speed change written back where the device went, a line that cannot
be read skipped with its number, two zqtool runs appending at once."""

import json
import os
import re
import subprocess

import pytest

from conftest import OFFSET_MS, ZQTOOL, start_sim, zqtool


@pytest.fixture
def fixed_speed_sim(tmp_path_factory, tmp_path, monkeypatch):
    """Devices 1 and 2 that hear only their own speed, and a journal of
    this test's own."""
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    s = start_sim(tmp_path_factory, "--devices", "1,2", "--baud", "1000000")
    yield s
    s.stop()


def journal(port):
    r = zqtool("--json", "journal", port=port)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


UNDO = [
    # (the change, what undo says, where device 2 answers afterwards)
    (["set-id", "2", "7", "--yes"], r"entry 1 undone: id is 02 again; the device answers at ID 2, 1000000 bit/s", ("1000000", "2")),
    (["set-baud", "57600", "2", "--yes"], r"entry 1 undone: baud_code is 01 again; the device answers at ID 2, 1000000 bit/s", ("1000000", "2")),
    (["write", "2", "return_delay", "0"], r"entry 1 undone: return_delay is 0A again", ("1000000", "2")),
]


@pytest.mark.commissioning
@pytest.mark.parametrize("change,said,where", UNDO, ids=[c[0] for c, *_ in UNDO])
def test_undo_writes_the_old_value_back(fixed_speed_sim, change, said, where):
    s = fixed_speed_sim
    assert zqtool(*change, port=s.port).returncode == 0
    entries = journal(s.port)["entries"]
    assert len(entries) == 1 and entries[0]["id"] == 2 and entries[0]["port"] == s.port and entries[0]["ok"]
    r = zqtool("undo", port=s.port)
    assert r.returncode == 0 and re.search(said, r.stdout), r.stdout + r.stderr
    baud, dev = where
    assert zqtool("--baud", baud, "ping", dev, port=s.port).returncode == 0
    assert s.registers(int(dev), 3, 3) == bytes([2, 1, 10])
    entries = journal(s.port)["entries"]
    assert [e["undo_of"] for e in entries] == [0, 1]


@pytest.mark.commissioning
def test_undo_follows_later_id_and_speed_changes(fixed_speed_sim):
    # The ID changes, then the speed: undoing the ID change finds the device
    # at its new ID and speed.
    s = fixed_speed_sim
    assert zqtool("set-id", "2", "7", "--yes", port=s.port).returncode == 0
    assert zqtool("set-baud", "57600", "7", "--yes", port=s.port).returncode == 0
    r = zqtool("undo", "1", port=s.port)
    assert r.returncode == 0 and "the device answers at ID 2, 57600 bit/s" in r.stdout, r.stdout + r.stderr
    assert s.registers(2, 3, 2) == bytes([2, 34])


@pytest.mark.commissioning
def test_unreadable_journal_lines_are_skipped_with_their_number(fixed_speed_sim, tmp_path):
    s = fixed_speed_sim
    assert zqtool("write", "1", "return_delay", "3", port=s.port).returncode == 0
    path = journal(s.port)["path"]
    with open(path, "a") as f:
        f.write("{not json\n")
        f.write('{"time": "x", "port": "p", "baud": 1, "id": 999, "address": 5, "old": [1], "new": [2]}\n')
    assert zqtool("write", "1", "return_delay", "4", port=s.port).returncode == 0
    r = zqtool("journal", port=s.port)
    assert r.returncode == 0
    # each write: its intent on one line, its outcome on the next
    assert re.search(r"journal .*: line 3 cannot be read \(.*\); skipped\n.*line 4 cannot be read \(a value out of range\); skipped", r.stderr), r.stderr
    assert re.search(r"^1 .* 0A -> 03 +write\n5 .* 03 -> 04 +write$", r.stdout, re.M), r.stdout
    r = zqtool("undo", port=s.port)  # the last entry, line 5
    assert r.returncode == 0 and s.registers(1, 5, 1) == bytes([3])


@pytest.mark.commissioning
def test_two_runs_at_once_lose_no_entry(tmp_path_factory, tmp_path, monkeypatch):
    # Two buses, one zqtool writing on each, one journal: every line whole,
    # none lost.
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    s = start_sim(tmp_path_factory, "--devices", "1", "--buses", "2")
    try:
        ports = [s.port, s.port.replace("ttyZQ1", "ttyZQ2")]
        runs = [subprocess.Popen(
            ["sh", "-c", f"for v in $(seq 1 20); do {ZQTOOL} --offset {OFFSET_MS} --port {port} "
                         f"write 1 return_delay $v || exit 1; done"]) for port in ports]
        assert [p.wait(timeout=120) for p in runs] == [0, 0]
        doc = journal(s.port)
        assert doc["problems"] == []
        for port in ports:
            assert [e["new"][0] for e in doc["entries"] if e["port"] == port] == list(range(1, 21))
    finally:
        s.stop()


JOURNALLED = [
    # (setup, command, the entries (id, address, old, new, by) it adds)
    (["SET 1 2 5 00"], ["reset", "2", "--yes"], [(2, 4, [1, 0], [1, 10], "reset")]),
    ([], ["sync-write", "return_delay", "1", "1=3", "2=4"], [(1, 5, [10], [3], "sync-write"), (2, 5, [10], [4], "sync-write")]),
    ([], ["write", "1", "0x30", "7"], []),  # plain RAM: nothing kept across power cycles
    ([], ["write", "1", "torque_enable", "1"], []),
    # a broadcast: each device's old value, read first
    ([], ["write", "254", "return_delay", "3"], [(1, 5, [10], [3], "write"), (2, 5, [10], [3], "write")]),
    # named by the command that made them
    ([], ["assign", "--from", "2", "--start", "5", "--count", "1", "--yes"], [(2, 3, [2], [5], "assign")]),
    ([], ["assign", "--from", "2", "--start", "5", "--count", "1", "--to-baud", "57600", "--yes"],
     [(2, 3, [2], [5], "assign"), (5, 4, [1], [34], "assign")]),
]


@pytest.mark.commissioning
@pytest.mark.parametrize("setup,args,added", JOURNALLED,
                         ids=["reset", "sync-write", "ram", "torque", "broadcast", "assign", "assign at a new speed"])
def test_what_is_journalled(fixed_speed_sim, setup, args, added):
    s = fixed_speed_sim
    for request in setup:
        s(request)
    r = zqtool(*args, port=s.port)
    assert r.returncode == 0, r.stdout + r.stderr
    entries = journal(s.port)["entries"]
    got = [(e["id"], e["address"], e["old"][:2], e["new"][:2], e["command"]) for e in entries]
    assert got == added, got
    if args[0] == "reset":  # undo puts the return delay the reset undid back
        assert zqtool("undo", port=s.port).returncode == 0 and s.registers(2, 5, 1) == bytes([0])


@pytest.mark.commissioning
def test_journal_and_undo_need_no_port(fixed_speed_sim):
    # The adapter may be gone, or the port forgotten: the journal names it.
    s = fixed_speed_sim
    assert zqtool("write", "1", "return_delay", "3", port=s.port).returncode == 0
    r = zqtool("journal")
    assert r.returncode == 0 and re.search(r"^1 .* 0A -> 03 +write$", r.stdout, re.M), r.stdout + r.stderr
    r = zqtool("undo")
    assert r.returncode == 0, r.stdout + r.stderr
    assert s.registers(1, 5, 1) == bytes([10])
