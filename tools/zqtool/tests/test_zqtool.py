# SPDX-License-Identifier: MIT
"""The real zqtool executable against zqsim over a pseudo-terminal.

One table of subcommand cases (text output, JSON shape, exit status, effect
on the devices), one of usage errors, the port errors, Ctrl-C during a sweep
and a monitor, and the cases that need devices at speeds of their own."""

import fcntl
import json
import os
import pty
import re
import signal
import subprocess
import time

import pytest

from conftest import OFFSET_MS, ZQSIM, ZQTOOL, port_is_free, start_sim, wait_for, zqtool

MODEL, FIRMWARE = 0x0A51, 0x17


def ids(doc):
    return [d["id"] for d in doc["devices"]]


# ---- bench: the predicted cycle, and the modes measured ----------------------


def _gone(samples):
    """A device's samples: timeouts, then absent for good (its silent
    cycles counted from the first read, a probe's too), never a value."""
    outcomes = [s["outcome"] for s in samples]
    return (outcomes[0] == "timeout" and outcomes[-1] == "absent"
            and outcomes == sorted(outcomes, key=lambda o: o == "absent")
            and all(s["values"] == {} for s in samples))


def _moving_up(positions, start, goal):
    """Samples of a device moving from `start` towards `goal` by the clock."""
    return (all(start <= p <= goal for p in positions)
            and positions == sorted(positions) and positions[-1] > positions[0])


def predicted_ms(mode, baud, n, length, delay_us, latency_ms):
    """The cycle the library predicts: wire time, return delays, and the
    adapter's latency once per request."""
    reply, byte_ms, delays = length + 6, 10000 / baud, n * delay_us / 1000
    if mode == "each":
        return n * ((8 + reply) * byte_ms + latency_ms) + delays
    request = 8 + n if mode == "sync" else 7 + 3 * n
    return (request + n * reply) * byte_ms + delays + latency_ms


def bench_modes_are(supported):
    """A check of the JSON document's modes: the supported ones measured,
    the others marked so with no measurement."""

    def check(d):
        for mode, m in d["modes"].items():
            if mode in supported:
                assert m["supported"] and m["cycles"] == d["cycles"] and m["failed_cycles"] == 0, m
                assert 0 < m["median_ms"] <= m["p99_ms"] and m["cycles_per_s"] > 0, m
            else:
                assert m["supported"] is False and m["median_ms"] is None and m["cycles"] == 0, m
        return list(d["modes"]) == ["each", "sync", "bulk"]

    return check


# ---- Subcommands: one table ------------------------------------------------
#
# setup: control requests before the run; args: the command line after
# --port; rc: exit status; text: a regex the plain output must match (stdout,
# or stderr when the command failed); shape: a check of the JSON document;
# after: (control request, expected reply) once the command has run.

CASES = {
    "scan": dict(
        args=["scan"],
        rc=0,
        text=r"3 device\(s\) answered.*\nID +MODEL +FIRMWARE +STATUS\n1 +0x0A51 +0x17 +ok\n2 .*\n3 ",
        shape=lambda d: ids(d) == [1, 2, 3]
        and d["baud"] == 1000000
        and d["devices"][0] == {
            "id": 1,
            "model_number": MODEL,
            "firmware_version": FIRMWARE,
            "status": {"word": 0, "text": "ok", "names": []},
            "duplicate": False,
        },
    ),
    # --quiet: headers and summaries left out, results and errors kept (and
    # with --json, the whole document still)
    "scan, quiet: the table without its header": dict(
        args=["scan", "--quiet"],
        rc=0,
        text=r"\A1 +0x0A51 +0x17 +ok\n2 .*\n3 .*\n\Z",
        shape=lambda d: ids(d) == [1, 2, 3] and d["duplicates"] == [],
    ),
    "write, quiet: nothing to say": dict(
        args=["write", "1", "goal_position", "600", "--quiet"],
        rc=0,
        text=r"\A\Z",
        shape=lambda d: d["ok"] and d["bytes"] == [0x58, 2],
        after=("GET 1 1 0x1E 2", "5802"),
    ),
    "read of an absent device, quiet: the error still shown": dict(
        args=["read", "9", "0", "--quiet"],
        rc=1,
        text=r"\Azqtool: ID 9: read of 2 byte\(s\) at 0x00 failed: timeout\n\Z",
        shape=lambda d: d["ok"] is False and "registers" not in d,
    ),
    "scan, nobody there": dict(
        setup=["RESET"],
        args=["scan"],
        rc=1,
        text=r"no device answered",
        shape=lambda d: d["devices"] == [],
    ),
    "scan, a device with an error bit": dict(
        setup=["ERROR 1 2 0x21"],
        args=["scan"],
        rc=0,
        text=r"\n2 +0x0A51 +0x17 +device error: overload, input voltage\n",
        shape=lambda d: d["devices"][1]["status"]["word"] == 0x21
        and d["devices"][1]["status"]["names"] == ["device: overload", "device: input voltage"],
    ),
    "ping, one present and one absent": dict(
        args=["ping", "1", "9"],
        rc=1,
        text=r"1 +ok +[\d.]+ ms\n9 +timeout",
        shape=lambda d: [(x["id"], x["ok"]) for x in d["devices"]] == [(1, True), (9, False)]
        and d["devices"][1]["status"]["names"] == ["timeout"]
        and d["devices"][0]["time_ms"] >= 0,
    ),
    "ping, device errors by name": dict(
        setup=["ERROR 1 1 0x22"],
        args=["ping", "1"],
        rc=0,
        text=r"1 +device error: overload, angle limit",
        shape=lambda d: d["devices"][0]["status"]["text"] == "device error: overload, angle limit",
    ),
    "ping, bad checksum": dict(
        setup=["FAULT 1 1 badsum"],
        args=["ping", "1"],
        rc=1,
        text=r"1 +checksum",
        shape=lambda d: d["devices"][0]["status"]["names"] == ["checksum"],
    ),
    "read a register by name": dict(
        setup=["SET 1 1 0x1E BC02"],  # the present position jumps to the goal
        args=["read", "1", "present_position"],
        rc=0,
        text=r"ADDR +NAME +ACCESS +VALUE +UNIT\n0x24 +present_position +R +700 \(0x02BC\)\n$",
        shape=lambda d: d["bytes"] == [0xBC, 2]
        and d["registers"]
        == [
            {"name": "present_position", "address": 0x24, "size": 2, "access": "R", "unit": "", "value": 700}
        ],
    ),
    "read mapped and unmapped bytes": dict(
        setup=["SET 1 2 0x2B 2DAABB"],
        args=["read", "2", "0x2B", "3"],
        rc=0,
        text=r"0x2B +present_temperature +R +45 \(0x2D\) +deg C\n0x2C +- +AA BB\n",
        shape=lambda d: d["bytes"] == [45, 0xAA, 0xBB]
        and [r["name"] for r in d["registers"]] == ["present_temperature"],
    ),
    "read, quiet: the values only": dict(
        args=["read", "1", "0x1E", "4", "--quiet"],
        rc=0,
        text=r"\A512\n0\n\Z",
    ),
    "read of an absent device": dict(
        args=["read", "9", "0"],
        rc=1,
        text=r"ID 9: read of 2 byte\(s\) at 0x00 failed: timeout",
        shape=lambda d: d["ok"] is False and d["status"]["word"] == 0x0100,
    ),
    "write a word register by name": dict(
        args=["write", "1", "goal_position", "0x2BC"],
        rc=0,
        text=r"ID 1: goal_position \(0x1E\) <- 0x2BC",
        shape=lambda d: d["ok"] and d["bytes"] == [0xBC, 2],
        after=("GET 1 1 0x1E 2", "BC02"),
    ),
    "write a block of bytes": dict(
        args=["write", "2", "0x30", "1", "2", "0x03", "--block"],
        rc=0,
        shape=lambda d: d["bytes"] == [1, 2, 3],
        after=("GET 1 2 0x30 3", "010203"),
    ),
    "write words": dict(
        args=["write", "2", "0x30", "0x1234", "5", "--word"],
        rc=0,
        shape=lambda d: d["bytes"] == [0x34, 0x12, 5, 0],
        after=("GET 1 2 0x30 4", "34120500"),
    ),
    "write to a read-only register": dict(
        args=["write", "1", "model_number", "5"],
        rc=1,
        text=r"failed: invalid; device error: range",
        shape=lambda d: d["status"]["word"] == 0x0808,
        after=("GET 1 1 0 2", "510A"),
    ),
    "broadcast write": dict(
        args=["write", "254", "led", "1"],
        rc=0,
        text=r"broadcast, no reply",
        after=("GET 1 3 0x19 1", "01"),
    ),
    "dump": dict(
        setup=["SET 1 2 0x2B 2D"],
        args=["dump", "2"],
        rc=0,
        text=r"ID 2 on .* at 1000000 bit/s.*\nADDR +NAME +ACCESS +VALUE +UNIT\n"
        r"0x00 +model_number +R +2641 \(0x0A51\)\n(.*\n){20}0x2B +present_temperature +R +45 \(0x2D\) +deg C\n"
        r"0x2E +moving +R +0 \(0x00\)\n$",
        shape=lambda d: len(d["registers"]) == 23
        and d["registers"][2] == {"name": "id", "address": 3, "size": 1, "access": "RW", "unit": "", "value": 2},
    ),
    "sync write": dict(
        args=["sync-write", "goal_position", "2", "1=100", "3=0x200", "2=1:2"],
        rc=0,
        text=r"sync write of 2 byte\(s\) at goal_position \(0x1E\) to 3 device\(s\): sent",
        shape=lambda d: d["devices"] == [{"id": 1, "bytes": [100, 0]}, {"id": 3, "bytes": [0, 2]}, {"id": 2, "bytes": [1, 2]}],
        after=("GET 1 2 0x1E 2", "0102"),
    ),
    "sync read with an absent device": dict(
        setup=["SET 1 3 0x1E 2C01"],
        args=["sync-read", "goal_position", "2", "3", "9", "1"],
        rc=1,
        text=r"ID +STATUS +goal_position\n3 +ok +300\n9 +timeout\n1 +ok +512\n",
        shape=lambda d: [(x["id"], x["ok"], x.get("value")) for x in d["devices"]]
        == [(3, True, 300), (9, False, None), (1, True, 512)],
    ),
    "reset": dict(
        setup=["SET 1 2 0x1E 0001", "SET 1 2 0x19 01"],
        args=["reset", "2"],
        rc=0,
        text=r"ID 2: reset done",
        shape=lambda d: d["ok"] and d["id"] == 2,
        after=("GET 1 2 0x19 1", "00"),
    ),
    "set-id": dict(
        args=["set-id", "3", "7"],
        rc=0,
        text=r"ID 3 -> 7: done, the device answers to 7",
        shape=lambda d: d["ok"] and d["confirmed"] and (d["old"], d["new"]) == (3, 7),
        after=("DEVICES 1", "1 2 7"),
    ),
    "set-id to a taken ID": dict(
        args=["set-id", "3", "2"],
        rc=1,
        text=r"ID 2 is taken already",
        shape=lambda d: d["error"]["exit"] == 1,
        after=("DEVICES 1", "1 2 3"),
    ),
    "set-baud, every device": dict(
        args=["set-baud", "57600", "--all", "--yes"],
        rc=0,
        text=r"1000000 -> 57600 bit/s \(baud code 34\) by broadcast\nID +RESULT\n1 +answers at 57600 bit/s\n2 .*\n3 ",
        shape=lambda d: (d["from"], d["to"], d["code"], d["all"], d["ok"]) == (1000000, 57600, 34, True, True)
        and [(x["id"], x["ok"]) for x in d["devices"]] == [(1, True), (2, True), (3, True)],
        # The devices' confirmations at 57600 show the line was there; the
        # close puts the line's own settings back.
        after=[("GET 1 1 4 1", "22"), ("GET 1 3 4 1", "22")],
    ),
    "set-baud, one device": dict(
        args=["set-baud", "115200", "2", "--yes"],
        rc=0,
        text=r"1000000 -> 115200 bit/s \(baud code 16\)\nID +RESULT\n2 +answers at 115200 bit/s\n$",
        after=[("GET 1 2 4 1", "10"), ("GET 1 1 4 1", "01")],
    ),
    "monitor, plain lines": dict(
        # device 1 moves towards 600 by the clock (moving speed 4: 40 units
        # a second, torque on, so still on its way 2.2 s after the setup,
        # which a sanitizer build on a busy machine needs to start and
        # ping); device 2 stays
        setup=["SET 1 1 0x20 0400", "SET 1 1 0x18 01", "SET 1 1 0x1E 5802"],
        args=["monitor", "1", "2", "--reg", "present_position", "--reg", "0x1E", "--count", "3", "--rate", "50"],
        rc=0,
        text=r"^0\.000 1\.present_position=5\d\d 1\.goal_position=600 2\.present_position=512 2\.goal_position=512\n"
        r"0\.0\d\d 1\.present_position=5\d\d .*\n0\.0\d\d 1\.present_position=5\d\d .*\n$",
        shape=lambda d: len(d["samples"]) == 3
        and d["registers"][1]["name"] == "goal_position"
        and _moving_up([s["devices"][0]["values"]["present_position"] for s in d["samples"]], 512, 600)
        and d["samples"][0]["devices"][1] == {"id": 2, "outcome": "ok", "values": {"present_position": 512, "goal_position": 512}, "errors": {}},
    ),
    "monitor, a device missing": dict(
        args=["monitor", "1", "9", "--reg", "present_position", "--count", "1"],
        rc=1,
        text=r"1\.present_position=512 9\.present_position=timeout",
        shape=lambda d: d["samples"][0]["devices"][1]["errors"]["present_position"]["names"] == ["timeout"],
    ),
    # A device that stops answering leaves the group request after three
    # silent cycles: it shows "absent", never a value.
    "monitor, a device gone for good leaves the group": dict(
        args=["monitor", "1", "2", "9", "--reg", "goal_position", "--group", "sync", "--count", "5", "--rate", "50"],
        rc=1,
        text=r"^0\.000 1\.goal_position=512 2\.goal_position=512 9\.goal_position=timeout\n"
        r"(.*\n)*.* 9\.goal_position=absent\n$",
        shape=lambda d: _gone([s["devices"][2] for s in d["samples"]])
        and (d["health"][2]["departures"], d["health"][2]["present"]) == (1, False)
        and d["health"][0]["present"],
    ),
    # Group reads: auto takes the fastest mode that every device answering
    # single reads answers too; a device absent or without group reads
    # fails alone, the others' values still come.
    "monitor, auto takes sync reads": dict(
        setup=["SET 1 2 0x1E 2C01"],
        args=["monitor", "1", "2", "9", "--reg", "goal_position", "--count", "2"],
        rc=1,
        text=r"^0\.000 1\.goal_position=512 2\.goal_position=300 9\.goal_position=timeout\n",
        shape=lambda d: d["group"] == "sync"
        and [s["devices"][1]["values"] for s in d["samples"]] == [{"goal_position": 300}] * 2
        and [(h["id"], h["successes"], h["timeouts"]) for h in d["health"]] == [(1, 2, 0), (2, 2, 0), (9, 0, 2)],
    ),
    "monitor, auto falls back to each reads": dict(
        setup=["SET 1 2 0x1E 2C01", "GROUPREAD 1 2 off"],
        args=["monitor", "1", "2", "--reg", "goal_position", "--count", "2"],
        rc=0,
        text=r"^0\.000 1\.goal_position=512 2\.goal_position=300\n",
        shape=lambda d: d["group"] == "each"
        and [(h["id"], h["successes"], h["timeouts"]) for h in d["health"]] == [(1, 2, 0), (2, 2, 0)],
    ),
    **{
        f"monitor, {mode} reads, registers too far apart for one read": dict(
            setup=["SET 1 2 0xC8 07"],
            args=["monitor", "1", "2", "--reg", "model_number", "--reg", "0xC8", "--group", mode, "--count", "1"],
            rc=0,
            text=r"^0\.000 1\.model_number=2641 1\.0xC8=0 2\.model_number=2641 2\.0xC8=7\n$",
            shape=lambda d, mode=mode: d["group"] == mode
            and d["samples"][0]["devices"][1]["values"] == {"model_number": 2641, "0xC8": 7}
            and d["health"][1]["successes"] == 2,
        )
        for mode in ["each", "sync", "bulk"]
    },
    **{
        f"monitor, {mode} reads, a device without them": dict(
            setup=["SET 1 3 0x1E 2C01", "GROUPREAD 1 2 off"],
            args=["monitor", "1", "2", "3", "--reg", "goal_position", "--group", mode, "--count", "1"],
            rc=1,
            text=r"^0\.000 1\.goal_position=512 2\.goal_position=timeout 3\.goal_position=300\n$",
            shape=lambda d, mode=mode: d["group"] == mode
            and [h["timeouts"] for h in d["health"]] == [0, 1, 0],
        )
        for mode in ["sync", "bulk"]
    },
    # bench: the modes timed, beside the prediction and the advice
    "bench, every mode, return delays read, latency given": dict(
        setup=["SET 1 2 5 32"],  # device 2: 50 x 2 us
        args=["bench", "--ids", "1-3", "--length", "4", "--cycles", "10", "--latency", "4"],
        rc=0,
        text=r"3 device\(s\) .* 4 byte\(s\) at 0x24, 10 cycle\(s\) a mode\n"
        r"return delay 46\.6+7 us .*, adapter latency 4 ms \(--latency\)\n"
        r"MODE +MEDIAN +P99 +CYCLES/S +PREDICTED +FAILED\n"
        r"each +[\d.]+ ms +[\d.]+ ms +[\d.]+ +12\.\d{3} ms +0/10\nsync .* 0/10\nbulk .* 0/10\n"
        r"Where the time goes \((sync|bulk|each) reads.*\nWhat would help:\n"
        r"  - return delay 0 .*\n  - a lower adapter latency: 4 ms per request",
        shape=lambda d: bench_modes_are({"each", "sync", "bulk"})(d)
        and d["ids"] == [1, 2, 3] and d["absent"] == []
        and [x["return_delay_us"] for x in d["return_delays"]] == [20, 100, 20]
        and (d["adapter_latency_ms"], d["latency_source"]) == (4, "option")
        and all(abs(m["predicted_ms"] - predicted_ms(k, 1000000, 3, 4, 140 / 3, 4)) < 0.002 for k, m in d["modes"].items())
        and d["modes"]["each"]["requests"] == 3 and d["modes"]["bulk"]["requests"] == 1,
    ),
    "bench, devices without group reads": dict(
        setup=["GROUPREAD 1 2 off", "SET 1 1 5 00", "SET 1 2 5 00", "SET 1 3 5 00"],
        args=["bench", "--ids", "1-3", "--cycles", "5"],
        rc=0,
        text=r"\neach +[\d.]+ ms .* 0/5\nsync +unsupported +[\d.]+ ms\nbulk +unsupported +[\d.]+ ms\n"
        r"Where the time goes \(each reads.*\nWhat would help:\n"
        r"  - a group read: one request a cycle instead of 3 \(predicted: sync 0\.\d+ ms, bulk 0\.\d+ ms\); "
        r"these devices do not answer group reads\n",
        shape=lambda d: bench_modes_are({"each"})(d)
        and d["fastest"] == "each" and d["return_delay_us"] == 0 and d["latency_source"] == "none"
        and d["modes"]["sync"]["reason"] == "not every device answers it"
        and not any(a.startswith("return delay") for a in d["advice"]),
    ),
    "bench, a device absent": dict(
        args=["bench", "--ids", "1,9", "--cycles", "3"],
        rc=1,
        text=r"\A1 device\(s\) .*\n(.*\n)*zqtool: ID 9 did not answer; left out\n\Z",
        shape=lambda d: bench_modes_are({"each", "sync", "bulk"})(d) and (d["ids"], d["absent"]) == ([1], [9]),
    ),
    "bench, nobody there": dict(
        args=["bench", "--ids", "7-8"],
        rc=1,
        text=r"no device of 7-8 answered",
        shape=lambda d: d["error"]["exit"] == 1 and "modes" not in d,
    ),
}


@pytest.mark.cli
@pytest.mark.parametrize("mode", ["text", "json"])
@pytest.mark.parametrize("name", list(CASES))
def test_subcommand(bus, name, mode):
    case = CASES[name]
    for request in case.get("setup", []):
        bus(request)
    extra = ["--json"] if mode == "json" else []
    r = zqtool(*extra, *case["args"], port=bus.port)
    assert r.returncode == case["rc"], r.stderr
    if mode == "json":
        doc = json.loads(r.stdout)  # exactly one document
        assert doc["command"] == case["args"][0] and doc["exit"] == case["rc"]
        if "shape" in case:
            assert case["shape"](doc), json.dumps(doc, indent=1)
    elif "text" in case:
        out = r.stdout + r.stderr
        assert re.search(case["text"], out, re.M), out
    after = case.get("after", [])
    for request, expected in [after] if isinstance(after, tuple) else after:
        # A broadcast gets no reply: give the simulator time to take it in.
        wait_for(lambda: bus(request) == expected, timeout=2)
        assert bus(request) == expected


@pytest.mark.cli
def test_monitor_csv_records_timestamps(bus, tmp_path):
    csv = tmp_path / "run.csv"
    r = zqtool("monitor", "1", "2", "--reg", "present_position", "--duration", "0.3", "--rate", "20", "--csv", csv, port=bus.port)
    assert r.returncode == 0, r.stderr
    lines = csv.read_text().splitlines()
    assert lines[0] == "time,elapsed_s,1.present_position,2.present_position"
    rows = [line.split(",") for line in lines[1:]]
    assert 5 <= len(rows) <= 8  # 0.3 s at 20 Hz: 7 samples, loosely
    for t, elapsed, a, b in rows:
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", t)
        assert (a, b) == ("512", "512")
    assert [float(row[1]) for row in rows] == sorted(float(row[1]) for row in rows)


@pytest.mark.cli
def test_register_map_from_a_file(bus, tmp_path):
    other = tmp_path / "other.json"
    other.write_text(json.dumps({
        "model": "test rig",
        "error_bits": ["low supply", "stall"],
        "registers": [
            {"name": "model_number", "address": 0, "size": 2, "access": "R"},
            {"name": "firmware_version", "address": "0x02", "access": "R"},
            {"name": "id", "address": 3, "access": "RW"},
            {"name": "Speed Setpoint", "address": "0x30", "size": 2, "unit": "rpm"},
        ],
    }))
    bus("SET 1 1 0x30 E803")
    bus("ERROR 1 1 0x02")
    r = zqtool("--map", other, "dump", "1", port=bus.port)
    assert r.returncode == 0, r.stderr
    assert re.search(r"register map: test rig\n.*\n(.*\n){3}0x30 +speed_setpoint +RW +1000 \(0x03E8\) +rpm\n$", r.stdout), r.stdout
    r = zqtool("--map", other, "ping", "1", port=bus.port)
    assert "device error: stall" in r.stdout
    r = zqtool("--map", other, "write", "1", "speed-setpoint", "7", port=bus.port)
    assert r.returncode == 0 and bus.registers(1, 0x30, 2) == bytes([7, 0])
    # set-baud needs a baud code register, which this map lacks: usage error
    r = zqtool("--map", other, "set-baud", "57600", "--all", "--yes", port=bus.port)
    assert r.returncode == 2 and "no register named baud_code" in r.stderr


# ---- bench: the adapter latency and the line's own time ----------------------


@pytest.mark.cli
def test_bench_takes_the_latency_timer_of_the_ports_driver(bus, tmp_path):
    # A USB serial driver's timer, in a stand-in for /sys named by the
    # device the port's path resolves to.
    name = os.path.basename(os.path.realpath(bus.port))
    timer = tmp_path / "class" / "tty" / name / "device" / "latency_timer"
    timer.parent.mkdir(parents=True)
    timer.write_text("16\n")
    r = zqtool("--json", "bench", "--ids", "1", "--cycles", "2", port=bus.port, env={"ZQTOOL_SYSFS": str(tmp_path)})
    doc = json.loads(r.stdout)
    assert r.returncode == 0 and (doc["adapter_latency_ms"], doc["latency_source"], doc["latency_path"]) == (16, "driver", str(timer))
    assert doc["modes"]["each"]["adapter_latency_ms"] == 16
    # --latency wins over the driver
    r = zqtool("--json", "bench", "--ids", "1", "--cycles", "2", "--latency", "0", port=bus.port, env={"ZQTOOL_SYSFS": str(tmp_path)})
    assert (json.loads(r.stdout)["adapter_latency_ms"], json.loads(r.stdout)["latency_source"]) == (0, "option")


@pytest.mark.cli
def test_bench_with_several_ports_cycles_every_bus_at_once(tmp_path_factory):
    # Two buses with their own line timing and adapter latency; the second
    # --port comes after the subcommand, and adds to the first.
    s = start_sim(tmp_path_factory, "--devices", "1,2,3", "--line-timing", "--adapter-latency", "1")
    try:
        second = s("ADDBUS").split()[1]
        s("ADD 2 1 2 3")
        r = zqtool("--json", "bench", "--ids", "1-3", "--cycles", "20", "--port", second, port=s.port)
        assert r.returncode == 0, r.stderr
        doc = json.loads(r.stdout)
        assert doc["ports"] == [s.port, second]
        assert [(b["port"], b["cycles"], b["failed_cycles"]) for b in doc["buses"]] == [(s.port, 20, 0), (second, 20, 0)]
        assert all(b["median_ms"] > 0 for b in doc["buses"]) and doc["one_bus"]["cycles_per_s"] > 0
        assert doc["samples_per_s"] == round(doc["cycles_per_s"] * 3 * 2, -1) or abs(doc["samples_per_s"] - doc["cycles_per_s"] * 6) < 6
        # a bus whose devices do not all answer: refused before timing
        s("REMOVE 2 3")
        r = zqtool("bench", "--ids", "1-3", "--cycles", "5", "--port", second, port=s.port)
        assert r.returncode == 1 and f"on {second}" in r.stderr, r.stderr
    finally:
        s.stop()


@pytest.mark.cli
def test_monitor_with_several_ports_reads_each_device_on_its_own_bus(tmp_path_factory):
    # ID 1 on both buses, 2 on the first only, 3 on the second only: each
    # device is sampled where it answers, labelled BUS:ID, with its own value.
    s = start_sim(tmp_path_factory, "--devices", "1,2")
    try:
        second = s("ADDBUS").split()[1]
        s("ADD 2 1 3")
        for bus, dev, goal in [(1, 1, "1101"), (1, 2, "1201"), (2, 1, "2101"), (2, 3, "2301")]:
            s(f"SET {bus} {dev} 30 {goal}")
        r = zqtool("--json", "monitor", "1", "2", "3", "--reg", "goal_position", "--count", "2", "--rate", "50",
                   "--port", second, port=s.port)
        assert r.returncode == 0, r.stderr
        doc = json.loads(r.stdout)
        assert [(b["port"], b["ids"]) for b in doc["buses"]] == [(s.port, [1, 2]), (second, [1, 3])]
        for sample in doc["samples"]:
            got = [(d["port"], d["id"], d["values"].get("goal_position")) for d in sample["devices"]]
            assert got == [(s.port, 1, 0x0111), (s.port, 2, 0x0112), (second, 1, 0x0121), (second, 3, 0x0123)]
        assert [(h["port"], h["id"], h["successes"]) for h in doc["health"]] == [
            (s.port, 1, 2), (s.port, 2, 2), (second, 1, 2), (second, 3, 2)]
        r = zqtool("monitor", "1", "3", "--reg", "goal_position", "--count", "1", "--port", second, port=s.port)
        assert r.returncode == 0 and "2:3.goal_position=291" in r.stdout and "1:1.goal_position=273" in r.stdout, r.stdout
        # an ID that answers on no bus is refused before sampling
        r = zqtool("monitor", "1", "9", "--reg", "goal_position", "--count", "1", "--port", second, port=s.port)
        assert r.returncode == 1 and "ID 9 answers on none of the 2 ports" in r.stderr, r.stderr
    finally:
        s.stop()


@pytest.mark.cli
def test_only_bench_takes_several_ports_and_one_port_takes_one_path(bus):
    r = zqtool("ping", "1", "--port", bus.port, port=bus.port)
    assert r.returncode == 2 and "ping takes one --port" in r.stderr, r.stderr
    # the path after --port is the port's; what follows is the command's
    r = zqtool("--json", "ping", "--port", bus.port, "1", "2")
    assert r.returncode == 0 and len(json.loads(r.stdout)["devices"]) == 2, r.stdout + r.stderr


@pytest.mark.cli
def test_bench_measures_no_less_than_the_line_takes(tmp_path_factory):
    # With line timing and a USB bridge's latency the simulator makes every
    # part of the prediction take its time: no mode can be measured faster.
    s = start_sim(tmp_path_factory, "--devices", "1,2,3,4", "--line-timing", "--adapter-latency", "5")
    try:
        s("SET 1 3 5 FA")  # 500 us
        r = zqtool("--json", "bench", "--ids", "1-4", "--cycles", "5", "--latency", "5", port=s.port)
        assert r.returncode == 0, r.stderr
        doc = json.loads(r.stdout)
        assert bench_modes_are({"each", "sync", "bulk"})(doc)
        for mode, m in doc["modes"].items():
            assert m["median_ms"] >= 0.95 * m["predicted_ms"], (mode, m)
        assert doc["modes"]["each"]["predicted_ms"] > 20  # four requests, each 5 ms late
    finally:
        s.stop()


# ---- Usage errors and help -------------------------------------------------

USAGE_ERRORS = [
    ([], r"A subcommand is required"),
    (["read", "1"], r"ADDR is required"),
    (["--baud", "abc", "scan"], r"abc is not a number"),
    (["--baud", "0", "scan"], r"0 is not a number in 1\.\.100000000"),
    (["ping", "300"], r"300 is not a device ID \(0\.\.253"),
    (["ping", "010x"], r"010x is not a device ID"),
    (["read", "254", "0"], r"254 is the broadcast ID, which no device answers; give a device ID 0\.\.253"),
    (["read", "1", "no_such_register"], r"neither a register of the map nor an address"),
    (["read", "1", "0xFF", "2"], r"runs past the end of the table"),
    (["write", "1", "0x30", "300"], r"bad byte value \"300\".*--word"),
    (["write", "1", "0x30", "1", "--byte", "--word"], r"--byte excludes --word"),
    (["write", "1", "goal_position", "1024"], r"goal_position takes 0\.\.1023, not 1024"),
    (["write", "1", "torque_enable", "2"], r"torque_enable takes 0\.\.1, not 2"),
    (["sync-write", "0x1E", "2", "1:100"], r"is not ID=VALUE"),
    (["sync-write", "0x1E", "2", "1=70000"], r"bad value"),
    (["set-baud", "57600"], r"device IDs or --all"),
    (["set-baud", "57600", "1", "--all"], r"excludes"),
    (["set-baud", "1500000", "--all"], r"1500000 bit/s cannot be set"),
    (["set-id", "4", "4"], r"the same"),
    (["scan", "--sweep", "--ids", "5-2"], r"bad ID"),
    (["scan", "--bogus"], r"--bogus"),
    (["scan", "--ids", "1-5"], r"--ids requires --sweep"),
    (["scan", "--every-id"], r"--every-id requires --sweep"),
    (["monitor", "1"], r"--reg is required"),
    (["monitor", "1", "--reg", "led", "--rate", "0"], r"0 is not a number of samples per second from 0\.001 to 1000"),
    (["monitor", "1", "--reg", "led", "--rate", "1e-300"], r"1e-300 is not a number of samples per second"),
    (["monitor", "1", "--reg", "led", "--duration", "1e300"], r"1e300 is not a number of seconds"),
    (["monitor", "1", "--reg", "led", "--csv", "-", "--json"], r"--csv - and --json would both write to standard output"),
    (["frobnicate"], r"\Azqtool: unknown command 'frobnicate' \(zqtool --help lists them\)\n\Z"),
    (["monitor", "1", "--reg", "led", "--group", "fast"], r"fast not in \{auto,each,sync,bulk\}"),
    (["bench"], r"--ids is required"),
    (["bench", "--ids", "5-2"], r"bad ID \"5-2\""),
    (["bench", "--ids", "1", "--length", "0"], r"0 is not a number in 1\.\.143"),
    (["bench", "--ids", "1", "--address", "0xFF", "--length", "2"], r"runs past the end of the table"),
]


@pytest.mark.cli
@pytest.mark.parametrize("args,message", USAGE_ERRORS, ids=[" ".join(a) or "(none)" for a, _ in USAGE_ERRORS])
def test_usage_error(bus, args, message):
    r = zqtool(*args, port=bus.port)
    assert r.returncode == 2, r.stdout + r.stderr
    assert re.search(message, r.stderr), r.stderr


BAD_MAPS = [
    ('{"registers": [{"name": "a", "address": 0, "size": 2}, {"name": "b", "address": 1}]}', r"registers a and b overlap"),
    ('[1, 2, 3]', r"\Azqtool: register map .*bad\.json: not a register map \(expected a JSON object with a \"registers\" array\)\n\Z"),
]


@pytest.mark.cli
@pytest.mark.parametrize("text,message", BAD_MAPS, ids=["overlap", "array"])
def test_usage_error_of_a_bad_map(tmp_path, text, message):
    bad = tmp_path / "bad.json"
    bad.write_text(text)
    r = zqtool("--map", bad, "dump", "1", port="/dev/null")
    assert r.returncode == 2 and re.search(message, r.stderr), r.stderr


@pytest.mark.cli
def test_usage_error_without_a_port():
    r = zqtool("scan")
    assert r.returncode == 2 and r.stderr == "zqtool: no port given: use --port PATH or set ZQ_PORT\n", r.stderr


@pytest.mark.cli
def test_environment_gives_port_and_speed(bus):
    # Device 2 hears only 115200 bit/s: its answer shows the speed the host set.
    bus("REMOVE 1 2")
    bus("ADD 1 2@115200")
    r = zqtool("--json", "ping", "2", env={"ZQ_PORT": bus.port, "ZQ_BAUD": "115200"})
    assert r.returncode == 0 and json.loads(r.stdout)["baud"] == 115200
    assert json.loads(r.stdout)["devices"][0]["ok"]


@pytest.mark.cli
@pytest.mark.parametrize("sub", ["", "scan", "ping", "reset", "read", "write", "dump", "sync-write", "sync-read", "monitor", "bench", "set-id", "set-baud", "doctor", "assign", "journal", "undo"])
def test_help_and_version_everywhere(sub):
    r = zqtool(*([sub] if sub else []), "--help")
    assert r.returncode == 0 and f"Usage: zqtool {sub}".rstrip() in r.stdout
    assert "Example" in r.stdout and r.stderr == ""
    r = zqtool(*([sub] if sub else []), "--version")
    assert r.returncode == 0 and re.fullmatch(r"zqtool \d+\.\d+\.\d+\n", r.stdout)


# ---- Port errors: exit status 3 with the system's reason -------------------


@pytest.mark.cli
def test_port_that_does_not_exist(tmp_path):
    r = zqtool("--json", "scan", port=str(tmp_path / "ttyNONE"))
    assert r.returncode == 3 and "no such device" in r.stderr
    assert json.loads(r.stdout)["error"]["reason"] == "no such device"


@pytest.mark.cli
def test_port_that_is_not_a_serial_device(tmp_path):
    plain = tmp_path / "not-a-tty"
    plain.write_text("")
    r = zqtool("ping", "1", port=str(plain))
    assert r.returncode == 3 and "not a serial device" in r.stderr, r.stderr


@pytest.mark.cli
def test_port_held_by_another_program(bus):
    fd = os.open(bus.port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r = zqtool("ping", "1", port=bus.port)
    finally:
        os.close(fd)
    assert r.returncode == 3 and "busy" in r.stderr, r.stderr


def _others_may_run(path):
    """True when a user of no group of ours may run the program at path."""
    path = os.path.abspath(path)
    folders = [os.path.dirname(path)]
    while folders[-1] != os.path.dirname(folders[-1]):
        folders.append(os.path.dirname(folders[-1]))
    return all(os.stat(f).st_mode & 0o001 for f in folders + [path])


PERMISSION_HINTS = [
    # (group of the device, mode, the hint)
    ("dialout", 0o660, r"hint: (\S+) belongs to the group 'dialout': add yourself to it \(sudo usermod -aG dialout \$USER\)"),
    ("root", 0o600, r"hint: (\S+) is owned by root \(group root, mode 600\) and is not open to a serial group: ask its owner"),
]


@pytest.mark.cli
@pytest.mark.parametrize("group,mode,hint", PERMISSION_HINTS, ids=["serial group", "root only"])
def test_port_without_permission_gives_the_right_hint(bus, group, mode, hint):
    # The simulator's terminal made into a device of that group and mode; a
    # user of no group of ours may not open it.
    import grp

    if os.geteuid() != 0:
        pytest.skip("needs root, to give the terminal an owner and to drop to another user")
    if not _others_may_run(ZQTOOL):
        pytest.skip(f"another user cannot reach {ZQTOOL} (a private folder on its path)")
    try:
        gid = grp.getgrnam(group).gr_gid
    except KeyError:
        pytest.skip(f"no group {group} here")
    pts = bus("PATH 1")
    os.chown(pts, 0, gid)
    os.chmod(pts, mode)
    drop = lambda: (os.setgroups([]), os.setgid(65534), os.setuid(65534))  # noqa: E731
    r = zqtool("scan", port=pts, preexec_fn=drop)
    assert r.returncode == 3 and "permission denied" in r.stderr, r.stderr
    assert re.search(hint, r.stderr), r.stderr


# ---- Confirmation on a terminal -------------------------------------------


@pytest.mark.terminal
@pytest.mark.parametrize("answer,rc,devices", [(b"n\n", 1, "1 2 3"), (b"y\n", 0, "1 2 9")])
def test_set_id_asks_on_a_terminal(bus, answer, rc, devices):
    master, slave = pty.openpty()
    proc = subprocess.Popen([ZQTOOL, "--offset", OFFSET_MS, "--port", bus.port, "set-id", "3", "9"],
                            stdin=slave, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen = b""
    while b"[y/N]" not in seen:
        seen += os.read(master, 1024)
    assert b"Change the ID of device 3 on " in seen and b" to 9? [y/N]" in seen
    os.write(master, answer)
    assert proc.wait(timeout=20) == rc
    os.close(master)
    assert bus("DEVICES 1") == devices


# ---- Ctrl-C ----------------------------------------------------------------


def run_until(args, port, ready, stderr_tty=False, stdout_tty=False):
    """Starts zqtool, waits until `ready` (a regex over what it wrote to the
    terminal, or to stdout when that is a pipe; or a function) holds, sends
    SIGINT; returns (exit status, stdout, terminal output)."""
    master, slave = pty.openpty() if (stderr_tty or stdout_tty) else (None, None)
    proc = subprocess.Popen(
        [ZQTOOL, "--offset", OFFSET_MS, "--port", port, *args],
        stdout=slave if stdout_tty else subprocess.PIPE,
        stderr=slave if stderr_tty else subprocess.DEVNULL,
        stdin=subprocess.DEVNULL,
    )
    if slave is not None:
        os.close(slave)
    seen = b""
    if callable(ready):
        assert ready()
    else:
        source = master if master is not None else proc.stdout.fileno()
        deadline = time.monotonic() + 30
        while not re.search(ready, seen, re.S) and time.monotonic() < deadline:
            seen += os.read(source, 4096)
        assert re.search(ready, seen, re.S), seen
    proc.send_signal(signal.SIGINT)
    out = b"" if stdout_tty else proc.stdout.read()
    rc = proc.wait(timeout=10)
    if master is None:
        return rc, (seen + out).decode(), ""
    try:
        while chunk := os.read(master, 4096):
            seen += chunk
    except OSError:
        pass
    os.close(master)
    return rc, out.decode(), seen.decode(errors="replace")


@pytest.mark.terminal
def test_ctrl_c_during_a_sweep(bus):
    # stderr on a terminal: the progress bar shows; Ctrl-C once all three
    # devices have been found at the first speed
    rc, out, term = run_until(["scan", "--sweep"], bus.port, rb"found 3", stderr_tty=True)
    assert rc == 130
    assert re.search(r"\[#*\.+\] +\d+%  ETA (\d+:\d\d|--:--)  9600 bit/s, ID \d+, found \d", term), term
    assert "interrupted" in term and term.rstrip().endswith("zqtool: interrupted")
    assert re.search(r"interrupted, partial result\)\nID +BAUD.*\n1 +9600 .*\n2 +9600 .*\n3 +9600 ", out), out
    assert port_is_free(bus.port)


@pytest.mark.terminal
def test_ctrl_c_during_a_sweep_with_json(bus):
    # no output to wait for: Ctrl-C once the simulator has seen ten pings
    bus("CLEAR 1")
    rc, out, _ = run_until(["--json", "scan", "--sweep"], bus.port, lambda: len(bus("LOG 1 60 20000")) >= 120)
    doc = json.loads(out)
    assert rc == 130 and doc["complete"] is False and doc["exit"] == 130
    assert port_is_free(bus.port)


@pytest.mark.terminal
def test_ctrl_c_during_a_bench_with_json(bus):
    # Ctrl-C once the simulator has seen a few hundred requests: the cycles
    # timed so far are reported
    bus("CLEAR 1")
    rc, out, _ = run_until(["--json", "bench", "--ids", "1-3", "--cycles", "1000000"], bus.port,
                           lambda: len(bus("LOG 1 2400 20000")) >= 4800)
    doc = json.loads(out)
    assert rc == 130 and doc["exit"] == 130 and doc["interrupted"] is True
    assert 0 < doc["modes"]["each"]["cycles"] < 1000000 and doc["modes"]["each"]["median_ms"] > 0
    assert [doc["modes"][m]["supported"] for m in ("sync", "bulk")] == [None, None]
    assert port_is_free(bus.port)


@pytest.mark.terminal
def test_no_progress_bar_off_a_terminal_or_with_json(bus):
    r = zqtool("scan", "--sweep", "--ids", "1-2", "--bauds", "1000000", port=bus.port)
    assert r.returncode == 0 and r.stderr == ""
    master, slave = pty.openpty()
    r = zqtool("--json", "scan", "--sweep", "--ids", "1-2", "--bauds", "1000000", port=bus.port,
               stderr=slave, stdout=subprocess.PIPE)
    os.close(slave)
    fcntl.fcntl(master, fcntl.F_SETFL, os.O_NONBLOCK)
    with pytest.raises(OSError):  # nothing was written to the terminal
        os.read(master, 1024)
    os.close(master)
    assert r.returncode == 0 and len(json.loads(r.stdout)["devices"]) == 2


@pytest.mark.terminal
def test_ctrl_c_ends_a_monitor(bus):
    rc, out, _ = run_until(["monitor", "1", "--reg", "present_position", "--rate", "50"], bus.port, rb"(present_position=512\n.*){3}")
    assert rc == 0 and out.endswith("=512\n")
    assert port_is_free(bus.port)


@pytest.mark.terminal
def test_monitor_redraws_its_table_on_a_terminal(bus):
    rc, _, term = run_until(["monitor", "1", "2", "--reg", "present_position", "--rate", "50"], bus.port,
                            rb"(\x1b\[4F.*){3}", stdout_tty=True)
    assert rc == 0
    # header line, column line, one row per device; each redraw goes back up 4 lines
    assert re.search(r"\x1b\[4F\x1b\[2K.* Hz, [\d.]+ s  \(Ctrl-C to stop\)\r?\n\x1b\[2K +ID +present_position\r?\n"
                     r"\x1b\[2K +1 +512\r?\n\x1b\[2K +2 +512\r?\n", term), repr(term)
    assert port_is_free(bus.port)


# ---- Devices at speeds of their own ----------------------------------------


def speed_sim(tmp_path_factory, *args):
    probe = subprocess.run([ZQSIM, "--devices", "1@57600", "--help"], capture_output=True, text=True)
    if probe.returncode != 0 or "@" not in probe.stdout:
        pytest.skip("zqsim has no per-device line speeds yet (--devices ID@BAUD)")
    return start_sim(tmp_path_factory, *args)


@pytest.mark.speeds
def test_sweep_finds_devices_at_three_speeds(tmp_path_factory):
    s = speed_sim(tmp_path_factory, "--devices", "1@57600,2@115200,3@1000000")
    try:
        r = zqtool("--json", "scan", "--sweep", "--ids", "0-5", port=s.port)
        assert r.returncode == 0, r.stderr
        doc = json.loads(r.stdout)
        assert [(d["id"], d["baud"]) for d in doc["devices"]] == [(1, 57600), (2, 115200), (3, 1000000)]
        assert all(d["model_number"] == MODEL for d in doc["devices"])
        r = zqtool("scan", "--sweep", "--ids", "0-5", "--bauds", "115200", port=s.port)
        assert re.search(r"\n2 +115200 +0x0A51 +0x17\n$", r.stdout), r.stdout
    finally:
        s.stop()


# The sweep asks IDs only where a broadcast ping heard something, with a
# budget sized from the line; it must find what asking every ID at every
# speed with the whole timeout finds (--every-id), and nothing may be lost
# to a short budget. Rows: zqsim's options, control requests before each
# sweep, the devices found (ID, speed, duplicate), the speeds found in use,
# and whether to run the slow reference too.
THREE = "1@57600,2@115200,3@1000000"
FOUND = [(1, 57600, False), (2, 115200, False), (3, 1000000, False)]
IN_USE = [57600, 115200, 1000000]
SWEEPS = {
    "three speeds": (["--devices", THREE], [], FOUND, IN_USE, True),
    "two devices on one ID": (["--devices", THREE + ",2@115200"], [],
                              [(1, 57600, False), (2, 115200, True), (3, 1000000, False)], IN_USE, True),
    # the host hears its own bytes: its broadcast's echo is no evidence
    "an echoing line": (["--echo", "--line-timing", "--devices", THREE], [], FOUND, IN_USE, True),
    # the round trip the broadcast measures sizes the budget
    "an adapter's latency": (["--adapter-latency", "16", "--devices", THREE], [], FOUND, IN_USE, True),
    # bytes that are no reply at 9600 (a device at a neighbouring speed):
    # that speed is asked too, and nothing is lost
    "garbage at a speed nobody uses": (["--devices", THREE], ["SCRIPT 1 A55A0102"], FOUND, [9600] + IN_USE, False),
    # device 3's second reply (the first ping's, after the broadcast's)
    # comes 40 ms late, past the short budget: asked again, it answers
    "a reply past the short budget": (["--devices", THREE], ["FAULT 1 3 delay 40", "FAULTEVERY 1 3 2"],
                                      FOUND, IN_USE, False),
}


@pytest.mark.speeds
@pytest.mark.parametrize("case", SWEEPS)
def test_sweep_finds_what_asking_every_id_finds(tmp_path_factory, case):
    sim_args, setup, found, in_use, reference = SWEEPS[case]
    s = speed_sim(tmp_path_factory, *sim_args)
    sweep = ["--json", "scan", "--sweep", "--ids", "0-4", "--bauds", "9600,57600,115200,1000000"]

    def run(*more):
        for request in setup:
            s(request)
        r = zqtool(*sweep, *more, port=s.port)
        doc = json.loads(r.stdout)
        assert r.returncode == (1 if any(d for _, _, d in found) else 0), r.stdout + r.stderr
        return doc, [(d["id"], d["baud"], d["duplicate"]) for d in doc["devices"]]

    try:
        doc, fast = run()
        assert fast == found and doc["bauds_in_use"] == in_use and doc["every_id"] is False
        assert all(d["model_number"] == (None if d["duplicate"] else MODEL) for d in doc["devices"])
        if reference:
            doc, every = run("--every-id")
            assert every == fast and doc["bauds_in_use"] == [9600, 57600, 115200, 1000000]
    finally:
        s.stop()


@pytest.mark.speeds
def test_set_baud_all_moves_every_device_and_the_host(tmp_path_factory):
    s = speed_sim(tmp_path_factory, "--devices", "1,2,3", "--baud", "1000000")
    try:
        r = zqtool("--json", "set-baud", "57600", "--all", "--yes", port=s.port)
        assert r.returncode == 0, r.stdout + r.stderr
        doc = json.loads(r.stdout)
        assert (doc["from"], doc["to"], doc["code"]) == (1000000, 57600, 34)
        assert [(d["id"], d["ok"]) for d in doc["devices"]] == [(1, True), (2, True), (3, True)]
        for dev in (1, 2, 3):
            assert s.registers(dev, 4, 1) == bytes([34])
        r = zqtool("--baud", "57600", "--json", "scan", port=s.port)
        assert ids(json.loads(r.stdout)) == [1, 2, 3]
        r = zqtool("--baud", "1000000", "ping", "1", port=s.port)
        assert r.returncode == 1 and "timeout" in r.stdout
    finally:
        s.stop()


@pytest.mark.speeds
def test_set_baud_of_one_device(tmp_path_factory):
    s = speed_sim(tmp_path_factory, "--devices", "1,2", "--baud", "1000000")
    try:
        r = zqtool("set-baud", "115200", "2", port=s.port)
        assert r.returncode == 0 and re.search(r"2 +answers at 115200 bit/s", r.stdout), r.stdout
        assert zqtool("--baud", "1000000", "ping", "1", port=s.port).returncode == 0
        assert zqtool("--baud", "115200", "ping", "2", port=s.port).returncode == 0
        assert zqtool("--baud", "1000000", "ping", "2", port=s.port).returncode == 1
    finally:
        s.stop()
