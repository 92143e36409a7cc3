# SPDX-License-Identifier: MIT
"""The Python package against simulated devices on a pseudo-terminal."""

from __future__ import annotations

import ctypes
import errno
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import zqlib
from zqlib import Status

from conftest import OFFSET_MS, ROOT

HEADER = ROOT / "include" / "zqlib.h"


# ---- declarations ----------------------------------------------------------

@pytest.mark.skipif(not HEADER.exists(), reason="needs the source tree's header")
def test_every_exported_function_is_declared_and_versions_agree() -> None:
    text = HEADER.read_text()
    exported = set(re.findall(r"ZQ_API\s[^;(]*?ZQ_CALL\s+(\w+)\s*\(", text))
    assert len(exported) == 19
    assert set(zqlib.FUNCTIONS) == exported
    lib = zqlib.load_library()
    for name in exported:
        function = getattr(lib, name)
        assert function.argtypes is not None, name
    # A pointer result must not go through ctypes' default int.
    assert lib.ZQ_OpenPort.restype is ctypes.c_void_p
    version = re.search(r'#define ZQLIB_VERSION "([^"]+)"', text).group(1)
    assert zqlib.__version__ == version
    pyproject = ROOT / "bindings" / "python" / "pyproject.toml"
    assert f'\nversion = "{version}"\n' in pyproject.read_text()


def test_constants_match_the_header() -> None:
    assert Status.TIMEOUT == 0x0100 and Status.NOT_READY == 0x8000
    assert zqlib.Instruction.SYNC_WRITE == 0x83
    assert (zqlib.BROADCAST_ID, zqlib.MAX_PARAMS, zqlib.RX_ERROR_MASK) == (0xFE, 143, 0x50)


@pytest.mark.parametrize("word, names", [
    (0x0000, []),
    (0x0100, ["TIMEOUT"]),
    (0x2108, ["TIMEOUT", "ID_MISMATCH", "DEVICE_ERROR_0x08"]),
    (0x0020, ["DEVICE_ERROR_0x20"]),
    (0xFF00, ["TIMEOUT", "CHECKSUM", "PORT", "INVALID", "LENGTH", "ID_MISMATCH", "BAD_ID",
              "NOT_READY"]),
])
def test_status_names(word: int, names: list) -> None:
    assert zqlib.status_names(word) == names
    assert zqlib.ZQError("x", word).names == names


def test_clock_runs_forward() -> None:
    first = zqlib.clock_ms()
    assert zqlib.clock_ms() >= first


# ---- finding the library ----------------------------------------------------

def run_python(code: str, **env: str) -> subprocess.CompletedProcess:
    environment = {k: v for k, v in os.environ.items() if k != "ZQLIB_PATH"}
    environment.update(env)
    environment["PYTHONPATH"] = str(Path(zqlib.__file__).parents[1])
    return subprocess.run([sys.executable, "-c", code], env=environment,
                          capture_output=True, text=True, timeout=60)


def test_zqlib_path_as_file_or_folder() -> None:
    path = Path(zqlib.library_path()).resolve()
    for value in (str(path), str(path.parent)):
        done = run_python("import zqlib, os; print(os.path.realpath(zqlib.library_path()))",
                          ZQLIB_PATH=value)
        assert done.returncode == 0, done.stderr
        assert Path(done.stdout.strip()) == path


def test_missing_library_is_reported_with_the_places_tried(tmp_path: Path) -> None:
    done = run_python("import zqlib; zqlib.Port('/dev/null')", ZQLIB_PATH=str(tmp_path))
    assert done.returncode != 0
    assert "LibraryNotFoundError" in done.stderr and str(tmp_path) in done.stderr


# ---- the port ---------------------------------------------------------------

@pytest.mark.parametrize("path, baudrate, error", [
    ("no-such-port", 1_000_000, errno.ENOENT),
    ("not-a-terminal", 1_000_000, errno.ENOTTY),
    ("no-such-port", 0, errno.EINVAL),
])
def test_open_failure_says_why(tmp_path: Path, path: str, baudrate: int, error: int) -> None:
    (tmp_path / "not-a-terminal").write_bytes(b"")
    with pytest.raises(zqlib.ZQError, match="cannot open") as caught:
        zqlib.Port(tmp_path / path, baudrate)
    assert caught.value.errno == error
    assert os.strerror(error) in str(caught.value)


def test_context_manager_closes_and_closed_port_refuses(sim) -> None:
    sim.request("RESET")
    sim.request("ADD 1 1")
    with zqlib.Port(sim.bus) as port:
        assert port.active()
        assert port.timeout_offset == 20
    assert port.closed
    with pytest.raises(zqlib.ZQError) as caught:
        port.ping(1)
    assert caught.value.status == Status.NOT_READY
    port.close()  # a second close is harmless
    # The device is free again: a new port opens it.
    with zqlib.Port(sim.bus) as again:
        again.timeout_offset = OFFSET_MS
        assert again.ping(1) == 0


# Each case: the call, and what it returns on the default devices.
READS = [
    ("ping", lambda p: p.ping(1), Status(0)),
    ("read_byte", lambda p: p.read_byte(2, 0x02), 0x17),
    ("read_word", lambda p: p.read_word(3, 0x00), 0x0A51),
    ("read_block", lambda p: p.read_block(1, 0x00, 3), bytes([0x51, 0x0A, 0x17])),
    ("read_block 143", lambda p: len(p.read_block(1, 0x00, 143)), 143),
    ("scan", lambda p: sorted(e.id for e in p.scan()), [1, 2, 3]),
    ("scan capacity 2", lambda p: len(p.scan(capacity=2)), 2),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in READS], ids=[c[0] for c in READS])
def test_reads(port: zqlib.Port, call, expected) -> None:
    assert call(port) == expected


# Each case: the write, then the device, address and bytes it leaves in the table.
WRITES = [
    ("write_byte", lambda p: p.write_byte(1, 0x30, 0xAB), 1, 0x30, b"\xab"),
    ("write_word low byte first", lambda p: p.write_word(2, 0x32, 0x1234), 2, 0x32, b"\x34\x12"),
    ("write_block", lambda p: p.write_block(3, 0x40, b"\x01\x02\x03"), 3, 0x40, b"\x01\x02\x03"),
    ("write_block broadcast", lambda p: p.write_block(zqlib.BROADCAST_ID, 0x50, b"\x07"), 2, 0x50,
     b"\x07"),
    ("sync_write", lambda p: p.sync_write(0x60, {1: b"\x11\x12", 3: b"\x31\x32"}), 3, 0x60,
     b"\x31\x32"),
    ("tx_packet WRITE", lambda p: p.tx_packet(1, zqlib.Instruction.WRITE, b"\x70\x55"), 1, 0x70,
     b"\x55"),
]


@pytest.mark.parametrize("call, id, address, expected", [c[1:] for c in WRITES],
                         ids=[c[0] for c in WRITES])
def test_writes(port: zqlib.Port, sim, call, id, address, expected) -> None:
    call(port)
    port.ping(id)  # the write has been carried out once a later exchange is answered
    assert sim.get(id, address, len(expected)) == expected


# Each case: a fault to set on the simulator (or None), the call, the
# status bits the raised ZQError must carry, and its class.
ERRORS = [
    ("absent device", None, lambda p: p.ping(9), Status.TIMEOUT, zqlib.ZQTimeout),
    ("silent device", "FAULT 1 1 silent", lambda p: p.read_word(1, 0), Status.TIMEOUT, zqlib.ZQTimeout),
    ("bad checksum", "FAULT 1 1 badsum", lambda p: p.read_byte(1, 0), Status.CHECKSUM,
     zqlib.ZQChecksumError),
    ("wrong id", "FAULT 1 1 wrongid 2", lambda p: p.read_byte(1, 0), Status.ID_MISMATCH, zqlib.ZQError),
    ("long reply", "FAULT 1 1 length +1", lambda p: p.read_word(1, 0), Status.LENGTH, zqlib.ZQError),
    ("read of broadcast", None, lambda p: p.read_byte(zqlib.BROADCAST_ID, 0), Status.BAD_ID, zqlib.ZQError),
    ("send to 0xFF", None, lambda p: p.tx_packet(0xFF, 1), Status.BAD_ID, zqlib.ZQError),
    ("read-only register", None, lambda p: p.write_byte(1, 0x00, 1), Status.INVALID | 0x08,
     zqlib.ZQDeviceError),
    ("receive with nothing sent", None, lambda p: p.rx_packet(5), Status.TIMEOUT, zqlib.ZQTimeout),
]


@pytest.mark.parametrize("fault, call, bits, cls", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_errors(port: zqlib.Port, sim, fault, call, bits, cls) -> None:
    if fault:
        sim.request(fault)
    with pytest.raises(zqlib.ZQError) as caught:
        call(port)
    assert type(caught.value) is cls
    assert caught.value.status & bits == bits, caught.value.names
    assert port.last_status == caught.value.status
    assert all(name in str(caught.value) for name in caught.value.names)


def test_a_timeout_is_also_a_timeout_error_and_device_bits_are_named(port: zqlib.Port) -> None:
    with pytest.raises(TimeoutError):
        port.ping(9)
    with pytest.raises(zqlib.ZQDeviceError) as caught:
        port.write_byte(1, 0x00, 1)
    assert caught.value.device_bits == ["range"] and "range" in str(caught.value)


@pytest.mark.parametrize("call", [
    lambda p: p.ping(256), lambda p: p.read_byte(-1, 0), lambda p: p.read_word(1, 0x10000),
    lambda p: p.write_byte(1, 0x30, 256), lambda p: p.write_word(1, 0x30, -1),
    lambda p: p.sync_write(0x30, {1: b"\x01", 2: b"\x01\x02"}), lambda p: p.sync_read(0, 256, [1]),
    lambda p: p.set_baudrate(2**31),
])
def test_values_that_do_not_fit_the_c_types_are_refused(port: zqlib.Port, sim, call) -> None:
    with pytest.raises(ValueError):
        call(port)
    sim.request("CLEAR 1")
    assert port.ping(1) == 0
    # Nothing but the ping went on the wire.
    assert sim.request("LOG 1") == "FFFF010201FB"


def test_sync_read(port: zqlib.Port, sim) -> None:
    sim.request("SET 1 2 0x30 A1A2")
    entries = port.sync_read(0x30, 2, [1, 2])
    assert [(e.id, e.status, e.data) for e in entries] == [(1, 0, b"\0\0"), (2, 0, b"\xa1\xa2")]

    with pytest.raises(zqlib.ZQError) as caught:
        port.sync_read(0x30, 2, [1, 9, 2])
    assert caught.value.id == 9 and caught.value.status == Status.TIMEOUT
    assert [e.ok for e in caught.value.results] == [True, False, True]

    entries = port.sync_read(0x30, 2, [9, 2], check=False)
    assert entries[0] == zqlib.SyncReadEntry(9, Status.TIMEOUT, None)
    assert entries[1].data == b"\xa1\xa2"


def test_raw_packets(port: zqlib.Port) -> None:
    port.tx_packet(1, zqlib.Instruction.PING)
    assert port.rx_packet(OFFSET_MS) == bytes([0xFF, 0xFF, 0x01, 0x02, 0x00, 0xFC])
    port.tx_packet(2, zqlib.Instruction.READ, [0x02, 0x01])
    assert port.rx_packet(OFFSET_MS) == bytes([0xFF, 0xFF, 0x02, 0x03, 0x00, 0x17, 0xE3])


def test_device_error_bits_that_do_not_fail_are_returned(port: zqlib.Port, sim) -> None:
    sim.request("ERROR 1 2 0x20")
    assert port.ping(2) == 0x20
    assert port.read_byte(2, 0x02) == 0x17
    assert port.last_status == 0x20


def test_settings(port: zqlib.Port, sim) -> None:
    port.timeout_offset = 300
    assert port.timeout_offset == 300
    sim.request("FAULT 1 1 delay 100")  # in time for the offset
    assert port.ping(1) == 0
    port.set_baudrate(57600)
    assert port.baudrate == 57600 and sim.request("SPEED 1") == "57600"
    assert port.read_word(1, 0) == 0x0A51
    with pytest.raises(zqlib.ZQError):
        port.set_baudrate(0)
    assert port.baudrate == 57600


def test_reset_restores_the_defaults(port: zqlib.Port) -> None:
    port.write_word(1, 0x1E, 0x0123)
    port.reset(1)
    assert port.read_word(1, 0x1E) == 0x0200
