# SPDX-License-Identifier: MIT
"""Ports named by their USB adapter's serial number: the same answers as
zqlib.hpp's resolver (tests/cpp_api: the same table)."""

import os

import pytest

import zqlib

NAMES = [
    "usb-Maker_Two-port_QP01-if00-port0",
    "usb-Maker_Two-port_QP01-if01-port0",
    "usb-Maker_Modem_AC0001-if00",
    "usb-Maker_Other_1AC0001-if00",
    "usb-SN77-if0a",
]


@pytest.fixture
def by_id(tmp_path):
    for name in NAMES:
        (tmp_path / name).write_text("")  # a link to a tty, on a real system
    return str(tmp_path)


@pytest.mark.parametrize("name, found", [
    ("/dev/ttyUSB3", "/dev/ttyUSB3"),  # not a serial: name: as it is
    ("serial:AC0001", "usb-Maker_Modem_AC0001-if00"),  # not the one ending in it
    ("serial:1AC0001", "usb-Maker_Other_1AC0001-if00"),
    ("serial:QP01:1", "usb-Maker_Two-port_QP01-if01-port0"),
    ("serial:QP01:01", "usb-Maker_Two-port_QP01-if01-port0"),
    ("serial:SN77", "usb-SN77-if0a"),  # no vendor or product in the name
    ("serial:SN77:a", "usb-SN77-if0a"),  # interfaces in hex, as in the name
    ("serial:QP01", None),  # two interfaces: ambiguous
    ("serial:QP01:2", None),
    ("serial:QP01:x", None),
    ("serial:QP01:", None),
    ("serial:", None),
    ("serial:Maker", None),
    ("serial:0001", None),  # a part of a serial number is no serial number
])
def test_resolve_port_name(by_id, name, found):
    expected = found if found is None or found.startswith("/") else os.path.join(by_id, found)
    assert zqlib.resolve_port_name(name, by_id) == expected


def test_resolve_without_the_directory_finds_nothing(tmp_path):
    assert zqlib.resolve_port_name("serial:AC0001", str(tmp_path / "none")) is None


def test_a_serial_number_without_a_port_is_a_port_error():
    with pytest.raises(zqlib.ZQPortError, match="serial:NO-SUCH-NUMBER-0:.*serial number"):
        zqlib.Port("serial:NO-SUCH-NUMBER-0")
