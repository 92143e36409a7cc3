# SPDX-License-Identifier: MIT
"""A running `zqtool serve` for the console tests: started on a free port,
its URL taken from its first line, stopped by Ctrl-C (SIGINT) by PID."""

import http.client
import json
import os
import re
import select
import signal
import subprocess
import time
import urllib.parse

from conftest import OFFSET_MS, ZQTOOL


class Serve:
    def __init__(self, port, *args, listen="127.0.0.1:0"):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZQ_")}
        self.proc = subprocess.Popen(
            [ZQTOOL, "--offset", OFFSET_MS, "--port", port, "serve", "--listen", listen, *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
        )
        # Every URL it prints, one a line, all at once when ready.
        out, fd = b"", self.proc.stdout.fileno()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.2 if b"\n" in out else deadline - time.monotonic())
            if not ready:
                if b"\n" in out:
                    break
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            out += chunk
        self.urls = out.decode().split()
        line = self.urls[0] if self.urls else ""
        m = re.fullmatch(r"http://([^/]+):(\d+)/\?token=([0-9a-f]{32})", line)
        if not m:
            self.proc.kill()
            raise RuntimeError(f"zqtool serve did not start: {line!r} {self.proc.stderr.read().decode()!r}")
        self.url = line
        self.port = int(m.group(2))
        self.token = m.group(3)
        self.host = f"127.0.0.1:{self.port}"

    address = "127.0.0.1"  # where requests go (another loopback address will do)

    def request(self, method, path, body=None, headers=None, token=True):
        """One request; returns (status, text). `body` that is not bytes is sent
        as JSON; `headers` replace the defaults (Host, token, Content-Type)."""
        h = {"Host": self.host}
        if token:
            h["X-Zq-Token"] = self.token
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        h = {k: v for k, v in h.items() if v is not None}
        conn = http.client.HTTPConnection(self.address, self.port, timeout=30)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for k, v in h.items():
                conn.putheader(k, v)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            res = conn.getresponse()
            return res.status, res.read().decode()
        finally:
            conn.close()

    def api(self, method, path, body=None):
        """A request that must succeed; returns the JSON."""
        status, text = self.request(method, path, body)
        assert status == 200, f"{method} {path}: {status} {text}"
        return json.loads(text)

    def events(self, timeout=10):
        """The live event stream, as an open response to read lines from."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        conn.request("GET", "/api/events?token=" + urllib.parse.quote(self.token))
        res = conn.getresponse()
        assert res.status == 200
        return conn, res

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        status = self.proc.wait(timeout=20)
        assert status == 0, f"exit status {status}: {self.proc.stderr.read().decode()}"


def read_events(res, kind, count, limit=2000, within=None):
    """The data of the next `count` events named `kind` from an event stream
    (in `within` seconds, when given: an idle stream still has a line a
    second)."""
    found, event = [], None
    end = time.monotonic() + within if within else None
    for _ in range(limit):
        if end and time.monotonic() > end:
            raise AssertionError(f"only {len(found)} {kind} events in {within} s")
        line = res.readline().decode().rstrip("\n")
        if line.startswith("event: "):
            event = line[7:]
        elif line.startswith("data: ") and event == kind:
            found.append(json.loads(line[6:]))
            if len(found) == count:
                return found
    raise AssertionError(f"only {len(found)} {kind} events in {limit} lines")


def renderer_cpu(driver_pid):
    """CPU seconds used so far by the browser's renderer processes (the
    pages and their workers), read from /proc."""
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append((int(pid), cmd, int(fields[11]) + int(fields[12])))
    total, todo = 0, [driver_pid]
    while todo:
        for pid, cmd, ticks in children.get(todo.pop(), []):
            todo.append(pid)
            if b"--type=renderer" in cmd:
                total += ticks
    return total / os.sysconf("SC_CLK_TCK")


def watch_clicks(browser, selector):
    """From now on window.clickShown holds, for each click on `selector`,
    the milliseconds from the input to the next frame after its handler."""
    browser.execute_script(
        """window.clickShown = [];
        document.querySelector(arguments[0]).addEventListener("click", (e) => {
          requestAnimationFrame(() => window.clickShown.push(performance.now() - e.timeStamp));
        });""", selector)


def busy_line(sim, number, done, per_second=1000):
    """Puts `per_second` whole packets a second on the line (each a read of
    one device and its reply), in bursts of a tenth of a second."""
    burst = "".join(packet(7, 0x02, 0x24, 0x02) + packet(7, 0x00, 0x2C, 0x01) for _ in range(per_second // 20))
    while not done.wait(0.1):
        sim(f"SEND {number} {burst}")


def packet(ident, *body):
    data = [ident, len(body) + 1, *body]
    return bytes([0xFF, 0xFF, *data, ~sum(data) & 0xFF]).hex()
