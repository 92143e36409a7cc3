# SPDX-License-Identifier: MIT
"""Fixtures: a zqsim simulator for the session, a control-channel client,
and a port opened on a bus with devices 1, 2 and 3 reset to their defaults.

With ZQLIB_TEST_LINE=rfc2217 (or tcp) the whole suite reaches the bus
through ser2net on a loopback port instead of the bus's own pty."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Iterator, Sequence

import pytest

ROOT = Path(__file__).resolve().parents[3]
try:  # the installed package; else the one in this tree
    import zqlib  # noqa: F401
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

if "ZQLIB_PATH" not in os.environ and (ROOT / "build/default/src").is_dir():
    os.environ["ZQLIB_PATH"] = str(ROOT / "build/default/src")

import zqlib  # noqa: E402

# The model maps of the user's folder: none but those a test puts there.
os.environ["XDG_CONFIG_HOME"] = tempfile.mkdtemp(prefix="zqlib-config-")


def find_zqsim() -> str:
    for candidate in (os.environ.get("ZQSIM"), str(ROOT / "build/default/sim/zqsim"),
                      shutil.which("zqsim")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise RuntimeError("zqsim not found: build it (preset default) or set ZQSIM")


class Simulator:
    """A running zqsim and a line-based client of its control channel."""

    def __init__(self, tmp: Path, devices: str = "1,2,3", options: Sequence[str] = ()) -> None:
        self.process = subprocess.Popen(
            [find_zqsim(), "--devices", devices, *options, "--link", str(tmp / "ttyZQ%d"),
             "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout is not None
        ready = self.process.stdout.readline()  # the READY line, or EOF on failure
        if not ready.startswith("READY"):
            self.stop()
            raise RuntimeError(f"zqsim did not start: {ready!r}")
        fields = dict(field.split("=", 1) for field in ready.split()[1:])
        host, port = fields["control"].rsplit(":", 1)
        self.bus = fields["bus1"]
        self.control = socket.create_connection((host, int(port)), timeout=10)
        self.replies = self.control.makefile("r", encoding="ascii")

    def request(self, line: str) -> str:
        """Sends one request and returns the data after OK (fails on ERR)."""
        self.control.sendall((line + "\n").encode("ascii"))
        reply = self.replies.readline().strip()
        assert reply.startswith("OK"), f"{line}: {reply}"
        return reply[2:].strip()

    def get(self, id: int, address: int, count: int) -> bytes:
        return bytes.fromhex(self.request(f"GET 1 {id} {address} {count}"))

    def stop(self) -> None:
        if getattr(self, "control", None):
            self.control.close()
        self.process.terminate()
        self.process.wait(timeout=10)


@pytest.fixture(scope="session")
def sim(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Simulator]:
    simulator = Simulator(tmp_path_factory.mktemp("zqsim"))
    yield simulator
    simulator.stop()


def find_ser2net() -> str | None:
    for candidate in ("/usr/sbin/ser2net", "/usr/bin/ser2net", shutil.which("ser2net")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listening(port: int) -> bool:
    """Whether something listens there: a bind is refused (asked without
    connecting, which would make the server open the device)."""
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
        return False


class Ser2net:
    """ser2net in front of a serial device, on two loopback ports: RFC 2217
    (``rfc2217``) and raw TCP (``tcp``); started and stopped by its PID,
    ready once both ports listen."""

    def __init__(self, device: str, tmp: Path, baud: int = 1_000_000) -> None:
        program = find_ser2net()
        if program is None:
            pytest.skip("ser2net is not installed (scripts/install-deps.sh)")
        self.ports = {"rfc2217": _free_port(), "tcp": _free_port()}
        connector = f"serialdev,{device},{baud}n81,local"
        config = tmp / "ser2net.yaml"
        config.write_text(
            f"connection: &rfc\n  accepter: telnet(rfc2217),tcp,127.0.0.1,{self.ports['rfc2217']}\n"
            f"  connector: {connector}\n  options:\n    kickolduser: true\n    chardelay: false\n"
            f"connection: &raw\n  accepter: tcp,127.0.0.1,{self.ports['tcp']}\n"
            f"  connector: {connector}\n  options:\n    kickolduser: true\n    chardelay: false\n")
        self.process = subprocess.Popen([program, "-n", "-c", str(config)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not all(_listening(p) for p in self.ports.values()):
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise RuntimeError("ser2net did not start")
            time.sleep(0.02)

    def name(self, scheme: str) -> str:
        return f"{scheme}://127.0.0.1:{self.ports[scheme]}"

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


@pytest.fixture(scope="session")
def remote(sim: Simulator, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Ser2net]:
    server = Ser2net(sim.bus, tmp_path_factory.mktemp("ser2net"))
    yield server
    server.stop()


#: The line the suite's ports use: "pty" (the bus itself), "rfc2217" or "tcp".
LINE = os.environ.get("ZQLIB_TEST_LINE", "pty")


@pytest.fixture
def bus_name(request: pytest.FixtureRequest, sim: Simulator) -> str:
    if LINE == "pty":
        return sim.bus
    return request.getfixturevalue("remote").name(LINE)


#: Reply offset of the fixture's port: the simulator is a process on a
#: shared machine, and 20 ms is too tight a margin for it under load.
OFFSET_MS = 200


@pytest.fixture
def port(sim: Simulator, bus_name: str) -> Iterator[zqlib.Port]:
    sim.request("RESET")
    sim.request("ADD 1 1 2 3")
    with zqlib.Port(bus_name, 1_000_000) as p:
        p.timeout_offset = OFFSET_MS
        yield p



def pytest_report_header() -> str:
    return f"zqlib {zqlib.__version__} from {zqlib.__file__}, library {zqlib.library_path()}"
