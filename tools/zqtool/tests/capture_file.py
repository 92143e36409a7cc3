# SPDX-License-Identifier: MIT
"""A small pcapng reader for the capture tests: the blocks a capture of the
line holds, read independently of the code that wrote them."""

import struct


def read_blocks(path):
    """[(type, body)] of every block, checking both copies of each length."""
    data = open(path, "rb").read()
    blocks, at = [], 0
    while at < len(data):
        kind, length = struct.unpack_from("<II", data, at)
        assert length % 4 == 0 and at + length <= len(data), f"block at {at}: length {length}"
        assert struct.unpack_from("<I", data, at + length - 4)[0] == length
        blocks.append((kind, data[at + 8 : at + length - 4]))
        at += length
    return blocks


def options(body):
    """{code: value} of an options list."""
    out, at = {}, 0
    while at + 4 <= len(body):
        code, n = struct.unpack_from("<HH", body, at)
        if code == 0:
            break
        out[code] = body[at + 4 : at + 4 + n]
        at += 4 + (n + 3) // 4 * 4
    return out


def read_capture(path):
    """(interfaces: [(link type, name)], packets: [(interface, seconds,
    direction 'in'/'out'/None, bytes)])."""
    blocks = read_blocks(path)
    assert blocks and blocks[0][0] == 0x0A0D0D0A, "no section header first"
    assert struct.unpack_from("<I", blocks[0][1])[0] == 0x1A2B3C4D
    interfaces, packets = [], []
    for kind, body in blocks[1:]:
        if kind == 1:
            link, _, _ = struct.unpack_from("<HHI", body)
            interfaces.append((link, options(body[8:]).get(2, b"").decode()))
        elif kind == 6:
            iface, hi, lo, cap, _ = struct.unpack_from("<IIIII", body)
            flags = options(body[20 + (cap + 3) // 4 * 4 :]).get(2, b"\0\0\0\0")
            direction = {1: "in", 2: "out"}.get(struct.unpack("<I", flags)[0] & 3)
            packets.append((iface, ((hi << 32) | lo) / 1e6, direction, body[20 : 20 + cap]))
    return interfaces, packets
