#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zqlib from Python: open a port, scan, read, write, handle a failure.

Usage: example.py PORT [BAUD [OFFSET_MS]]   (pip install ./bindings/python first)
"""

import sys

import zqlib


def main() -> int:
    if len(sys.argv) < 2:
        print(f"usage: {sys.argv[0]} PORT [BAUD [OFFSET_MS]]", file=sys.stderr)
        return 2
    baud = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    try:
        with zqlib.Port(sys.argv[1], baud) as port:
            if len(sys.argv) > 3:  # extra milliseconds for every reply (20 by default)
                port.timeout_offset = int(sys.argv[3])
            devices = port.scan()
            print("devices:", [entry.id for entry in devices])
            if not devices:
                return 1
            first = devices[0].id
            print(f"device {first}: model 0x{port.read_word(first, 0x00):04X}")
            port.write_word(first, 0x1E, 0x0250)
            print(f"goal now 0x{port.read_word(first, 0x1E):04X}")
            for entry in port.sync_read(0x24, 2, [d.id for d in devices]):
                print(f"device {entry.id}: position 0x{int.from_bytes(entry.data, 'little'):04X}")
            try:
                port.ping(200)
            except zqlib.ZQError as error:
                print("expected:", error, error.names)
    except zqlib.ZQError as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
