#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark of `zqtool scan --sweep` (not a test): the whole sweep, the 12
common speeds and IDs 0-253, on zqsim with line timing and devices at three
speeds (1 at 57,600, 2 at 115,200, 3 at 1,000,000 bit/s). Each run's time is
the wall time of the zqtool process; the median of --runs is reported, with
the speeds the sweep found in use and its budget per ID there.

    ZQTOOL=build/default/tools/zqtool/zqtool ZQSIM=build/default/sim/zqsim \\
        /usr/bin/python3 tools/zqtool/tests/bench_sweep.py [--runs 3]
        [--against OTHER_ZQTOOL] [--every-id] [--echo] [--adapter-latency MS]

--against times another zqtool build the same way in the same run (an older
one, say), one run of each in turn; --every-id also times the sweep that
asks every ID at every speed with the whole reply timeout. zqtool runs with
its default timeout offset (20 ms)."""

import argparse
import json
import os
import re
import select
import statistics
import subprocess
import sys
import tempfile
import time

DEVICES = "1@57600,2@115200,3@1000000"
EXPECTED = [(1, 57600), (2, 115200), (3, 1000000)]


def start_sim(zqsim, link_dir, extra):
    proc = subprocess.Popen([zqsim, "--link", os.path.join(link_dir, "ttyZQ%d"), "--devices", DEVICES,
                             "--line-timing", *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 10)
    line = proc.stdout.readline() if ready else ""
    m = re.match(r"READY control=\S+ bus1=(\S+)", line)
    if not m:
        proc.kill()
        sys.exit(f"zqsim did not start: {line!r}")
    return proc, m.group(1)


def one_sweep(zqtool, port, extra):
    t0 = time.monotonic()
    r = subprocess.run([zqtool, "--port", port, "--json", "scan", "--sweep", *extra],
                       capture_output=True, text=True, timeout=600)
    seconds = time.monotonic() - t0
    doc = json.loads(r.stdout)
    found = [(d["id"], d["baud"]) for d in doc["devices"]]
    if r.returncode != 0 or found != EXPECTED:
        sys.exit(f"{zqtool}: exit {r.returncode}, found {found}: {r.stderr}")
    return seconds, doc


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--against", help="another zqtool to time the same way")
    ap.add_argument("--every-id", action="store_true", help="also time scan --sweep --every-id")
    ap.add_argument("--echo", action="store_true", help="the simulator's line echoes")
    ap.add_argument("--adapter-latency", type=int, default=0, metavar="MS")
    args = ap.parse_args()
    zqtool = os.environ.get("ZQTOOL", "zqtool")
    zqsim = os.environ.get("ZQSIM", "zqsim")
    extra = (["--echo"] if args.echo else []) + ["--adapter-latency", str(args.adapter_latency)]
    kinds = [("sweep", zqtool, [])]
    if args.every_id:
        kinds.append(("sweep --every-id", zqtool, ["--every-id"]))
    if args.against:
        kinds.append((f"sweep ({args.against})", args.against, []))
    times = {name: [] for name, _, _ in kinds}
    last = {}
    with tempfile.TemporaryDirectory() as d:
        proc, port = start_sim(zqsim, d, extra)
        try:
            for _ in range(args.runs):
                for name, tool, flags in kinds:
                    seconds, last[name] = one_sweep(tool, port, flags)
                    times[name].append(seconds)
        finally:
            proc.terminate()
            proc.wait(timeout=10)
    print(f"zqsim: devices {DEVICES}, line timing{', echo' if args.echo else ''}, "
          f"adapter latency {args.adapter_latency} ms; 12 speeds, IDs 0-253; {args.runs} runs")
    for name, _, _ in kinds:
        t = times[name]
        doc = last[name]
        in_use = doc.get("bauds_in_use")
        where = f"  in use {in_use}, budget per ID {doc.get('id_budget_ms')} ms" if in_use and not doc.get(
            "every_id") else ""
        print(f"{name:<20} median {statistics.median(t):6.2f} s  (runs {', '.join(f'{x:.2f}' for x in t)}){where}")


if __name__ == "__main__":
    main()
