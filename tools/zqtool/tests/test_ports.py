# SPDX-License-Identifier: MIT
"""zqtool ports over a stand-in for /sys, /dev and /proc, and ports named by
their adapter's serial number (serial:NUMBER) wherever --port is taken."""

import json
import os

import pytest

from conftest import zqtool


def link(path, target):
    path.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(target, path)


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text + "\n")


@pytest.fixture
def tree(tmp_path):
    """A two-port USB adapter (serial QP01, interfaces 0 and 1, latency
    timers 16 and 1 ms), a modem-class adapter (serial AC0001, no timer), an
    adapter whose serial number ends in the other's (1AC0001), a UART with
    the low-latency flag, a UART placeholder and a virtual terminal. A
    process holds ttyUSB1."""
    sys_, dev, proc = tmp_path / "sys", tmp_path / "dev", tmp_path / "proc"
    usb = sys_ / "devices" / "usb1"

    def usb_device(name, serial, product, vid_pid):
        d = usb / name
        vid, pid = vid_pid.split(":")
        write(d / "idVendor", vid)
        write(d / "idProduct", pid)
        write(d / "serial", serial)
        write(d / "product", product)
        return d

    def tty(name, device, driver, latency=None):
        link(sys_ / "class" / "tty" / name / "device", device)
        (sys_ / "drivers" / driver).mkdir(parents=True, exist_ok=True)
        if not (device / "driver").exists():
            link(device / "driver", sys_ / "drivers" / driver)
        if latency is not None:
            write(device / "latency_timer", str(latency))
        write(dev / name, "")

    quad = usb_device("1-1", "QP01", "Two-port bridge", "fefe:0002")
    for n, latency in ((0, 16), (1, 1)):
        iface = quad / f"1-1:1.{n}"
        write(iface / "bInterfaceNumber", f"{n:02x}")
        tty(f"ttyUSB{n}", iface / f"ttyUSB{n}", "usbserial_bridge", latency)
        link(dev / "serial" / "by-id" / f"usb-Maker_Two-port_QP01-if{n:02x}-port0", f"../../ttyUSB{n}")
    acm = usb_device("1-2", "AC0001", "Modem cable", "fefe:0010")
    write(acm / "1-2:1.0" / "bInterfaceNumber", "00")
    tty("ttyACM0", acm / "1-2:1.0", "cdc_acm")
    link(dev / "serial" / "by-id" / "usb-Maker_Modem_AC0001-if00", "../../ttyACM0")
    other = usb_device("1-3", "1AC0001", "Other cable", "fefe:0011")
    write(other / "1-3:1.0" / "bInterfaceNumber", "00")
    tty("ttyACM1", other / "1-3:1.0", "cdc_acm")
    link(dev / "serial" / "by-id" / "usb-Maker_Other_1AC0001-if00", "../../ttyACM1")
    platform = sys_ / "devices" / "platform" / "serial8250"
    tty("ttyS0", platform / "tty" / "ttyS0", "serial8250")
    write(sys_ / "class" / "tty" / "ttyS0" / "type", "4")
    write(sys_ / "class" / "tty" / "ttyS0" / "flags", "0x2000")
    tty("ttyS1", platform / "tty" / "ttyS1", "serial8250")
    write(sys_ / "class" / "tty" / "ttyS1" / "type", "0")
    (sys_ / "class" / "tty" / "tty0").mkdir(parents=True)
    write(proc / "4242" / "comm", "robotd")
    link(proc / "4242" / "fd" / "3", dev / "ttyUSB1")
    return {"ZQTOOL_SYSFS": str(sys_), "ZQTOOL_DEVFS": str(dev), "ZQTOOL_PROCFS": str(proc)}


@pytest.mark.cli
def test_ports_lists_each_port_with_its_adapter_timer_and_holder(tree):
    r = zqtool("--json", "ports", env=tree)
    assert r.returncode == 0, r.stderr
    ports = {p["name"]: p for p in json.loads(r.stdout)["ports"]}
    # the UART placeholder and the virtual terminal are left out
    assert sorted(ports) == ["ttyACM0", "ttyACM1", "ttyS0", "ttyUSB0", "ttyUSB1"]
    by_id = tree["ZQTOOL_DEVFS"] + "/serial/by-id/"
    usb0, usb1, acm, uart = ports["ttyUSB0"], ports["ttyUSB1"], ports["ttyACM0"], ports["ttyS0"]
    assert (usb0["path"], usb0["driver"], usb0["usb_id"], usb0["serial_number"], usb0["interface"]) == (
        tree["ZQTOOL_DEVFS"] + "/ttyUSB0", "usbserial_bridge", "fefe:0002", "QP01", "00")
    assert (usb0["by_id"], usb0["latency_timer_ms"], usb0["held_by"]) == (
        by_id + "usb-Maker_Two-port_QP01-if00-port0", 16, [])
    assert (usb1["interface"], usb1["latency_timer_ms"], usb1["held_by"]) == ("01", 1, ["robotd (pid 4242)"])
    assert (acm["driver"], acm["serial_number"], acm["latency_timer_ms"], acm["low_latency"], acm["description"]) == (
        "cdc_acm", "AC0001", None, None, "Modem cable")
    assert (uart["usb_id"], uart["serial_number"], uart["by_id"], uart["low_latency"]) == (None, None, None, True)
    # the table names each port as --port takes it by serial number
    r = zqtool("ports", env=tree)
    assert r.returncode == 0, r.stderr
    rows = {line.split()[0]: line for line in r.stdout.splitlines() if line.startswith(tree["ZQTOOL_DEVFS"])}
    assert "serial:QP01:00" in rows[tree["ZQTOOL_DEVFS"] + "/ttyUSB0"]
    assert "serial:AC0001 " in rows[tree["ZQTOOL_DEVFS"] + "/ttyACM0"]
    assert "robotd (pid 4242)" in rows[tree["ZQTOOL_DEVFS"] + "/ttyUSB1"]


@pytest.mark.cli
def test_ports_needs_no_port_and_finds_none_without_sys(tmp_path):
    env = {"ZQTOOL_SYSFS": str(tmp_path / "none"), "ZQTOOL_DEVFS": str(tmp_path / "none")}
    r = zqtool("--json", "ports", env=env)
    assert (r.returncode, json.loads(r.stdout)["ports"]) == (0, [])
    r = zqtool("ports", env=env)
    assert r.returncode == 0 and "no serial ports found" in r.stdout


@pytest.mark.cli
@pytest.mark.parametrize("name, opens", [
    ("serial:QP01:1", "usb-Maker_Two-port_QP01-if01-port0"),  # one interface of two
    ("serial:AC0001", "usb-Maker_Modem_AC0001-if00"),  # not the one ending in it
    ("serial:1AC0001", "usb-Maker_Other_1AC0001-if00"),
])
def test_a_port_named_by_serial_number_opens_its_stable_name(tree, name, opens):
    # The stand-in's device files are no serial ports: the open fails, and
    # says which path it tried.
    r = zqtool("ping", "1", port=name, env=tree)
    assert r.returncode == 3 and f"cannot open {tree['ZQTOOL_DEVFS']}/serial/by-id/{opens}:" in r.stderr, r.stderr


@pytest.mark.cli
@pytest.mark.parametrize("name", ["serial:QP01", "serial:NOPE", "serial:QP01:2", "serial:", "serial:QP01:x"])
def test_a_serial_number_that_names_no_single_port_is_refused(tree, name):
    # QP01 alone has two interfaces: ambiguous
    r = zqtool("--json", "ping", "1", port=name, env=tree)
    doc = json.loads(r.stdout)
    assert r.returncode == 3 and "zqtool ports" in doc["error"]["hint"], r.stderr


@pytest.mark.cli
def test_a_bus_named_by_serial_number_answers(bus, tmp_path):
    # The simulator's bus behind a stable name, as udev would make it.
    dev = tmp_path / "dev"
    link(dev / "serial" / "by-id" / "usb-Maker_Bridge_SIM0042-if00-port0", os.path.realpath(bus.port))
    r = zqtool("--json", "ping", "1", port="serial:SIM0042", env={"ZQTOOL_DEVFS": str(dev)})
    assert r.returncode == 0, r.stderr
