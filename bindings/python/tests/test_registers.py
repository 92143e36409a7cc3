# SPDX-License-Identifier: MIT
"""Registers by name through the built-in map or a user's own, and group
reads that return numbers per device."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

import zqlib
from zqlib import Status

from conftest import ROOT

DATA_FILE = ROOT / "data" / "registers.json"


def test_named_read_and_write_take_the_register_width(port: zqlib.Port, sim) -> None:
    port.write(1, "goal_position", 700)
    assert sim.get(1, 0x1E, 2) == (700).to_bytes(2, "little")
    assert port.read(1, "present_position") == 700
    assert port.read(1, "Present-Position") == 700  # names as zqtool takes them
    port.write(1, "led", 1)
    assert sim.get(1, 0x19, 2) == b"\x01\x00"  # one byte: the next is untouched
    assert port.read(1, "firmware_version") == 0x17


@pytest.mark.skipif(not DATA_FILE.exists(), reason="needs the source tree's data file")
def test_the_packaged_map_is_the_data_file() -> None:
    document = json.loads(DATA_FILE.read_text())
    registers = list(zqlib.builtin_map())
    assert [(r.name, r.address, r.size) for r in registers] == [
        (e["name"], int(e["address"], 16), e["size"]) for e in document["registers"]]
    assert list(zqlib.builtin_map().error_bits) == document["error_bits"]


def test_a_map_of_another_model_by_argument(sim, tmp_path: Path) -> None:
    sim.request("RESET")
    sim.request("ADD 1 1")
    other = tmp_path / "other.json"
    other.write_text(json.dumps({"model": "rig", "error_bits": ["low supply"], "registers": [
        {"name": "setpoint", "address": "0x30", "size": 2, "access": "RW", "max": 5000}]}))
    with zqlib.Port(sim.bus, registers=other) as port:
        port.timeout_offset = 200
        port.write(1, "setpoint", 4000)
        assert port.read(1, "setpoint") == 4000 and sim.get(1, 0x30, 2) == b"\xa0\x0f"
        with pytest.raises(ValueError):
            port.write(1, "setpoint", 5001)
        with pytest.raises(KeyError):
            port.read(1, "present_position")
        assert port.registers.error_bits[:2] == ("low supply", "angle limit")


BAD_MAPS = [
    ("address wraps past 32 bits", {"address": 4294967360}, r"\.address: 4294967360 is outside 0\.\.255"),
    ("address a fraction", {"address": 1.5}, r"\.address: expected an integer"),
    ("size huge", {"size": 2**31 - 1}, r"\.size: 2147483647 is outside 1\.\.2"),
    ("word at the last byte", {"address": 255, "size": 2}, r"end past 0xFF"),
    ("max above the width", {"size": 1, "max": 256}, r"\.max: 256 is outside 0\.\.255"),
    ("min above max", {"min": 9, "max": 3}, r"min 9 is above max 3"),
    ("access unknown", {"access": "W"}, r"\.access: must be"),
]


@pytest.mark.parametrize("fields, message", [c[1:] for c in BAD_MAPS], ids=[c[0] for c in BAD_MAPS])
def test_a_bad_number_in_a_map_names_its_field(tmp_path: Path, fields, message) -> None:
    register = {"name": "speed", "address": "0x30", "size": 2}
    register.update(fields)
    path = tmp_path / "map.json"
    path.write_text(json.dumps({"registers": [register]}))
    with pytest.raises(ValueError, match=rf"register map .*map\.json: registers\[0\] \(speed\).*{message}|{message}"):
        zqlib.RegisterMap.load(path)


def test_sync_read_gives_numbers_per_device(port: zqlib.Port, sim) -> None:
    sim.request("SET 1 2 0x30 A1A2")
    entries = port.sync_read(0x30, 2, [1, 9, 2], check=False)
    assert [(e.id, e.value) for e in entries] == [(1, 0), (9, None), (2, 0xA2A1)]
    assert [e.status for e in entries] == [0, Status.TIMEOUT, 0]


def test_group_read_gives_numbers_per_device(port: zqlib.Port, sim) -> None:
    sim.request("SET 1 3 0x30 2301")
    group = zqlib.GroupRead(zqlib.GroupMode.EACH)
    for id in (1, 3):
        group.add(id, 0x30, 2)
    assert group.run(port)
    assert [(r.id, r.value, r.status) for r in group.results] == [(1, 0, 0), (3, 0x0123, 0)]
