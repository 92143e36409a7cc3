# SPDX-License-Identifier: MIT
"""GroupRead and GroupWrite against simulated devices on a pseudo-terminal."""

from __future__ import annotations

import ctypes
import re
import shutil
import sys
from pathlib import Path
from typing import Iterator, List, Tuple

import pytest

import zqlib
from conftest import OFFSET_MS, ROOT, Simulator
from test_zqlib import run_python
from zqlib import GroupMode, GroupRead, GroupWrite, Status, clock_ms

MODES = [pytest.param(mode, id=mode.value) for mode in GroupMode]

#: Each device's registers in a group: a sync read's are shared, a bulk
#: read's differ per device (and so may each and bulk).
REGISTERS = {1: (0x30, 2), 2: (0x34, 3), 3: (0x3A, 1)}
SHARED = (0x30, 2)


def fill(sim, ids=(1, 2, 3)) -> None:
    """Gives 0x30..0x3F of every device bytes no other device has."""
    for id in ids:
        sim.request(f"SET 1 {id} 0x30 " + bytes(id << 4 | i for i in range(16)).hex())


def registers(mode: GroupMode, id: int) -> Tuple[int, int]:
    return SHARED if mode is GroupMode.SYNC else REGISTERS.get(id, SHARED)


def group(mode: GroupMode, ids: List[int], retries: int = 0) -> GroupRead:
    reader = GroupRead(mode, retries=retries)
    for id in ids:
        assert reader.add(id, *registers(mode, id)) == len(reader) - 1
    return reader


def expected(sim, mode: GroupMode, id: int) -> bytes:
    address, length = registers(mode, id)
    return sim.get(id, address, length)


# Each case: the simulator requests that set the condition, the IDs of the
# group, and per ID the status bits its failure carries (absent: it succeeds;
# a value with no failure bit is a warning the device answered with; a dict:
# per mode, absent modes succeed).
CONDITIONS = [
    ("all present", [], [1, 2, 3], {}),
    ("absent at the start", [], [9, 1, 2, 3], {9: Status.TIMEOUT}),
    ("absent in the middle", [], [1, 9, 2, 3], {9: Status.TIMEOUT}),
    ("absent at the end", [], [1, 2, 3, 9], {9: Status.TIMEOUT}),
    ("silent in the middle", ["FAULT 1 2 silent"], [1, 2, 3], {2: Status.TIMEOUT}),
    ("bad checksum at the start", ["FAULT 1 1 badsum"], [1, 2, 3], {1: Status.CHECKSUM}),
    ("bad checksum in the middle", ["FAULT 1 2 badsum"], [1, 2, 3], {2: Status.CHECKSUM}),
    ("range error bit", ["ERROR 1 2 0x08"], [1, 2, 3], {2: Status.INVALID | 0x08}),
    ("overload error bit", ["ERROR 1 3 0x20"], [1, 2, 3], {3: Status(0x20)}),
    ("reply from an ID not asked", ["FAULT 1 2 wrongid 9"], [1, 2, 3], {2: Status.ID_MISMATCH}),
    ("reply too long", ["FAULT 1 2 length +1"], [1, 2, 3], {2: Status.LENGTH}),
    ("no group reads", ["GROUPREAD 1 2 off"], [1, 2, 3],
     {2: {GroupMode.SYNC: Status.TIMEOUT, GroupMode.BULK: Status.TIMEOUT}}),
    ("two failing", ["FAULT 1 1 badsum", "ERROR 1 3 0x08"], [1, 9, 2, 3],
     {1: Status.CHECKSUM, 9: Status.TIMEOUT, 3: Status.INVALID | 0x08}),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("setup, ids, failing", [c[1:] for c in CONDITIONS],
                         ids=[c[0] for c in CONDITIONS])
def test_every_device_gets_its_own_value_or_status(port, sim, mode, setup, ids, failing) -> None:
    failing = {id: bits.get(mode) if isinstance(bits, dict) else bits
               for id, bits in failing.items()}
    failing = {id: bits for id, bits in failing.items() if bits is not None}
    fill(sim)
    for request in setup:
        sim.request(request)
    reader = group(mode, ids)
    all_ok = reader.run(port)
    results = reader.results
    assert [r.id for r in results] == ids
    for result in results:
        bits = failing.get(result.id)
        fails = bits is not None and bool(bits & 0xFF00)
        assert result.ok is not fails, (result, bits)
        if fails:
            assert result.status & bits == bits, (result.id, zqlib.status_names(result.status))
            assert result.data is None and result.word() is None
        else:
            assert result.data == expected(sim, mode, result.id), result
            assert result.status == (bits or 0)
    assert all_ok is not any(bits & 0xFF00 for bits in failing.values())
    # Every device was counted once, by what became of it.
    for result, health in zip(results, reader.health):
        bits = failing.get(result.id, Status(0))
        assert health.successes == (1 if result.ok else 0)
        assert health.timeouts == (1 if bits & Status.TIMEOUT else 0)
        assert health.checksum_errors == (1 if bits & Status.CHECKSUM else 0)
        assert health.device_errors == (1 if bits & 0xFF else 0)
        assert health.other_errors == (1 if bits & (Status.ID_MISMATCH | Status.LENGTH) else 0)
        assert 0 < health.last_ms == health.worst_ms < 10_000


def status_packet(id: int, data: bytes, error: int = 0, checksum_off: int = 0) -> bytes:
    body = bytes([id, len(data) + 2, error]) + data
    return b"\xff\xff" + body + bytes([(~sum(body) + checksum_off) & 0xFF])


def requests(log: bytes) -> List[Tuple[int, int, bytes]]:
    """The instruction packets in what the host wrote: (ID, instruction, parameters)."""
    found, at = [], log.find(b"\xff\xff")
    while 0 <= at and at + 5 <= len(log):
        length = log[at + 3]
        found.append((log[at + 2], log[at + 4], log[at + 5:at + 3 + length]))
        at = log.find(b"\xff\xff", at + 4 + length)
    return found


@pytest.mark.parametrize("mode", MODES)
def test_retries_ask_again_only_the_devices_that_failed(port, sim, mode) -> None:
    fill(sim)
    reader = group(mode, [1, 2, 3], retries=1)
    # The first answer on the line: device 1's reply with a bad checksum
    # (and, to a single request, the other devices' good replies).
    script = status_packet(1, expected(sim, mode, 1), checksum_off=1)
    if mode is not GroupMode.EACH:
        script += b"".join(status_packet(id, expected(sim, mode, id)) for id in (2, 3))
    sim.request(f"SCRIPT 1 {script.hex()}")
    sim.request("CLEAR 1")
    assert reader.run(port)
    assert [r.data for r in reader.results] == [expected(sim, mode, id) for id in (1, 2, 3)]
    assert [(h.successes, h.checksum_errors, h.timeouts) for h in reader.health] == \
        [(1, 1, 0), (1, 0, 0), (1, 0, 0)]
    # After the bad reply the group read reads on: to one request, the
    # replies behind it are taken in their turn, and the retry asks for
    # device 1 alone.
    asked = {
        GroupMode.EACH: [[1], [2], [3], [1]],
        GroupMode.SYNC: [[1, 2, 3], [1]],
        GroupMode.BULK: [[1, 2, 3], [1]],
    }[mode]
    assert requests(bytes.fromhex(sim.request("LOG 1"))) == [request(mode, ids) for ids in asked]


def request(mode: GroupMode, ids: List[int]) -> Tuple[int, int, bytes]:
    """The packet that asks for ``ids`` (one ID in mode each)."""
    if mode is GroupMode.EACH:
        return (ids[0], zqlib.Instruction.READ, bytes(registers(mode, ids[0])))
    if mode is GroupMode.SYNC:
        return (zqlib.BROADCAST_ID, zqlib.INST_SYNC_READ, bytes(SHARED) + bytes(ids))
    triples = b"".join(bytes([registers(mode, id)[1], id, registers(mode, id)[0]]) for id in ids)
    return (zqlib.BROADCAST_ID, zqlib.INST_BULK_READ, b"\x00" + triples)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("retries", [0, 2])
def test_health_adds_up_over_cycles(port, sim, mode, retries) -> None:
    fill(sim)
    reader = group(mode, [1, 9, 3], retries=retries)
    for _ in range(2):
        assert not reader.run(port)
    health = reader.health
    attempts = 2 * (retries + 1)
    assert [(h.successes, h.timeouts) for h in health] == [(2, 0), (0, attempts), (2, 0)]
    assert all(h.worst_ms >= h.last_ms > 0 for h in health)
    reader.reset_health()
    assert reader.health == [zqlib.DeviceHealth()] * 3


@pytest.mark.parametrize("mode", MODES)
def test_a_late_reply_is_not_taken_by_the_next_cycle(port, sim, mode) -> None:
    fill(sim)
    reader = group(mode, [1, 2, 3])
    assert reader.run(port)
    sim.request(f"FAULT 1 2 delay {port.timeout_offset + 150}")
    assert not reader.run(port)
    first = reader.results
    # A device that fails shows no bytes, not even its own of the last cycle.
    assert not first[1].ok and first[1].data is None
    # The line is one queue: a reply held back may hold back the next ones.
    for result in first:
        assert result.data in (None, expected(sim, mode, result.id)), result
    sim.request("FAULT 1 2 none")
    # The late reply carries device 2's old bytes: they may still pass for
    # its reply (they are its own), never for another device's.
    address, length = registers(mode, 2)
    old = expected(sim, mode, 2)
    sim.request(f"SET 1 2 {address} " + bytes(0xA0 + i for i in range(length)).hex())
    for _ in range(3):  # the late replies are heard out within a few cycles
        fresh = reader.run(port)
        for result in reader.results:
            assert result.data in (None, expected(sim, mode, result.id)) + (
                (old,) if result.id == 2 else ()), result
        if fresh and reader[1].data != old:
            break
    assert [r.data for r in reader.results] == [expected(sim, mode, id) for id in (1, 2, 3)]


#: Device 3 late on one cycle in three (its reply this many ms after the
#: request), or a second device on ID 2.
STALE = [("device 3 one cycle in three 35 ms late", 35, False),
         ("device 3 one cycle in three 80 ms late", 80, False),
         ("a second device on ID 2", 0, True)]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("late, shared", [c[1:] for c in STALE], ids=[c[0] for c in STALE])
def test_late_and_extra_replies_never_pass_for_a_new_cycle(port, sim, mode, late, shared) -> None:
    # Devices 1 to 6; before each cycle every device gets a new value, so an
    # old reply shows. A device may fail in a cycle, but one reported OK has
    # this cycle's value.
    sim.request("ADD 1 4 5 6" + (" 2" if shared else ""))
    port.timeout_offset = 20
    reader = GroupRead(mode)
    for id in range(1, 7):
        reader.add(id, 0x30, 2)
    wrong, fresh = [], 0
    for cycle in range(30):
        for id in range(1, 7):
            sim.request(f"SET 1 {id} 0x30 {(0x1000 + 0x100 * id + cycle).to_bytes(2, 'little').hex()}")
        if late:
            sim.request(f"FAULT 1 3 delay {late}" if cycle % 3 == 1 else "FAULT 1 3 none")
        reader.run(port)
        for result in reader.results:
            if not result.ok or (shared and result.id == 2):
                continue  # ID 2's value may be either device's
            fresh += 1
            value = 0x1000 + 0x100 * result.id + cycle
            if result.word() != value:
                wrong.append((cycle, result.id, hex(result.word()), hex(value)))
    assert wrong == [], f"{len(wrong)} old of {fresh} values reported OK"
    assert fresh > 30


#: Where a scripted cycle's replies (devices 1, 2, 3) are torn: the bytes
#: before the split come at once, the rest after the reads' budget. The
#: second list: the devices the cycle asks, request by request.
TORN = [
    ("in the first reply's header", lambda first: 3, [[1, 2, 3], [1, 2, 3]]),
    ("in the first reply's body", lambda first: 6, [[1, 2, 3], [1, 2, 3]]),
    ("in the second reply's header", lambda first: first + 3, [[1, 2, 3], [2, 3]]),
]


@pytest.mark.parametrize("mode", [m for m in MODES if m.values[0] is not GroupMode.EACH])
@pytest.mark.parametrize("split, asked", [c[1:] for c in TORN], ids=[c[0] for c in TORN])
def test_a_reply_torn_past_its_budget_costs_no_other_device(port, sim, mode, split, asked) -> None:
    fill(sim)
    reader = group(mode, [1, 2, 3])
    # At 9600 bit/s the line is heard out until 541 ms of quiet, and a read's
    # budget is the offset and about 20 ms: the rest, 400 ms after the first
    # bytes, comes well past the budget and well within the hearing out.
    port.set_baudrate(9600)
    port.timeout_offset = 100
    # Device 1's own reply, then replies that carry bytes no device has: were
    # the rest of the torn one read in place of a fresh one, a wrong value
    # would show.
    script = [status_packet(1, expected(sim, mode, 1))] + [
        status_packet(id, b"\xee" * registers(mode, id)[1]) for id in (2, 3)]
    sim.request(f"SCRIPT 1 {b''.join(script).hex()} 0 {split(len(script[0]))} 400")
    sim.request("CLEAR 1")
    for cycle in range(2):
        assert reader.run(port), (cycle, reader.results)
        assert [r.data for r in reader.results] == [expected(sim, mode, id) for id in (1, 2, 3)]
    # The torn cycle asks the devices still without an answer once more;
    # the next cycle is one request as ever.
    asked = asked + [[1, 2, 3]]
    assert requests(bytes.fromhex(sim.request("LOG 1"))) == [request(mode, ids) for ids in asked]
    assert [(h.successes, h.timeouts) for h in reader.health] == [(2, 0)] * 3


def test_a_sync_read_shares_one_address_and_length() -> None:
    reader = GroupRead("sync")
    reader.add(1, 0x30, 2)
    for address, length in [(0x31, 2), (0x30, 3)]:
        with pytest.raises(ValueError, match="share"):
            reader.add(2, address, length)
    assert reader.ids == [1]


@pytest.mark.parametrize("mode, fits", [("each", 300), ("sync", 141), ("bulk", 47)])
def test_a_group_takes_as_many_devices_as_one_request_holds(mode, fits) -> None:
    reader = GroupRead(mode)
    for i in range(fits):
        reader.add(i % 254, 0x30, 2)
    if mode != "each":
        with pytest.raises(ValueError, match="143"):
            reader.add(1, 0x30, 2)
    assert len(reader) == fits


@pytest.mark.parametrize("call, error", [
    (lambda: GroupRead("parallel"), ValueError),
    (lambda: GroupRead("each", retries=-1), ValueError),
    (lambda: GroupRead().add(1, 0x30, 0), ValueError),
    (lambda: GroupRead().add(1, 0x30, 144), ValueError),
    (lambda: GroupRead().add(zqlib.BROADCAST_ID, 0x30, 1), ValueError),
    (lambda: GroupRead().add(256, 0x30, 1), ValueError),
    (lambda: GroupWrite(0x30, 0), ValueError),
    (lambda: GroupWrite(0x30, 2).add(1, b"\x01"), ValueError),
    (lambda: GroupWrite(0x30, 2).set(0, b"\x01\x02"), IndexError),
])
def test_misuse_raises(call, error) -> None:
    with pytest.raises(error):
        call()


def test_running_an_empty_group_or_on_a_closed_port_raises(port) -> None:
    with pytest.raises(ValueError):
        GroupRead().run(port)
    reader = group(GroupMode.EACH, [1])
    port.close()
    with pytest.raises(zqlib.ZQError) as caught:
        reader.run(port)
    assert caught.value.status == Status.NOT_READY


# ---- the group-read library ------------------------------------------------------
GROUP_HEADER = ROOT / "bindings" / "group" / "zqgroup.h"


@pytest.mark.skipif(not GROUP_HEADER.exists(), reason="needs the source tree's header")
def test_every_zqgroup_function_is_declared() -> None:
    declared = set(re.findall(r"ZQG_API\s[^;(]*?ZQG_CALL\s+(\w+)\s*\(", GROUP_HEADER.read_text()))
    assert len(declared) >= 10
    assert set(zqlib._library.GROUP_FUNCTIONS) == declared
    lib = zqlib._library.load_group_library()
    for name in declared:
        assert getattr(lib, name).argtypes is not None, name
    # A group is a pointer: never through ctypes' default int.
    assert lib.ZQG_Create.restype is ctypes.c_void_p
    assert [lib.ZQG_OutcomeName(code).decode() for code in range(7)] == \
        [outcome.value for outcome in zqlib.Outcome]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux library names")
def test_zqgroup_is_found_beside_zqlib_or_reported_missing(tmp_path: Path) -> None:
    where = Path(zqlib.library_path()).resolve().parent
    beside = tmp_path / "beside"
    beside.mkdir()
    for name in ("libzqlib.so.0", "libzqgroup.so.0"):
        shutil.copy(where / name, beside / name)
    show = "import zqlib; print(zqlib._library.load_group_library()._name)"
    done = run_python(show, ZQLIB_PATH=str(beside))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(beside / "libzqgroup.so.0")
    # Missing: GroupRead says so and where it looked; the rest works.
    empty = tmp_path / "empty"
    empty.mkdir()
    done = run_python("import zqlib; zqlib.clock_ms(); zqlib.GroupRead()",
                      ZQLIB_PATH=str(beside), ZQGROUP_PATH=str(empty))
    assert done.returncode != 0
    assert "LibraryNotFoundError" in done.stderr and "zqgroup" in done.stderr
    assert str(empty) in done.stderr


def test_group_write(port, sim) -> None:
    writer = GroupWrite(0x40, 2)
    assert [writer.add(id, bytes([id, 0xA0 | id])) for id in (1, 3)] == [0, 1]
    writer.set(1, b"\x33\x34")
    assert writer.block == bytes([0x40, 2, 1, 1, 0xA1, 3, 0x33, 0x34])
    writer.send(port)
    port.ping(3)  # the write has been carried out once a later exchange is answered
    assert [sim.get(id, 0x40, 2) for id in (1, 2, 3)] == [b"\x01\xa1", b"\x00\x00", b"\x33\x34"]
    with pytest.raises(ValueError, match="143"):
        for id in range(50):
            writer.add(id, b"\x00\x00")
    assert len(writer) == 47


# ---- a timed line: devices 1 to 6 at line pace --------------------------------
#: The goal position register (2 bytes) read in the timed tests.
GOAL = 0x1E


@pytest.fixture(scope="module")
def timed_sim(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Simulator]:
    """A simulator of its own: devices 1 to 6, replies at line pace."""
    simulator = Simulator(tmp_path_factory.mktemp("zqsim-timed"), "1,2,3,4,5,6", ["--line-timing"])
    yield simulator
    simulator.stop()


@pytest.fixture
def timed_port(timed_sim: Simulator) -> Iterator[zqlib.Port]:
    """Devices 1 to 6 fresh, line timing on, the port at 1 Mbit/s with the
    library's own offset (20 ms): a reply 35 ms late is past its budget."""
    timed_sim.request("RESET")  # also ends line timing
    timed_sim.request("ADD 1 1 2 3 4 5 6")
    timed_sim.request("TIMING 1 on")
    with zqlib.Port(timed_sim.bus, 1_000_000) as p:
        assert p.timeout_offset == 20
        yield p


def set_goals(sim: Simulator, cycle: int, ids=range(1, 7)) -> None:
    """Gives each device a goal no other device and no other cycle has."""
    for id in ids:
        sim.request(f"SET 1 {id} {GOAL} {goal_value(id, cycle).to_bytes(2, 'little').hex()}")


def goal_value(id: int, cycle: int) -> int:
    return 0x1000 * (id % 16) + cycle


def goal_group(mode: GroupMode) -> GroupRead:
    reader = GroupRead(mode)
    for id in range(1, 7):
        reader.add(id, GOAL, 2)
    return reader


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("late, shared", [c[1:] for c in STALE], ids=[c[0] for c in STALE])
def test_on_a_timed_line_no_old_value_passes_for_this_cycles(timed_port, timed_sim, mode, late,
                                                              shared) -> None:
    # Every cycle every device's goal changes, so an old reply shows. Device 3
    # answers late one cycle in three, or a second device answers on ID 2
    # (with a goal of its own). A device may fail in a cycle; one reported ok
    # has this cycle's value.
    if shared:
        timed_sim.request("ADD 1 2")
    reader = goal_group(mode)
    wrong, fresh, outcomes = [], 0, set()
    for cycle in range(30):
        set_goals(timed_sim, cycle)
        if late:
            timed_sim.request(f"FAULT 1 3 delay {late}" if cycle % 3 == 1 else "FAULT 1 3 none")
        reader.run(timed_port)
        for result in reader.results:
            outcomes.add(result.outcome)
            assert result.ok is (result.outcome == "ok"), result
            if not result.ok or (shared and result.id == 2):
                continue  # ID 2's value may be either device's
            fresh += 1
            if result.value != goal_value(result.id, cycle):
                wrong.append((cycle, result.id, hex(result.value), hex(goal_value(result.id, cycle))))
    assert wrong == [], f"{len(wrong)} old of {fresh} values reported ok"
    assert fresh > 30, "most devices answer in most cycles"
    if late:
        assert "timeout" in outcomes, "device 3 was late"


@pytest.mark.parametrize("mode", MODES)
def test_an_unplugged_device_leaves_the_group_and_comes_back(timed_port, timed_sim, mode) -> None:
    # Every cycle here but the silent one's must succeed: the offset of the
    # suite's other ports, as the simulator may answer slowly under load.
    timed_port.timeout_offset = OFFSET_MS
    reader = goal_group(mode)
    set_goals(timed_sim, 0)
    assert reader.run(timed_port)
    timed_sim.request("REMOVE 1 3")
    for cycle in range(1, 4):  # three silent cycles while the others answer
        set_goals(timed_sim, cycle, [1, 2, 4, 5, 6])
        assert not reader.run(timed_port)
        assert [r.value for r in reader.results if r.id != 3] == \
            [goal_value(id, cycle) for id in (1, 2, 4, 5, 6)]
    gone = reader[2]
    assert (gone.outcome, gone.ok, gone.data) == ("absent", False, None)
    health = reader.health[2]
    assert (health.departures, health.returns, health.present) == (1, 0, False)
    # Out of the group request: the others' cycles no longer wait for it.
    set_goals(timed_sim, 4, [1, 2, 4, 5, 6])
    reader.run(timed_port)
    assert reader[2].outcome == "absent" and reader[0].ok

    timed_sim.request("ADD 1 3")
    set_goals(timed_sim, 5)
    back_at = clock_ms()
    while not reader.run(timed_port):
        assert clock_ms() - back_at < 1000, f"not back within a second: {reader[2]}"
    assert reader[2].outcome == "ok" and reader[2].value == goal_value(3, 5)
    health = reader.health[2]
    assert (health.departures, health.returns, health.present) == (1, 1, True)
    assert [r.value for r in reader.results] == [goal_value(id, 5) for id in range(1, 7)]


# ---- several buses in one cycle ---------------------------------------------


def test_a_bus_set_cycles_two_buses_with_a_result_per_device(port, sim) -> None:
    # A second bus of the session's simulator, devices 1 to 3 on it, device
    # 2 missing; each bus its own goals, written right before its read.
    buses = sim.request("BUSES").split()
    second = buses[2] if len(buses) > 2 else sim.request("ADDBUS").split()[1]
    sim.request("ADD 2 1 3")
    with zqlib.Port(second, 1_000_000) as other:
        other.timeout_offset = OFFSET_MS
        reads, writes = [], []
        for bus in (1, 2):
            group = zqlib.GroupRead(zqlib.GroupMode.SYNC)
            write = zqlib.GroupWrite(0x1E, 2)
            for id in (1, 2, 3):
                group.add(id, 0x03, 1)  # its ID register
                write.add(id, bytes([0x40 * bus + id, 0x01]))
            reads.append(group)
            writes.append(write)
        with zqlib.BusSet() as buses_set:
            assert buses_set.add(port, reads[0], writes[0]) == 0
            assert buses_set.add(other, reads[1], writes[1]) == 1
            buses_set.start()
            with pytest.raises(ValueError):
                buses_set.add(port, reads[0])
            assert buses_set.run() is False  # device 2 of the second bus
            results = buses_set.results
            assert [(b, r.id, r.ok, r.data) for b, r in results] == [
                (0, 1, True, b"\x01"), (0, 2, True, b"\x02"), (0, 3, True, b"\x03"),
                (1, 1, True, b"\x01"), (1, 2, False, None), (1, 3, True, b"\x03")]
            assert results[4][1].outcome is zqlib.Outcome.TIMEOUT
            for bus in (1, 2):
                for id in (1, 3):
                    assert sim.request(f"GET {bus} {id} 30 2") == f"{0x40 * bus + id:02X}01"
            # new goals for the first bus, taken by the next cycle
            writes[0].set(0, bytes([0x77, 0x02]))
            buses_set.update_write(0)
            sim.request("ADD 2 2")
            assert buses_set.run() is True
            assert sim.request("GET 1 1 30 2") == "7702"
            first, second_t = buses_set.timing(0), buses_set.timing(1)
            assert (first.cycles, first.failed_cycles, second_t.failed_cycles) == (2, 0, 1)
            assert first.write_failures == 0 and first.last_ms > 0
            if sys.platform.startswith("linux"):
                assert first.cpu_ms is not None and first.cpu_ms >= 0
    sim.request("RESET")


# ---- faults -------------------------------------------------------------------
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("bit", [1 << k for k in range(8)], ids=lambda b: zqlib.ERROR_BIT_NAMES[b])
def test_each_error_bit_starts_and_clears_one_event(sim, port, mode, bit) -> None:
    """The first answer with the bit starts one event (a warning bit with
    the value, a bit of 0x58 failing the read), the answers that keep it
    none, the first answer without it one clearing; a reset of the counters
    keeps the faults present."""
    fill(sim)
    reader = group(mode, [1, 2, 3])
    reader.run(port)
    assert reader.take_events() == []
    sim.request(f"ERROR 1 2 {bit:#04x}")
    reader.run(port)
    reader.run(port)
    (event,) = reader.take_events()
    assert (event.index, event.id, event.bit, event.started, event.name) == \
        (1, 2, bit, True, zqlib.ERROR_BIT_NAMES[bit])
    assert 0 < event.at_ms <= clock_ms()
    result = reader.results[1]
    assert result.outcome == (zqlib.Outcome.DEVICE_ERROR if bit & 0x58 else zqlib.Outcome.OK)
    health = reader.health
    assert health[1].faults == bit and health[1].fault_names == [event.name]
    assert health[1].fault_starts[bit.bit_length() - 1] == 1
    assert health[0].faults == health[2].faults == 0
    reader.reset_health()
    assert reader.health[1].faults == bit and sum(reader.health[1].fault_starts) == 0
    sim.request("ERROR 1 2 0")
    reader.run(port)
    reader.run(port)
    assert [(e.id, e.bit, e.started) for e in reader.take_events()] == [(2, bit, False)]
    assert reader.health[1].faults == 0


@pytest.mark.parametrize("fault", ["silent", "badsum", "wrongid 9"])
def test_a_device_that_does_not_answer_neither_starts_nor_clears_a_fault(sim, port, fault) -> None:
    reader = group(GroupMode.SYNC, [1, 2])
    reader.set_absence(0, 0)
    sim.request("ERROR 1 2 0x20")
    reader.run(port)
    assert [e.bit for e in reader.take_events()] == [0x20]
    sim.request(f"FAULT 1 2 {fault}")
    sim.request("ERROR 1 2 0x04")
    assert not reader.run(port)
    assert reader.take_events() == []
    assert reader.health[1].faults == 0x20
    sim.request("FAULT 1 2 none")
    assert reader.run(port)
    assert [(e.bit, e.started) for e in reader.take_events()] == [(0x04, True), (0x20, False)]


def test_events_beyond_the_capacity_drop_the_oldest(sim, port) -> None:
    reader = group(GroupMode.BULK, [1])
    reader.set_event_capacity(2)
    sim.request("ERROR 1 1 0x25")
    reader.run(port)
    assert reader.dropped_events == 1
    assert [e.bit for e in reader.take_events(limit=1)] == [0x04]
    assert [e.bit for e in reader.take_events()] == [0x20]
    with pytest.raises(ValueError):
        reader.set_event_capacity(0)
