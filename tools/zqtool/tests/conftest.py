# SPDX-License-Identifier: MIT
"""Shared pieces of the zqtool tests: a zqsim process per test module, a
control-channel client, and a runner for the real zqtool executable.

ZQTOOL and ZQSIM (set by CTest) name the two programs."""

import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import time

import pytest

ZQTOOL = os.environ.get("ZQTOOL", "zqtool")
ZQSIM = os.environ.get("ZQSIM", "zqsim")

# CTest reads this exit status as "skipped" (SKIP_RETURN_CODE).
SKIPPED_STATUS = 77


def pytest_configure(config):
    for marker, what in [
        ("cli", "subcommands, JSON shapes, exit codes and usage errors"),
        ("terminal", "on a terminal: progress bar, live table, confirmation; Ctrl-C"),
        ("speeds", "devices at line speeds of their own (sweep, set-baud --all)"),
        ("trace", "zqtool trace on a simulator's tap, and the tap itself"),
        ("capture", "captures of the line: recorded, read, dissected, replayed"),
        ("commissioning", "duplicate IDs, verified changes with rollback, Ctrl-C mid-change"),
    ]:
        config.addinivalue_line("markers", f"{marker}: {what}")


def pytest_addoption(parser):
    parser.addoption(
        "--part",
        default="1/1",
        help="K/N: run only the K-th of N runs of consecutive tests (CTest runs the parts side by side)",
    )


@pytest.hookimpl(trylast=True)  # after -m and -k have chosen
def pytest_collection_modifyitems(config, items):
    # Consecutive tests stay together, so a module's fixtures start at most
    # once per part.
    k, n = (int(x) for x in config.getoption("--part").split("/"))
    if not 1 <= k <= n:
        raise pytest.UsageError("--part K/N needs 1 <= K <= N")
    if n == 1:
        return
    first, last = (k - 1) * len(items) // n, k * len(items) // n
    config.hook.pytest_deselected(items=items[:first] + items[last:])
    items[:] = items[first:last]


def pytest_sessionfinish(session, exitstatus):
    # Every selected test skipped: say so to CTest instead of passing.
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or exitstatus != 0:
        return
    stats = reporter.stats
    ran = len(stats.get("passed", [])) + len(stats.get("failed", []))
    if ran == 0 and stats.get("skipped"):
        session.exitstatus = SKIPPED_STATUS


class Sim:
    """A zqsim child started with a readiness handshake, stopped by PID."""

    def __init__(self, link_dir, args):
        self.proc = subprocess.Popen(
            [ZQSIM, "--link", os.path.join(link_dir, "ttyZQ%d"), *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline() if ready else ""
        m = re.match(r"READY control=([\d.]+):(\d+) bus1=(\S+)", line)
        if not m:
            self.proc.kill()
            err = self.proc.stderr.read()
            raise RuntimeError(f"zqsim did not start: {line!r} {err!r} (exit {self.proc.wait()})")
        self.port = m.group(3)
        self.control = socket.create_connection((m.group(1), int(m.group(2))), timeout=10)
        self.replies = self.control.makefile("r")

    def __call__(self, request):
        """One control request; returns what follows OK, fails on ERR."""
        self.control.sendall((request + "\n").encode())
        reply = self.replies.readline().strip()
        assert reply.startswith("OK"), f"{request}: {reply}"
        return reply[2:].strip()

    def registers(self, dev, addr, count, bus=1):
        return bytes.fromhex(self(f"GET {bus} {dev} {addr} {count}"))

    def stop(self):
        self.control.close()
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=10) == 0


def start_sim(tmp_path_factory, *args):
    return Sim(str(tmp_path_factory.mktemp("bus")), list(args))


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    s = start_sim(tmp_path_factory)
    yield s
    s.stop()


@pytest.fixture
def bus(sim):
    """The module's simulator with devices 1, 2 and 3 in their default state."""
    sim("RESET")
    sim("ADD 1 1 2 3")
    return sim


# Reply timeouts generous enough for a loaded machine, where the simulator
# may wait its turn for a CPU longer than the library's default 20 ms.
OFFSET_MS = "150"


# The journal of the tests' writes: never the user's own (every zqtool the
# tests start inherits this).
STATE_HOME = tempfile.mkdtemp(prefix="zqtool-state-")
os.environ["XDG_STATE_HOME"] = STATE_HOME
os.environ.pop("ZQTOOL_JOURNAL", None)
# The model maps of the user's folder: none but those a test puts there.
os.environ["XDG_CONFIG_HOME"] = tempfile.mkdtemp(prefix="zqtool-config-")


def zqtool(*args, port=None, env=None, **kw):
    """Runs the real zqtool; returns the CompletedProcess (text)."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("ZQ_")}
    full_env.update(env or {})
    cmd = [ZQTOOL, "--offset", OFFSET_MS] + (["--port", port] if port else []) + [str(a) for a in args]
    if "stdout" not in kw and "stderr" not in kw:
        kw["capture_output"] = True
    kw.setdefault("timeout", 120)
    return subprocess.run(cmd, text=True, env=full_env, **kw)


def port_is_free(path):
    """True when the port can be opened exclusively at once (no process
    holds it)."""
    import fcntl

    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def wait_for(predicate, timeout=20, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return False
