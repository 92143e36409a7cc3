# SPDX-License-Identifier: MIT
"""A register map per model: Port.read and Port.write by name take the map
of the model number each device reports (read once per ID), the common
layout for a model no map names; a user's model file is read at run time."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Iterator

import pytest

import zqlib
from zqlib import ZQTimeout

from conftest import OFFSET_MS

# ID 1: the common model; 2: the ZQ-2 (status return level at 0x11, present
# current at 0x44); 3: a model no map names.
DEVICES = "ADD 1 1 2:0x0B20 3:0x1234"


@pytest.fixture
def models_port(sim, bus_name: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
                ) -> Iterator[zqlib.Port]:
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    sim.request("RESET")
    sim.request(DEVICES)
    with zqlib.Port(bus_name, 1_000_000) as p:
        p.timeout_offset = OFFSET_MS
        yield p


CHOSEN = [
    # id, model number, map, status return level's address, has present_current
    (1, 0x0A51, "common layout", 0x10, False),
    (2, 0x0B20, "ZQ-2 sensor", 0x11, True),
    (3, 0x1234, "common layout", 0x10, False),
]


@pytest.mark.parametrize("id,number,model,address,current", CHOSEN, ids=["common", "ZQ-2", "unknown"])
def test_each_device_gets_the_map_of_its_model(models_port: zqlib.Port, sim, id: int, number: int,
                                               model: str, address: int, current: bool) -> None:
    registers = models_port.registers_for(id)
    assert (models_port.model_number(id), registers.model) == (number, model)
    assert registers["status_return_level"].address == address
    assert ("present_current" in registers) == current
    assert zqlib.model_map(number) is None if id == 3 else zqlib.model_map(number).model == model
    models_port.write(id, "status_return_level", 1)
    assert sim.get(id, address, 1) == b"\x01"
    assert models_port.read(id, "status_return_level") == 1
    if current:
        assert models_port.read(id, "present_current") == 0x0123
    else:
        with pytest.raises(KeyError, match="present_current"):
            models_port.read(id, "present_current")


def test_the_model_number_is_read_once_per_id(models_port: zqlib.Port, sim) -> None:
    assert models_port.registers_for(2).model == "ZQ-2 sensor"
    sim.request("SET 1 2 0x00 5112")  # now it claims the common model
    assert models_port.registers_for(2).model == "ZQ-2 sensor"
    assert models_port.read(2, "present_current") == 0x0123


def test_a_silent_device_is_asked_again(models_port: zqlib.Port, sim) -> None:
    sim.request("FAULT 1 2 silent")
    with pytest.raises(ZQTimeout):
        models_port.read(2, "present_position")
    assert models_port.model_number(2) is None
    sim.request("FAULT 1 2 none")
    assert models_port.read(2, "present_current") == 0x0123


def test_a_given_map_serves_every_device(sim, bus_name: str) -> None:
    sim.request("RESET")
    sim.request(DEVICES)
    with zqlib.Port(bus_name, registers=zqlib.builtin_map()) as port:
        port.timeout_offset = OFFSET_MS
        assert port.registers_for(2) is port.registers and port.model_number(2) is None
        assert port.read(2, "status_return_level") == 0  # 0x10: plain RAM on the ZQ-2


def model_file(name: str, number, **extra) -> dict:
    registers = [{"name": "model_number", "address": "0x00", "size": 2, "access": "R"},
                 {"name": "spare", "address": "0x30", "size": 2}]
    return dict({"model": name, "model_number": number, "registers": registers}, **extra)


def test_a_users_model_file_is_read_at_run_time(models_port: zqlib.Port, sim, tmp_path: Path) -> None:
    folder = tmp_path / "zqlib" / "models"
    folder.mkdir(parents=True)
    (folder / "mine.json").write_text(json.dumps(model_file("ZQ-9 test", ["0x1234", "0x0B20"])))
    assert zqlib.user_models_dir() == folder
    sim.request("SET 1 3 0x30 3412")
    assert models_port.read(3, "spare") == 0x1234
    assert models_port.registers_for(2).model == "ZQ-9 test"  # takes the built-in one over
    assert models_port.registers_for(1).model == "common layout"


BAD_FILES = {
    "not JSON": ({"a.json": "{"}, "a.json", r"register map .*a\.json: "),
    "a bad address": ({"a.json": model_file("x", 7, registers=[{"name": "r", "address": 300}])},
                      "a.json", r"registers\[0\] \(r\)\.address: 300 is outside 0\.\.255"),
    "no model number": ({"a.json": {"registers": []}}, "a.json", r'no "model_number"'),
    "a model number too big": ({"a.json": model_file("x", 0x10000)}, "a.json",
                               r"model_number: 65536 is outside 0\.\.65535"),
    "one model in two files": ({"a.json": model_file("x", 7), "b.json": model_file("y", [7])},
                               "b.json", r"model 0x0007 is described by .*a\.json too"),
}


@pytest.mark.parametrize("files,named,message", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_a_bad_model_file_is_refused_naming_it(tmp_path: Path, files: dict, named: str,
                                               message: str) -> None:
    for name, content in files.items():
        (tmp_path / name).write_text(content if isinstance(content, str) else json.dumps(content))
    with pytest.raises(ValueError, match=message) as error:
        zqlib.model_maps(tmp_path)
    assert str(error.value).startswith(f"register map {tmp_path / named}: ")


def test_a_register_every_map_has_alike_needs_no_model(models_port: zqlib.Port, sim) -> None:
    sim.request("CLEAR 1")
    assert models_port.read(2, "present_position") == 512
    assert sim.request("LOG 1") == "FFFF0204022402D1"  # the read alone
    assert models_port.read(2, "status_return_level") == 2  # placed apart: the model first
    assert sim.request("LOG 1").startswith("FFFF0204022402D1" "FFFF0204020002F5")
