# SPDX-License-Identifier: MIT
"""Commissioning against zqsim: two devices on one ID found by scan and
ping, verified ID and speed changes and their refusals, changes that fail
their check taken back, Ctrl-C during a change of many devices, a port held
by another program, and output that cannot be written."""

import json
import os
import pty
import re
import signal
import subprocess
import time

import pytest

from conftest import OFFSET_MS, ZQTOOL, start_sim, wait_for, zqtool


@pytest.fixture
def dup_sim(tmp_path_factory):
    s = start_sim(tmp_path_factory, "--devices", "1,1,2")
    yield s
    s.stop()


# ---- Two devices on one ID ---------------------------------------------------

DUPLICATES = [
    # (command, exit status, text, JSON check)
    (["scan"], 1, r"\n1 .*more than one device answers at ID 1\n2 .* ok\n(.*\n)*zqtool: more than one device answers at ID 1: give one",
     lambda d: d["duplicates"] == [1] and [(x["id"], x["duplicate"]) for x in d["devices"]] == [(1, True), (2, False)]),
    (["scan", "--sweep", "--bauds", "1000000", "--ids", "0-3"], 1,
     r"\n1 +1000000 .*more than one device answers at ID 1\n2 +1000000 .*\n(.*\n)*zqtool: more than one device answers at ID 1 at 1000000 bit/s: give one",
     lambda d: [(x["id"], x["baud"], x["duplicate"]) for x in d["devices"]] == [(1, 1000000, True), (2, 1000000, False)]),
    (["ping", "1", "2"], 1, r"1 +more than one device answers at ID 1 .*\n2 +ok ",
     lambda d: [(x["id"], x["ok"], x["duplicate"]) for x in d["devices"]] == [(1, False, True), (2, True, False)]),
    (["monitor", "1", "2", "--reg", "present_position", "--count", "1"], 1, r"more than one device answers at ID 1: its values would be",
     lambda d: d["error"]["exit"] == 1),
    (["bench", "--ids", "1-2", "--cycles", "5"], 1, r"more than one device answers at ID 1: their replies would collide",
     lambda d: d["error"]["exit"] == 1),
    (["set-id", "1", "7", "--yes"], 1, r"more than one device answers at ID 1: connect only the device to change",
     lambda d: d["error"]["exit"] == 1),
    (["set-baud", "57600", "1", "--yes"], 1, r"more than one device answers at ID 1: both would change speed",
     lambda d: d["error"]["exit"] == 1),
    (["set-baud", "57600", "--all", "--yes"], 1, r"more than one device answers at ID 1: after the change the two could not be told apart",
     lambda d: d["error"]["exit"] == 1),
]


@pytest.mark.commissioning
@pytest.mark.parametrize("args,rc,text,shape", DUPLICATES, ids=[" ".join(x for x in a if not x.isdigit() and x != "--yes") for a, *_ in DUPLICATES])
def test_two_devices_on_one_id(dup_sim, args, rc, text, shape):
    r = zqtool(*args, port=dup_sim.port)
    assert r.returncode == rc and re.search(text, r.stdout + r.stderr), r.stdout + r.stderr
    r = zqtool("--json", *args, port=dup_sim.port)
    assert r.returncode == rc and shape(json.loads(r.stdout)), r.stdout
    assert dup_sim("DEVICES 1") == "1 1 2"
    assert dup_sim.registers(2, 4, 1) == bytes([1])  # no speed changed


# ---- Verified changes and their refusals ----------------------------------

CHANGES = [
    # (setup, command, exit status, text, devices afterwards)
    ([], ["set-id", "3", "7", "--yes"], 0, r"ID 3 -> 7: done, the device answers to 7 and no longer to 3", "1 2 7"),
    ([], ["set-id", "3", "2", "--yes"], 1, r"ID 2 is taken already: a device answers to it \(--force", "1 2 3"),
    ([], ["set-id", "9", "8", "--yes"], 1, r"no device answers at ID 9", "1 2 3"),
    # the device's replies keep carrying ID 3: it does not answer at 9, and
    # goes back to 3
    (["FAULT 1 3 wrongid 3"], ["set-id", "3", "9", "--yes"], 1,
     r"ID 3 -> 9: the device did not answer at 9; rolled back: it answers at 3 again", "1 2 3"),
    ([], ["set-baud", "12345", "1", "--yes"], 2,
     r"12345 bit/s is not a speed the default sweep searches: a device left there is found only with: zqtool --baud 12345 scan", "1 2 3"),
    ([], ["set-baud", "1500000", "1", "--yes"], 2, r"1500000 bit/s cannot be set", "1 2 3"),
    ([], ["set-baud", "115200", "2", "--yes"], 0, r"2 +answers at 115200 bit/s", "1 2 3"),
    ([], ["set-baud", "57600", "2", "9", "--yes"], 1, r"2 +answers at 57600 bit/s\n9 +not changed: no answer at 1000000 bit/s", "1 2 3"),
]


@pytest.mark.commissioning
@pytest.mark.parametrize("setup,args,rc,text,devices", CHANGES, ids=[" ".join(c[1]) + (" (fault)" if c[0] else "") for c in CHANGES])
def test_verified_change(bus, setup, args, rc, text, devices):
    for request in setup:
        bus(request)
    r = zqtool(*args, port=bus.port)
    assert r.returncode == rc and re.search(text, r.stdout + r.stderr), r.stdout + r.stderr
    assert bus("DEVICES 1") == devices


BROADCASTS = [
    # (command, exit status, text, entries journalled: (id, old, new))
    (["write", "254", "id", "9"], 2,
     r"a broadcast write of id \(0x03\) would give every device on the bus the same ID \(--force to write it anyway, confirmed on a terminal\)", []),
    (["write", "254", "baud_code", "3"], 2, r"would move every device at once \(zqtool set-baud --all", []),
    (["write", "254", "id", "9", "--force"], 2, r"a broadcast write of id \(0x03\) is confirmed on a terminal only", []),
    (["write", "254", "return_delay", "0"], 0, r"ID 254: return_delay \(0x05\) <- 0 \(broadcast\): 3 of 3 device\(s\) changed",
     [(1, [10], [0]), (2, [10], [0]), (3, [10], [0])]),
]


@pytest.mark.commissioning
@pytest.mark.parametrize("args,rc,text,journalled", BROADCASTS, ids=[" ".join(b[0][2:]) for b in BROADCASTS])
def test_broadcast_write_of_a_persistent_register(bus, args, rc, text, journalled):
    before = len(json.loads(zqtool("--json", "journal").stdout)["entries"])
    r = zqtool(*args, port=bus.port)
    assert r.returncode == rc and re.search(text, r.stdout + r.stderr), r.stdout + r.stderr
    assert bus("DEVICES 1") == "1 2 3"
    assert [bus.registers(i, 4, 1) for i in (1, 2, 3)] == [bytes([1])] * 3
    entries = json.loads(zqtool("--json", "journal").stdout)["entries"][before:]
    assert [(e["id"], e["old"], e["new"]) for e in entries] == journalled


@pytest.mark.commissioning
@pytest.mark.terminal
def test_broadcast_of_the_id_declined_on_a_terminal(bus):
    master, slave = pty.openpty()
    proc = subprocess.Popen([ZQTOOL, "--offset", OFFSET_MS, "--port", bus.port, "write", "254", "id", "9", "--force"],
                            stdin=slave, stdout=subprocess.PIPE, stderr=slave, text=True)
    os.close(slave)
    seen = b""
    while b"[y/N]" not in seen:
        seen += os.read(master, 1024)
    os.write(master, b"n\n")
    proc.stdout.read()
    assert proc.wait(timeout=30) == 1
    os.close(master)
    assert b"Write 9 to id (0x03) of all 3 device(s)" in seen, seen
    assert bus("DEVICES 1") == "1 2 3"


@pytest.mark.commissioning
def test_set_baud_with_force_warns_how_to_find_the_devices(bus):
    r = zqtool("set-baud", "12345", "3", "--yes", "--force", port=bus.port)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "warning: 12345 bit/s is not swept; find the devices again with: zqtool --baud 12345 scan" in r.stderr
    assert re.search(r"3 +answers at 12345 bit/s", r.stdout)


@pytest.mark.commissioning
def test_set_baud_check_fails_and_every_device_goes_back(bus):
    # Device 2 stops answering once asked: device 1, changed and checked,
    # goes back too, and the bus is not left split.
    master, slave = pty.openpty()
    proc = subprocess.Popen([ZQTOOL, "--offset", OFFSET_MS, "--port", bus.port, "set-baud", "57600", "1", "2"],
                            stdin=slave, stdout=subprocess.PIPE, stderr=slave, text=True)
    os.close(slave)
    seen = b""
    while b"[y/N]" not in seen:
        seen += os.read(master, 1024)
    bus("FAULT 1 2 silent")
    os.write(master, b"y\n")
    out = proc.stdout.read()
    assert proc.wait(timeout=30) == 1
    os.close(master)
    assert re.search(r"1 +back at 1000000 bit/s\n2 +lost: answers at neither 1000000 nor 57600", out), out
    # the old code was written to device 2 blind, and it took it
    assert bus.registers(1, 4, 1) == bytes([1]) and bus.registers(2, 4, 1) == bytes([1])


# ---- Ctrl-C during a change of many devices -------------------------------

MANY = 20
FIRST_WRITES = MANY * 6 + MANY * 8 + 3 * 8  # a ping and a read of every device, then three writes


@pytest.mark.commissioning
@pytest.mark.parametrize("signals", [1, 2], ids=["once", "twice"])
def test_interrupt_during_set_baud_of_many(bus, signals):
    bus("RESET")
    bus("ADD 1 " + " ".join(str(i) for i in range(1, MANY + 1)))
    bus("FAULT 1 2 delay 60")  # device 2's replies come late: time to interrupt twice
    bus("CLEAR 1")
    proc = subprocess.Popen([ZQTOOL, "--offset", OFFSET_MS, "--port", bus.port, "set-baud", "57600",
                             *[str(i) for i in range(1, MANY + 1)], "--yes"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert len(bus(f"LOG 1 {FIRST_WRITES} 20000")) >= 2 * FIRST_WRITES
    for _ in range(signals):
        proc.send_signal(signal.SIGINT)
        time.sleep(0.02)  # two at once would reach it as one
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 130, out + err
    if signals == 1:
        assert "interrupted: the devices changed were taken back" in err, err
        states = re.findall(r"^(\d+) {2,}(.*)$", out, re.M)
        assert len(states) == MANY and all(
            s.startswith("back at 1000000") or s.startswith("at 1000000 bit/s: not changed") for _, s in states), out
        assert all(bus.registers(i, 4, 1) == bytes([1]) for i in range(1, MANY + 1))
    else:
        assert re.search(r"interrupted again: stopped at once; devices of 1, 2, .* may be at 1000000 or 57600 bit/s", err), err


# ---- The port held by another program; output that cannot be written ------


@pytest.mark.commissioning
def test_every_id_silent_names_the_program_holding_the_port(bus):
    # Another program has the terminal open (not locked): every ID times out,
    # and zqtool names it instead of suggesting a sweep. The simulator, which
    # serves the terminal from its other end, is the device: not named.
    bus("RESET")
    holder = subprocess.Popen(["sleep", "60"], stdin=open(bus.port, "rb", buffering=0))
    try:
        r = zqtool("ping", "1", port=bus.port)
        assert r.returncode == 1
        assert re.search(rf"{re.escape(bus.port)} is in use by sleep \(pid {holder.pid}\): nothing else", r.stderr), r.stderr
        r = zqtool("scan", port=bus.port)
        assert re.search(rf"no device answered \(.* in use by sleep \(pid {holder.pid}\)", r.stderr), r.stderr
        for args in (["read", "1", "led"], ["write", "1", "led", "1"], ["dump", "1"]):
            r = zqtool(*args, port=bus.port)
            assert r.returncode == 1 and re.search(rf"timeout\nzqtool: .* in use by sleep \(pid {holder.pid}\)", r.stderr), r.stderr
    finally:
        holder.kill()
        holder.wait()


@pytest.mark.commissioning
def test_monitor_csv_to_standard_output(bus, tmp_path):
    r = zqtool("monitor", "1", "--reg", "present_position", "--count", "2", "--csv", "-", port=bus.port, cwd=tmp_path)
    assert r.returncode == 0 and re.fullmatch(r"time,elapsed_s,1\.present_position\n(\S+,[\d.]+,512\n){2}", r.stdout), r.stdout
    assert not (tmp_path / "-").exists()


@pytest.mark.commissioning
@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full here")
def test_output_that_cannot_be_written_is_an_error(bus):
    r = zqtool("monitor", "1", "--reg", "present_position", "--count", "2", "--csv", "/dev/full", port=bus.port)
    assert r.returncode == 1 and "cannot write /dev/full: No space left on device" in r.stderr, r.stderr
    with open("/dev/full", "w") as full:
        r = zqtool("ping", "1", port=bus.port, stdout=full, stderr=subprocess.PIPE)
    assert r.returncode == 1 and "cannot write the output" in r.stderr, r.stderr


@pytest.mark.commissioning
def test_closed_standard_output_does_not_reach_the_bus(bus):
    # zqtool ping 1 >&- : the table must not go to the port
    bus("CLEAR 1")
    r = subprocess.run([ZQTOOL, "--offset", OFFSET_MS, "--port", bus.port, "ping", "1"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                       pass_fds=(), preexec_fn=lambda: os.close(1))
    assert r.returncode == 0, r.stderr
    assert bus("LOG 1") == "FFFF010201FB"  # the ping, nothing else


# ---- Taking new devices in --------------------------------------------------


@pytest.fixture
def factory_sim(tmp_path_factory):
    """A bus at 1 Mbit/s with devices 10 and 11 already set up; new ones
    come at the factory ID 1."""
    s = start_sim(tmp_path_factory, "--devices", "10,11", "--baud", "1000000")
    yield s
    s.stop()


@pytest.mark.commissioning
@pytest.mark.parametrize("start,given,after", [("10", (12, 13, 14), "10 11 12 13 14"), ("1", (1, 2, 3), "1 2 3 10 11")],
                         ids=["from 10", "from the factory ID"])
def test_assign_takes_three_devices_in_on_a_terminal(factory_sim, start, given, after):
    # From the factory ID on: the first device is owed ID 1, waits aside
    # while the others come in at ID 1, and takes it last.
    s = factory_sim
    master, slave = pty.openpty()
    proc = subprocess.Popen([ZQTOOL, "--offset", OFFSET_MS, "--port", s.port, "assign", "--from", "1", "--start", start],
                            stdin=slave, stdout=subprocess.PIPE, stderr=slave, text=True)
    os.close(slave)
    seen = b""
    for n in range(4):
        while seen.count(b"press Enter") <= n:
            seen += os.read(master, 1024)
        if n < 3:
            s("ADD 1 1")  # one factory-fresh device plugged in
            os.write(master, b"\n")
        else:
            os.write(master, b"q\n")
    out = proc.stdout.read()
    assert proc.wait(timeout=30) == 0
    while True:
        try:
            chunk = os.read(master, 1024)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    assert b"Connect one factory-fresh device (ID 1 at 1000000 bit/s)" in seen
    assert re.search(r"3 device\(s\) taken in .*\nN +RESULT\n1 +ID {}\n2 +ID {}\n3 +ID {}\n".format(*given), out), out
    assert s("DEVICES 1") == after


ASSIGN_SCRIPTED = [
    # (devices added at ID 1, extra arguments, exit status, devices afterwards, check of the document)
    (1, ["--start", "10", "--to-baud", "57600"], 0, "10 11 12",
     lambda d: [(x["id"], x["ok"], x["speed"]) for x in d["devices"]] == [(12, True, "answers at 57600 bit/s")]),
    (0, ["--start", "10"], 1, "10 11", lambda d: d["devices"] == []),
    (2, ["--start", "10"], 1, "1 1 10 11", lambda d: d["devices"] == []),
    (1, ["--start", "1"], 0, "1 10 11", lambda d: [(x["id"], x["ok"]) for x in d["devices"]] == [(1, True)]),
    (1, ["--start", "1", "--count", "1", "--to-baud", "57600"], 0, "1 10 11",
     lambda d: [(x["id"], x["speed"]) for x in d["devices"]] == [(1, "answers at 57600 bit/s")]),
]


@pytest.mark.commissioning
@pytest.mark.parametrize("added,extra,rc,after,shape", ASSIGN_SCRIPTED, ids=["one, new speed", "none", "two at once", "the factory ID", "the factory ID, new speed"])
def test_assign_for_scripts(factory_sim, added, extra, rc, after, shape):
    s = factory_sim
    for _ in range(added):
        s("ADD 1 1")
    r = zqtool("--json", "assign", "--from", "1", *extra, "--yes", port=s.port)
    assert r.returncode == rc, r.stdout + r.stderr
    assert shape(json.loads(r.stdout)), r.stdout
    assert s("DEVICES 1") == after


# ---- doctor -------------------------------------------------------------------

DOCTOR = [
    # (setup, exit status, device 1's verdict, a regex over its findings)
    (["SET 1 1 5 00"], 0, "ok", r"^$"),
    ([], 0, "warn", r"return delay 20 us: every reply waits that long; 0 is the fastest \(zqtool write 1 return_delay 0\)"),
    (["SET 1 1 5 00", "SET 1 1 0x10 01"], 0, "warn", r"status return level 1: writes are not answered"),
    (["SET 1 1 5 00", "ERROR 1 1 0x04"], 1, "fail", r"error bits set: device error: overheating"),
    (["SET 1 1 5 00", "SET 1 1 0x2A 32"], 1, "fail", r"voltage 5\.0 V outside the device's limits 6\.0\.\.14\.0 V"),
    (["SET 1 1 5 00", "SET 1 1 0x2A 3E"], 0, "warn", r"voltage 6\.2 V within 0\.5 V of the device's limits 6\.0\.\.14\.0 V"),
    (["SET 1 1 5 00", "SET 1 1 0x2B 46"], 1, "fail", r"temperature 70 deg C at or above its limit 70"),
    (["SET 1 1 5 00", "ADD 1 1"], 1, "fail", r"more than one device answers at ID 1"),
]


@pytest.mark.commissioning
@pytest.mark.parametrize("setup,rc,verdict,findings", DOCTOR, ids=["healthy", "return delay", "status return level", "error bit", "low voltage", "voltage near a limit", "hot", "two at one ID"])
def test_doctor_verdict_per_device(bus, setup, rc, verdict, findings):
    for request in setup:
        bus(request)
    r = zqtool("--json", "doctor", "--no-sweep", port=bus.port)
    assert r.returncode == rc, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    dev = doc["devices"][0]
    assert dev["id"] == 1 and dev["verdict"] == verdict, dev
    assert re.search(findings, "; ".join(f["text"] for f in dev["findings"])), dev



@pytest.mark.commissioning
def test_doctor_measures_a_network_links_round_trip(bus, tmp_path):
    """Over rfc2217:// (ser2net on loopback in front of the bus) doctor
    reports the link's round trip it measured; a local port has none."""
    script = os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts", "lib", "ser2net.sh")
    started = subprocess.run(["bash", script, "start", str(tmp_path), bus.port, "1000000"],
                             capture_output=True, text=True, timeout=60)
    try:
        assert started.returncode == 0, started.stdout + started.stderr
        ready = (tmp_path / "ser2net.ready").read_text().split()
        if ready[0] == "NONE":
            pytest.skip("ser2net is not installed (scripts/install-deps.sh)")
        rfc = ready[1].split("=")[1]
        r = zqtool("--json", "doctor", "--no-sweep", port=f"rfc2217://127.0.0.1:{rfc}")
        assert r.returncode == 0, r.stdout + r.stderr
        doc = json.loads(r.stdout)
        link = doc["link"]
        assert 0 <= link["round_trip_ms"] < 1000 and link["ping_ms"] > 0, doc
        assert link["wire_ms"] == pytest.approx(0.12), "12 bytes at 1 Mbit/s"
        texts = [f["text"] for f in doc["line"]["findings"]]
        assert any(re.fullmatch(r"network round trip \d+\.\d\d ms \(a ping's median \d+\.\d\d ms, "
                                r"0\.12 ms of it on the wire\)", t) for t in texts), texts
        local = json.loads(zqtool("--json", "doctor", "--no-sweep", port=bus.port).stdout)
        assert "link" not in local
    finally:
        subprocess.run(["bash", script, "stop", str(tmp_path)], capture_output=True, timeout=60)

@pytest.mark.commissioning
def test_doctor_finds_devices_at_other_speeds_and_the_adapters_latency(tmp_path_factory, tmp_path):
    s = start_sim(tmp_path_factory, "--devices", "1,2@57600", "--baud", "1000000")
    try:
        s("SET 1 1 5 00")
        name = os.path.basename(os.path.realpath(s.port))
        timer = tmp_path / "class" / "tty" / name / "device" / "latency_timer"
        timer.parent.mkdir(parents=True)
        timer.write_text("16\n")
        r = zqtool("doctor", port=s.port, env={"ZQTOOL_SYSFS": str(tmp_path)})
        assert r.returncode == 0, r.stdout + r.stderr
        assert re.search(r"\n1 +ok +-\nline: warn\n"
                         r"  warn: device\(s\) 2 answer at 57600 bit/s, not at 1000000: move them \(zqtool --baud 57600 set-baud 1000000 2\)\n"
                         r"  warn: the adapter holds replies up to 16 ms .*set 1 \(as root: echo 1 > .*latency_timer\)\n$", r.stdout), r.stdout
    finally:
        s.stop()


@pytest.mark.commissioning
@pytest.mark.parametrize("start,runs", [("10", ("10 11 12", "10 11 12 13")), ("1", ("1 10 11", "1 2 10 11"))],
                         ids=["from 10", "from the factory ID"])
def test_assign_at_a_new_speed_counts_the_devices_moved_there(factory_sim, start, runs):
    # New devices come at 57600 bit/s and go to 1 Mbit/s, one run each:
    # each run finds the IDs taken at both speeds (the factory ID too, once
    # a device has it at the new speed).
    s = factory_sim
    for expected in runs:
        s("ADD 1 1@57600")
        r = zqtool("--baud", "57600", "assign", "--from", "1", "--start", start, "--to-baud", "1000000", "--yes", port=s.port)
        assert r.returncode == 0, r.stdout + r.stderr
        assert s("DEVICES 1") == expected
    new = [i for i in runs[1].split() if i not in ("10", "11")]
    r = zqtool("ping", *new, port=s.port)
    assert r.returncode == 0, r.stdout


@pytest.mark.commissioning
def test_monitor_stops_when_the_port_goes_away(tmp_path_factory):
    # The simulator ends and takes its port with it, as an adapter pulled
    # out does: the monitor stops with a message instead of printing
    # timeouts until its duration ends.
    s = start_sim(tmp_path_factory, "--devices", "1")
    proc = subprocess.Popen([ZQTOOL, "--offset", "50", "--port", s.port, "monitor", "1", "--reg", "led",
                             "--rate", "20", "--duration", "600"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline().endswith("1.led=0\n")
    s.stop()
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1, out + err
    assert re.search(r"zqtool: .*ttyZQ1 went away \(unplugged\?\): monitor stopped\n$", err), err
