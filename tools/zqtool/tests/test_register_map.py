# SPDX-License-Identifier: MIT
"""Register maps given with --map: every number range-checked, the message
naming the field; the installed data file is the built-in map."""

import json
import re
from pathlib import Path

import pytest

from conftest import zqtool

DATA_FILE = Path(__file__).resolve().parents[3] / "data" / "registers.json"


def one_register(**fields):
    register = {"name": "speed", "address": "0x30", "size": 2, "access": "RW"}
    register.update(fields)
    return {"registers": [register]}


BAD_MAPS = {
    "address wraps past 32 bits": (one_register(address=4294967360),
                                   r"registers\[0\] \(speed\)\.address: 4294967360 is outside 0\.\.255"),
    "address negative": (one_register(address=-1), r"\.address: -1 is outside 0\.\.255"),
    "address hex too big": (one_register(address="0x100"), r"\.address: 0x100 is outside 0\.\.255"),
    "address hex past 64 bits": (one_register(address="0x10000000000000000"),
                                 r"\.address: 0x10000000000000000 is outside"),
    "address a fraction": (one_register(address=1.5), r"\.address: expected an integer"),
    "address not a number": (one_register(address="x30"), r"\.address: expected an integer"),
    "size zero": (one_register(size=0), r"\.size: 0 is outside 1\.\.2"),
    "size huge": (one_register(size=2**31 - 1), r"\.size: 2147483647 is outside 1\.\.2"),
    "size wraps past 32 bits": (one_register(size=2**32 + 2), r"\.size: 4294967298 is outside 1\.\.2"),
    "word at the last byte": (one_register(address=255), r"2 bytes at 0xFF end past 0xFF"),
    "min above the width": (one_register(size=1, min=256), r"\.min: 256 is outside 0\.\.255"),
    "max above the width": (one_register(max=65536), r"\.max: 65536 is outside 0\.\.65535"),
    "min above max": (one_register(min=9, max=3), r"min 9 is above max 3"),
    "access unknown": (one_register(access="W"), r"\.access: must be \"R\" or \"RW\""),
    "name not a string": (one_register(name=7), r"registers\[0\]\.name: expected a string"),
    "unit not a string": (one_register(unit=1), r"\.unit: expected a string"),
    "baud clock zero": (dict(one_register(), baud_clock=0), r"baud_clock: 0 is outside 1\.\."),
    "baud clock wraps past 32 bits": (dict(one_register(), baud_clock=2**32 + 2000000),
                                      r"baud_clock: 4296967296 is outside"),
    "error bit not a string": (dict(one_register(), error_bits=[1]), r"error_bits\[0\]: expected a string"),
    "nine error bits": (dict(one_register(), error_bits=["x"] * 9), r"error_bits: must be a list of at most 8"),
    "registers not a list": ({"registers": {}}, r"no \"registers\" list"),
    "register not an object": ({"registers": [3]}, r"registers\[0\]: expected an object"),
}


@pytest.mark.cli
@pytest.mark.parametrize("document,message", BAD_MAPS.values(), ids=BAD_MAPS.keys())
def test_a_bad_number_in_a_map_is_refused_naming_its_field(tmp_path, document, message):
    path = tmp_path / "map.json"
    path.write_text(json.dumps(document))
    r = zqtool("--map", path, "dump", "1", port="/dev/null")
    assert r.returncode == 2, r.stdout + r.stderr
    assert re.search(message, r.stderr), r.stderr
    assert r.stderr.startswith(f"zqtool: register map {path}: "), r.stderr


@pytest.mark.cli
def test_the_data_file_is_the_built_in_map(bus):
    builtin = zqtool("--json", "dump", "1", port=bus.port)
    from_file = zqtool("--json", "--map", DATA_FILE, "dump", "1", port=bus.port)
    assert builtin.returncode == 0 and from_file.returncode == 0, builtin.stderr + from_file.stderr
    registers = json.loads(builtin.stdout)["registers"]
    assert registers == json.loads(from_file.stdout)["registers"]
    names = [r["name"] for r in json.loads(DATA_FILE.read_text())["registers"]]
    assert [r["name"] for r in registers] == names


def many_registers(count):
    return {"registers": [{"name": f"r{i}", "address": i % 256, "size": 1} for i in range(count)]}


HOSTILE_MAPS = [
    # (what --map names, the message): each refused at once, before any read
    ("/dev/zero", r"register map /dev/zero: not a regular file"),
    ("/dev/urandom", r"register map /dev/urandom: not a regular file"),
    ("dir", r"register map .*dir: not a regular file"),
    ("huge.json", r"register map .*huge\.json: larger than 1048576 bytes"),
    ("many.json", r"register map .*many\.json: 300 registers: a map has at most 256"),
]


@pytest.mark.cli
@pytest.mark.parametrize("name,message", HOSTILE_MAPS, ids=[h[0] for h in HOSTILE_MAPS])
def test_a_hostile_map_file_is_refused_at_once(tmp_path, name, message):
    if name.startswith("/dev/") and not Path(name).exists():
        pytest.skip(f"no {name} here")
    path = Path(name) if name.startswith("/") else tmp_path / name
    if name == "dir":
        path.mkdir()
    elif name == "huge.json":  # 600,000 registers, some 28 MB
        with open(path, "w") as f:
            f.write('{"registers": [')
            f.write(",".join(f'{{"name": "r{i}", "address": {i % 256}, "size": 1}}' for i in range(600000)))
            f.write("]}")
    elif name == "many.json":
        path.write_text(json.dumps(many_registers(300)))
    r = zqtool("--map", path, "dump", "1", port="/dev/null", timeout=20)
    assert r.returncode == 2, r.stdout + r.stderr
    assert re.search(message, r.stderr), r.stderr
