#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark of zqtool serve (not a test): the page's size, the live-plot
rate the page receives for 3 and 12 devices' positions at the group-read
rate, samples lost between server and page, and the server's CPU beside
`zqtool monitor` doing the same reads at the same rate (the bus work).

    ZQTOOL=build/default/tools/zqtool/zqtool ZQSIM=build/default/sim/zqsim \\
        /usr/bin/python3 tools/zqtool/tests/bench_serve.py [--seconds 10]

zqsim runs with line timing at 1,000,000 bit/s, so the cycle is the wire's.

    bench_serve.py --slow [--requests 100]

instead measures an authenticated request's time while 100 clients that do
not play fair hold connections (half send a header byte every 2 s, half send
nothing; a dropped one comes back at once) and 24 event streams are open:
median, worst, and how many took over 200 ms. Every connection goes to
127.0.0.1.

    bench_serve.py --tap-page --seconds 60

measures the page under a busy line: a tap hearing 1,000 packets a second
and a 12-series plot at 50 Hz; the renderer's CPU (from /proc) and the time
the page takes to answer a click, sampled through the run."""

import argparse
import http.client
import os
import resource
import selectors
import socket
import statistics
import threading
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from conftest import OFFSET_MS, ZQTOOL, Sim  # noqa: E402
from serve_helper import Serve, busy_line, renderer_cpu, watch_clicks  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def browser():
    options = webdriver.ChromeOptions()
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"]:
        options.add_argument(arg)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def measure(driver, n, seconds, rate):
    ids = [str(i) for i in range(1, n + 1)]
    with tempfile.TemporaryDirectory() as tmp:
        sim = Sim(tmp, ["--line-timing", "--baud", "1000000", "--devices", ",".join(ids)])
        try:
            serve = Serve(sim.port, "--rate", str(rate))
            try:
                assert len(serve.api("POST", "/api/scan", {})) == n
                driver.get(serve.url)
                time.sleep(1)
                page = driver.execute_script("return window.zq.page || ''")  # the page's own plot
                serve.api("POST", "/api/plot", {"series": [{"id": int(i), "register": "present_position"} for i in ids],
                                                **({"page": page} if page else {})})
                time.sleep(2)  # the probe, and the page's stream running
                state = lambda: driver.execute_script("return [window.zq.received, window.zq.gaps, window.zq.lastSeq]")
                r0, _, s0 = state()
                c0, t0 = cpu_seconds(serve.proc.pid), time.monotonic()
                time.sleep(seconds)
                r1, gaps, s1 = state()
                c1, t1 = cpu_seconds(serve.proc.pid), time.monotonic()
                mode = serve.api("GET", "/api/plot")["mode"]
                page_failed = driver.execute_script(
                    "return window.zq.samples.filter((s) => s.includes(null)).length")
            finally:
                serve.stop()
            # The same reads by zqtool monitor: the bus work alone.
            m0, w0 = children_cpu(), time.monotonic()
            out = subprocess.run(
                [ZQTOOL, "--offset", OFFSET_MS, "--port", sim.port, "-q", "monitor", *ids,
                 "--reg", "present_position", "--rate", str(rate), "--duration", str(seconds)],
                capture_output=True, text=True).stdout
            m1, w1 = children_cpu(), time.monotonic()
        finally:
            sim.stop()
    elapsed = t1 - t0
    # monitor takes rate x duration samples (exit 1 if any read of them failed)
    samples = len(out.splitlines())
    failed = sum("error" in line or "timeout" in line for line in out.splitlines())
    page_rate = (r1 - r0) / elapsed
    # The bus work's CPU at the page's rate: monitor's CPU per sample.
    bus_cpu = 100 * (m1 - m0) / samples * page_rate
    return {
        "devices": n,
        "mode": mode,
        "page_rate": page_rate,
        "page_failed": page_failed,
        "monitor_failed": failed,
        "server_samples": s1 - s0,
        "page_samples": r1 - r0,
        "gaps": gaps,
        "server_cpu": 100 * (c1 - c0) / elapsed,
        "monitor_rate": samples / (w1 - w0),
        "bus_cpu": bus_cpu,
    }


class Unfair:
    """`count` connections to the server that do not play fair, half of them
    sending a header byte every 2 s, half sending nothing; one the server
    drops is opened again at once. Runs until stop()."""

    def __init__(self, port, count):
        self.port, self.count = port, count
        self.done = threading.Event()
        self.dropped = 0
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def connect(self):
        s = socket.socket()
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", self.port))
        except OSError:
            s.close()
            return None
        s.setblocking(False)
        return s

    def run(self):
        header = b"GET /api/bus HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + b"a" * 4000
        socks = [[self.connect(), 0, i % 2 == 0] for i in range(self.count)]
        while not self.done.wait(2):
            for entry in socks:
                s, sent, slow = entry
                alive = s is not None
                if alive:
                    try:
                        if s.recv(4096, socket.MSG_DONTWAIT) == b"":
                            alive = False
                    except BlockingIOError:
                        pass
                    except OSError:
                        alive = False
                if alive and slow:
                    try:
                        s.send(header[sent % len(header):][:1])
                        entry[1] += 1
                    except OSError:
                        alive = False
                if not alive:
                    if s is not None:
                        s.close()
                        self.dropped += 1
                    entry[0], entry[1] = self.connect(), 0
        for s, _, _ in socks:
            if s is not None:
                s.close()

    def stop(self):
        self.done.set()
        self.thread.join()


def streams(serve, count, done):
    """`count` event streams read by one thread until `done`."""
    sel = selectors.DefaultSelector()
    conns = []
    for _ in range(count):
        conn = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=15)
        conn.request("GET", "/api/events?token=" + serve.token, headers={"Host": serve.host})
        conns.append(conn)

    def drain():
        for conn in conns:
            conn.sock.setblocking(False)
            sel.register(conn.sock, selectors.EVENT_READ)
        while not done.is_set():
            for key, _ in sel.select(0.2):
                try:
                    key.fileobj.recv(65536)
                except OSError:
                    pass
        for conn in conns:
            conn.close()

    t = threading.Thread(target=drain)
    t.start()
    return t


def slow_clients(requests):
    with tempfile.TemporaryDirectory() as tmp:
        sim = Sim(tmp, ["--devices", "1,2,3"])
        serve = Serve(sim.port)
        try:
            done = threading.Event()
            unfair = Unfair(serve.port, 100)
            reader = None
            try:
                time.sleep(1)
                reader = streams(serve, 24, done)
                time.sleep(1)
                times, failed = [], 0
                for _ in range(requests):
                    t0 = time.monotonic()
                    try:
                        conn = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=12)
                        conn.request("GET", "/api/bus", headers={"Host": serve.host, "X-Zq-Token": serve.token})
                        ok = conn.getresponse().status == 200
                        conn.close()
                    except OSError:
                        ok = False
                    times.append(time.monotonic() - t0)
                    failed += not ok
                    time.sleep(0.05)
            finally:
                done.set()
                unfair.stop()
                if reader:
                    reader.join()
        finally:
            serve.stop()
            sim.stop()
    ms = sorted(1000 * t for t in times)
    print(f"100 unfair connections (dropped and reopened {unfair.dropped} times) and 24 event streams: "
          f"{requests} authenticated requests, median {statistics.median(ms):.1f} ms, worst {ms[-1]:.1f} ms, "
          f"{sum(t > 200 for t in ms)} over 200 ms, {failed} failed")


def bounded(call, seconds=10):
    """(True, its result) if `call` returns within `seconds`, else (False,
    None): a driver call that a page does not answer holds it for minutes."""
    out = []
    t = threading.Thread(target=lambda: out.append(call()), daemon=True)
    t.start()
    t.join(seconds)
    return (bool(out), out[0] if out else None)


def parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


def tap_page(seconds):
    """A tap hearing 1,000 packets a second and a 12-series plot at 50 Hz:
    the renderer's CPU and the page's answer to a click, every second."""
    from selenium.webdriver.common.by import By
    ids = list(range(1, 13))
    with tempfile.TemporaryDirectory() as tmp:
        sim = Sim(tmp, ["--devices", ",".join(map(str, ids))])
        tap = sim("TAP 1").split()[0]
        serve = Serve(sim.port, "--tap", tap, "--rate", "50")
        driver = browser()
        done = threading.Event()
        feeder = threading.Thread(target=busy_line, args=(sim, 1, done))
        try:
            assert len(serve.api("POST", "/api/scan", {})) == 12
            driver.set_script_timeout(60)
            driver.get(serve.url)
            time.sleep(2)
            page = driver.execute_script("return window.zq.page || ''")
            serve.api("POST", "/api/plot", {"series": [{"id": i, "register": "present_position"} for i in ids],
                                            **({"page": page} if page else {})})
            time.sleep(2)
            pid = driver.service.process.pid
            pause = driver.find_element(By.ID, "pause")
            watch_clicks(driver, "#pause")
            feeder.start()
            time.sleep(1)
            stuck = False
            cpu0, t0, r0 = renderer_cpu(pid), time.monotonic(), driver.execute_script("return window.zq.received")
            rounds, unanswered, stuck = [], 0, False
            while time.monotonic() - t0 < seconds:
                start = time.monotonic()
                if not stuck:  # a click the page does not answer in 10 s holds the driver: no more
                    stuck = not bounded(pause.click)[0]
                    if stuck:
                        unanswered += 1
                    else:
                        rounds.append(1000 * (time.monotonic() - start))
                time.sleep(max(0, 1 - (time.monotonic() - start)))
            elapsed = time.monotonic() - t0
            cpu = 100 * (renderer_cpu(pid) - cpu0) / elapsed
            shown, rate = [], float("nan")
            if not stuck:
                stuck, got = bounded(lambda: driver.execute_script("return [window.clickShown, window.zq.received]"))
                stuck = not stuck
                if not stuck:
                    shown, rate = got[0], (got[1] - r0) / elapsed
        finally:
            done.set()
            if feeder.is_alive():
                feeder.join()
            if stuck:  # its session cannot end: the driver and its browser stopped by PID
                browsers = [p for p in os.listdir("/proc") if p.isdigit() and parent(int(p)) == pid]
                driver.service.process.kill()
                for p in browsers:
                    os.kill(int(p), 9)
            else:
                driver.quit()
            serve.stop()
            sim.stop()
    shown = sorted(shown) or [float("nan")]
    rounds = sorted(rounds) or [float("nan")]
    print(f"busy line {seconds:.0f} s (tap 1,000 packets/s, 12-series plot at 50 Hz): renderer CPU {cpu:.0f} % "
          f"of a core; a click shown in median {statistics.median(shown):.0f} ms, worst {shown[-1]:.0f} ms "
          f"({len(shown)} clicks; through the driver median {statistics.median(rounds):.0f} ms, worst "
          f"{rounds[-1]:.0f} ms, {unanswered} unanswered); page {rate:.0f} samples/s")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--rate", type=int, default=1000, help="--rate of serve and monitor (the cap)")
    p.add_argument("--slow", action="store_true", help="requests beside unfair clients (see above)")
    p.add_argument("--requests", type=int, default=100)
    p.add_argument("--tap-page", action="store_true", help="the page under a busy line (see above)")
    args = p.parse_args()
    if args.slow:
        return slow_clients(args.requests)
    if args.tap_page:
        return tap_page(args.seconds)
    with tempfile.TemporaryDirectory() as tmp:
        sim = Sim(tmp, ["--devices", "1"])
        serve = Serve(sim.port)
        status, page = serve.request("GET", "/")
        serve.stop()
        sim.stop()
    print(f"page: {len(page.encode())} bytes (one request; scripts and styles inlined)")
    driver = browser()
    try:
        for n in (3, 12):
            r = measure(driver, n, args.seconds, args.rate)
            print(f"{r['devices']:2} devices ({r['mode']} reads): page {r['page_rate']:.0f} samples/s, "
                  f"{r['page_samples']} received of {r['server_samples']} sent, {r['gaps']} lost, "
                  f"{r['page_failed']} with a failed read; "
                  f"server CPU {r['server_cpu']:.1f} % of a core, of which the bus work "
                  f"{r['bus_cpu']:.1f} % (monitor's CPU per sample; monitor alone reads "
                  f"{r['monitor_rate']:.0f} samples/s, {r['monitor_failed']} with a failed read): beyond it {r['server_cpu'] - r['bus_cpu']:.1f} %")
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
