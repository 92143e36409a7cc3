# SPDX-License-Identifier: MIT
"""A register map per model: each device's map is chosen by the model
number it reports in 0x00 (the built-in models, then the user's folder
$XDG_CONFIG_HOME/zqlib/models); an unknown model gets the common layout and
says so; --map still serves every device."""

import json
from pathlib import Path

import pytest

from conftest import start_sim, zqtool

DATA_FILE = Path(__file__).resolve().parents[3] / "data" / "registers.json"
COMMON = json.loads(DATA_FILE.read_text())

# ID 1: the common model; 2: the ZQ-2 (status return level at 0x11, present
# current at 0x44); 3: a model no map names.
DEVICES = "ADD 1 1 2:0x0B20 3:0x1234"


@pytest.fixture(scope="module")
def models_sim(tmp_path_factory):
    s = start_sim(tmp_path_factory)
    yield s
    s.stop()


@pytest.fixture
def bus(models_sim):
    models_sim("RESET")
    models_sim(DEVICES)
    return models_sim


@pytest.fixture
def config(tmp_path):
    """A user's folder of model maps of its own, and the environment naming it."""
    folder = tmp_path / "zqlib" / "models"
    folder.mkdir(parents=True)
    return folder, {"XDG_CONFIG_HOME": str(tmp_path)}


def dump(bus, id, env=None, *args):
    r = zqtool("--json", *args, "dump", id, port=bus.port, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    return doc, {reg["name"]: reg for reg in doc["registers"]}


DUMPS = [
    # id, map, model number, note, (register, address, value) present, absent
    (1, "built-in (common layout)", 0x0A51, None, ("status_return_level", 0x10, 2), "present_current"),
    (2, "ZQ-2 sensor", 0x0B20, None, ("present_current", 0x44, 0x0123), None),
    (2, "ZQ-2 sensor", 0x0B20, None, ("status_return_level", 0x11, 2), None),
    (3, "built-in (common layout)", 0x1234, "model 0x1234 unknown: common layout",
     ("status_return_level", 0x10, 2), "present_current"),
]


@pytest.mark.parametrize("id,map,model,note,present,absent", DUMPS,
                         ids=["common", "ZQ-2 extra register", "ZQ-2 moved register", "unknown"])
def test_dump_takes_the_map_of_the_reported_model(bus, id, map, model, note, present, absent):
    doc, registers = dump(bus, id)
    assert (doc["map"], doc["model_number"], doc.get("note")) == (map, model, note)
    name, address, value = present
    assert (registers[name]["address"], registers[name]["value"]) == (address, value)
    assert absent not in registers
    text = zqtool("dump", id, port=bus.port)
    assert text.returncode == 0, text.stderr
    heading = text.stdout.splitlines()[0]
    assert heading.endswith(note or f"{map}, model 0x{model:04X}"), heading


READS = [
    # id, register, exit, value or message
    (2, "present_current", 0, 0x0123),
    (2, "status_return_level", 0, 2),
    (1, "present_current", 2, "ID 1 (built-in (common layout), model 0x0A51) has no register named present_current"),
    (3, "present_current", 2, "ID 3 (model 0x1234 unknown: common layout) has no register named present_current"),
    (2, "no_such_register", 2, '"no_such_register" is neither a register of the map'),
]


@pytest.mark.parametrize("id,name,rc,expected", READS,
                         ids=["ZQ-2 extra", "ZQ-2 moved", "common lacks it", "unknown lacks it", "nobody has it"])
def test_read_names_a_register_of_the_devices_model(bus, id, name, rc, expected):
    r = zqtool("--json", "read", id, name, port=bus.port)
    assert r.returncode == rc, r.stdout + r.stderr
    if rc == 0:
        assert json.loads(r.stdout)["registers"][0]["value"] == expected
    else:
        assert expected in r.stderr


WRITES = [
    # id, value written to status_return_level: lands at 0x10 or 0x11
    (1, 0x10),
    (2, 0x11),
    (3, 0x10),
]


@pytest.mark.parametrize("id,address", WRITES, ids=["common", "ZQ-2", "unknown"])
def test_write_by_name_goes_to_the_models_address(bus, id, address):
    before = bus.registers(id, 0x10, 2)
    r = zqtool("write", id, "status_return_level", 1, port=bus.port)
    assert r.returncode == 0, r.stdout + r.stderr
    after = bytearray(before)
    after[address - 0x10] = 1
    assert bus.registers(id, 0x10, 2) == bytes(after)
    assert f"(0x{address:02X})" in r.stdout


def test_a_write_of_a_models_read_only_register_is_refused(bus):
    r = zqtool("write", 2, "present_current", 7, port=bus.port)
    assert r.returncode == 1, r.stdout + r.stderr  # the device refuses it: range error
    assert bus.registers(2, 0x44, 2) == bytes([0x23, 0x01])


def test_map_serves_every_device_without_asking_its_model(bus):
    doc, registers = dump(bus, 2, None, "--map", DATA_FILE)
    assert (doc["map"], doc["model_number"], doc.get("note")) == ("common layout", None, None)
    assert registers["status_return_level"]["address"] == 0x10
    assert "present_current" not in registers


def model_file(name, number, **extra):
    registers = [r for r in COMMON["registers"] if r["name"] != "led"]
    registers.append({"name": "spare", "address": "0x30", "size": 2, "access": "RW"})
    return dict({"model": name, "model_number": number, "registers": registers}, **extra)


def test_a_users_model_file_serves_its_model_at_once(bus, config):
    folder, env = config
    (folder / "zq-9.json").write_text(json.dumps(model_file("ZQ-9 test", "0x1234")))
    bus("SET 1 3 0x30 3412")
    doc, registers = dump(bus, 3, env)
    assert (doc["map"], doc["model_number"], doc.get("note")) == ("ZQ-9 test", 0x1234, None)
    assert registers["spare"]["value"] == 0x1234 and "led" not in registers
    # The ZQ-2 is still the built-in one, and the common model common.
    assert dump(bus, 2, env)[0]["map"] == "ZQ-2 sensor"
    assert dump(bus, 1, env)[0]["map"] == "built-in (common layout)"


def test_a_users_model_file_takes_a_built_in_model_over(bus, config):
    folder, env = config
    # One file for two numbers: the ZQ-2's and the common model's.
    (folder / "mine.json").write_text(json.dumps(model_file("my layout", ["0x0B20", 2641])))
    for id in (1, 2):
        doc, registers = dump(bus, id, env)
        assert doc["map"] == "my layout" and "spare" in registers, id
    assert dump(bus, 2)[0]["map"] == "ZQ-2 sensor"  # without the folder


BAD_FILES = {
    "not JSON": ({"a.json": "{"}, "a.json", r"register map .*a\.json: "),
    "a bad address": ({"a.json": model_file("x", "0x1234", registers=[{"name": "r", "address": 300}])},
                      "a.json", r"registers\[0\] \(r\)\.address: 300 is outside 0\.\.255"),
    "no model number": ({"a.json": {"model": "x", "registers": []}}, "a.json", r'no "model_number"'),
    "a model number too big": ({"a.json": model_file("x", "0x10000")}, "a.json",
                               r"model_number: 0x10000 is outside 0\.\.65535"),
    "an empty list": ({"a.json": model_file("x", [])}, "a.json", r"model_number: an empty list"),
    "one model in two files": ({"a.json": model_file("x", "0x1234"), "b.json": model_file("y", [7, 0x1234])},
                               "b.json", r"model 0x1234 is described by .*a\.json too"),
}


@pytest.mark.parametrize("files,named,message", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_a_bad_model_file_is_refused_naming_it(bus, config, files, named, message):
    import re

    folder, env = config
    for name, content in files.items():
        (folder / name).write_text(content if isinstance(content, str) else json.dumps(content))
    r = zqtool("dump", 1, port=bus.port, env=env)
    assert r.returncode == 2, r.stdout + r.stderr
    assert r.stderr.startswith(f"zqtool: register map {folder / named}: "), r.stderr
    assert re.search(message, r.stderr), r.stderr


MONITORS = [
    # ids, register, exit, in the output
    ([2], "present_current", 0, "2.present_current=291"),
    ([1, 3], "status_return_level", 0, "1.status_return_level=2 3.status_return_level=2"),
    ([2, 3], "present_position", 0, "2.present_position=512 3.present_position=512"),
    ([1, 2], "status_return_level", 2, "status_return_level is 1 byte(s) at 0x10 on ID 1"),
    ([1, 2], "present_current", 2, "ID 1 (built-in (common layout), model 0x0A51) has no register named present_current"),
]


@pytest.mark.parametrize("ids,name,rc,expected", MONITORS,
                         ids=["ZQ-2 extra", "common and unknown", "one address on both", "placed apart", "lacking"])
def test_monitor_reads_each_register_where_the_devices_models_have_it(bus, ids, name, rc, expected):
    r = zqtool("monitor", *ids, "--reg", name, "--count", 1, port=bus.port)
    assert r.returncode == rc, r.stdout + r.stderr
    assert expected in (r.stdout if rc == 0 else r.stderr)


def test_the_console_shows_each_device_with_its_models_map(bus):
    from serve_helper import Serve

    console = Serve(bus.port)
    try:
        devices = {d["id"]: d for d in console.api("POST", "/api/scan", {})}
        assert {i: (d["model"], d["map"], d["model_known"]) for i, d in devices.items()} == {
            1: (0x0A51, "built-in (common layout)", True),
            2: (0x0B20, "ZQ-2 sensor", True),
            3: (0x1234, "built-in (common layout)", False)}
        for id, address, current in [(1, 0x10, False), (2, 0x11, True), (3, 0x10, False)]:
            table = {r["name"]: r for r in console.api("GET", f"/api/devices/{id}/registers")["registers"]}
            assert table["status_return_level"]["address"] == address, id
            assert ("present_current" in table) == current, id
            console.api("POST", "/api/write", {"id": id, "register": "status_return_level", "value": 1,
                                               "confirm": True})
            assert bus.registers(id, address, 1) == b"\x01", id
            status, _ = console.request("POST", "/api/plot", {"series": [{"id": id, "register": "present_current"}]})
            assert status == (200 if current else 404), id
    finally:
        console.stop()


TRACES = [
    # id, what is read, the name trace gives 0x44 once the model is heard, map, note
    (2, "present_current", "present_current", "ZQ-2 sensor", None),
    (1, "0x44", None, "built-in (common layout)", None),
    (3, "0x44", None, "built-in (common layout)", "model 0x1234 unknown: common layout"),
]


@pytest.mark.parametrize("id,what,name,map,note", TRACES, ids=["ZQ-2", "common", "unknown"])
def test_trace_names_an_ids_registers_by_its_model_once_heard(bus, tmp_path, id, what, name, map, note):
    capture = tmp_path / "line.pcapng"
    r = zqtool("--capture", capture, "read", id, what, 2, port=bus.port)
    assert r.returncode == 0, r.stdout + r.stderr
    t = zqtool("--json", "trace", "--read", capture)
    assert t.returncode == 0, t.stderr
    events = [json.loads(line) for line in t.stdout.splitlines()]
    # The model read, its reply, the read of 0x44, its reply.
    assert [(e["kind"], e["registers"][0]["address"]) for e in events] == [
        ("instruction", 0), ("status", 0), ("instruction", 0x44), ("status", 0x44)]
    assert "model_number" not in events[0]  # not heard yet: the common layout
    for e in events[1:]:
        assert (e["map"], e.get("note")) == (map, note)
    assert [e["registers"][0]["name"] for e in events[2:]] == [name, name]
