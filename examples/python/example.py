#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zqlib from Python: open a port, scan, read registers by name, handle a
failure; with --move also write a goal position (on real hardware that
moves the device).

Usage: example.py PORT [BAUD [OFFSET_MS]] [--move]   (the README says how to install zqlib)
"""

import argparse
import sys

import zqlib


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("port")
    parser.add_argument("baud", nargs="?", type=int, default=1_000_000)
    parser.add_argument("offset_ms", nargs="?", type=int,
                        help="extra milliseconds for every reply (20 by default)")
    parser.add_argument("--move", action="store_true", help="write a goal position to the first device")
    args = parser.parse_args()
    try:
        with zqlib.Port(args.port, args.baud) as port:
            if args.offset_ms is not None:
                port.timeout_offset = args.offset_ms
            devices = port.scan()
            print("devices:", [entry.id for entry in devices])
            if not devices:
                return 1
            first = devices[0].id
            print(f"device {first}: model 0x{port.read(first, 'model_number'):04X}")
            if args.move:
                port.write(first, "goal_position", 0x0250)
                print(f"goal now 0x{port.read(first, 'goal_position'):04X}")
            else:
                print(f"not moving device {first} (give --move to write a goal position)")
            for entry in port.sync_read(port.register("present_position").address, 2,
                                        [d.id for d in devices]):
                print(f"device {entry.id}: position 0x{entry.value:04X}")
            try:
                port.ping(200)
            except zqlib.ZQTimeout as error:
                print("expected:", error)
    except zqlib.ZQError as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
