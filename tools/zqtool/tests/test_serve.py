# SPDX-License-Identifier: MIT
"""zqtool serve's API against zqsim: the token, the Host check, cross-origin
writes, --read-only, bad input (a 4xx, and nothing on the line), verified
writes, the live event stream shared by several clients."""

import http.client
import json
import socket
import threading
import time
import urllib.parse

import pytest

from conftest import start_sim, wait_for, zqtool
from serve_helper import Serve, read_events

GOAL = 0x1E  # goal_position
MAX_TORQUE = 0x0E  # persistent


@pytest.fixture(scope="module")
def server(sim):
    s = Serve(sim.port)
    yield s
    s.stop()


@pytest.fixture(scope="module")
def spare(sim):
    """A second bus of the module's simulator, for a console of its own."""
    number, name = sim("ADDBUS").split()
    return int(number), name


@pytest.fixture
def console(server, bus):
    """The module's console, with devices 1, 2, 3 found and nothing plotted."""
    assert [d["id"] for d in server.api("POST", "/api/scan", {})] == [1, 2, 3]
    server.api("POST", "/api/plot", {"series": []})
    return server


def word(sim, dev, addr):
    return int.from_bytes(sim.registers(dev, addr, 2), "little")


def line_bytes(sim):
    return sim("LOG 1")


@pytest.mark.parametrize(
    "path, token, status",
    [
        ("/api/bus", "header", 200),
        ("/api/bus?token={token}", None, 200),
        ("/?token={token}", None, 200),
        ("/api/bus", None, 401),
        ("/", None, 401),
        ("/api/bus?token=0123", None, 401),
        ("/api/bus?token={token}x", None, 401),
        ("/api/events", None, 401),
    ],
)
def test_token(console, path, token, status):
    got, text = console.request(
        "GET", path.format(token=console.token), token=token == "header")
    assert got == status, text
    if status == 401:
        assert "token" in text


@pytest.mark.parametrize(
    "host, status",
    [
        ("127.0.0.1:{port}", 200),
        ("localhost:{port}", 200),
        ("localhost:9000", 200),  # through a tunnel to another port
        ("attacker.example", 403),
        ("attacker.example:{port}", 403),
        ("127.0.0.1.attacker.example", 403),
        ("", 403),
    ],
)
def test_host_header(console, host, status):
    got, text = console.request("GET", "/api/bus", headers={"Host": host.format(port=console.port)})
    assert got == status, text


@pytest.mark.parametrize(
    "headers, status",
    [
        ({}, 200),
        ({"Origin": "http://127.0.0.1:{port}"}, 200),
        ({"Origin": "http://localhost:{port}"}, 200),
        ({"Origin": "http://attacker.example"}, 403),
        ({"Origin": "null"}, 403),
        ({"Origin": "https://127.0.0.1:{port}"}, 403),
        ({"Sec-Fetch-Site": "cross-site"}, 403),
        ({"Content-Type": "text/plain"}, 415),  # what a form may send without asking
        ({"Content-Type": "application/x-www-form-urlencoded"}, 415),
    ],
)
def test_cross_origin_writes(console, sim, headers, status):
    headers = {k: v.format(port=console.port) for k, v in headers.items()}
    sim("CLEAR 1")
    got, text = console.request(
        "POST", "/api/write", {"id": 2, "register": "goal_position", "value": 700}, headers=headers)
    assert got == status, text
    assert word(sim, 2, GOAL) == (700 if status == 200 else 0x200)
    if status != 200:
        assert line_bytes(sim) == ""


def test_write_is_verified_and_traced(console, sim):
    conn, stream = console.events()
    try:
        r = console.api("POST", "/api/write", {"id": 3, "register": "goal_position", "value": 0x123})
        assert r == {"id": 3, "register": "goal_position", "value": 0x123, "verified": True}
        assert word(sim, 3, GOAL) == 0x123
        sent, reply, asked, back = read_events(stream, "trace", 4)
    finally:
        conn.close()
    assert sent["kind"] == "instruction" and sent["instruction"] == "WRITE" and sent["id"] == 3
    assert sent["params"] == "1E 23 01" and sent["checksum_ok"]
    assert sent["registers"] == [{"name": "goal_position", "value": 0x123}]
    assert reply["kind"] == "status" and reply["errors"] == [] and reply["checksum_ok"]
    assert asked["instruction"] == "READ" and asked["params"] == "1E 02"
    assert back["registers"] == [{"name": "goal_position", "value": 0x123}]


def test_persistent_write_needs_confirmation(console, sim):
    status, text = console.request("POST", "/api/write", {"id": 1, "register": "max_torque", "value": 100})
    assert status == 409 and "confirm" in text
    assert word(sim, 1, MAX_TORQUE) == 0x3FF
    console.api("POST", "/api/write", {"id": 1, "register": "max_torque", "value": 100, "confirm": True})
    assert word(sim, 1, MAX_TORQUE) == 100
    # In the journal, as every write zqtool makes to a persistent register.
    r = zqtool("--json", "journal", port=sim.port)
    last = json.loads(r.stdout)["entries"][-1]
    assert {k: last[k] for k in ("command", "id", "address", "old", "new", "ok")} == {
        "command": "serve", "id": 1, "address": MAX_TORQUE, "old": [0xFF, 0x03], "new": [100, 0], "ok": True}


def test_write_refused_by_the_device(console, sim):
    # A goal above the upper limit is refused by the device: a 502 with its
    # error bit, and the register is left alone.
    sim("SET 1 1 0x08 0001")  # upper angle limit 0x100
    status, text = console.request("POST", "/api/write", {"id": 1, "register": "goal_position", "value": 0x300})
    assert status == 502 and "range" in text, text
    assert word(sim, 1, GOAL) == 0x200


BAD_WRITES = [
    (b"{", 400, "not valid JSON"),
    (b"[1, 2]", 400, "object"),
    ({"register": "led", "value": 1}, 400, "id is missing"),
    ({"id": 1, "value": 1}, 400, "register is missing"),
    ({"id": 1, "register": "led"}, 400, "value is missing"),
    ({"id": "1", "register": "led", "value": 1}, 400, "id"),
    ({"id": 300, "register": "led", "value": 1}, 400, "0..253"),
    ({"id": 1.5, "register": "led", "value": 1}, 400, "id"),
    ({"id": 9, "register": "led", "value": 1}, 404, "no device 9"),
    ({"id": 1, "register": "no_such", "value": 1}, 404, "no register"),
    ({"id": 1, "register": 30, "value": 1}, 400, "register"),
    ({"id": 1, "register": "present_position", "value": 1}, 400, "read-only"),
    ({"id": 1, "register": "id", "value": 5, "confirm": True}, 400, "set-id"),
    ({"id": 1, "register": "baud_code", "value": 3, "confirm": True}, 400, "set-baud"),
    ({"id": 1, "register": "led", "value": 256}, 400, "led takes 0..1, not 256"),
    ({"id": 1, "register": "goal_position", "value": 1024}, 400, "goal_position takes 0..1023"),
    ({"id": 1, "register": "goal_position", "value": 65536}, 400, "0..1023"),
    ({"id": 1, "register": "led", "value": -1}, 400, "0..1"),
    ({"id": 1, "register": "led", "value": "1"}, 400, "whole number"),
    ({"id": 1, "register": "led", "value": 1e30}, 400, "whole number"),
    ({"id": 4294967297, "register": "led", "value": 1}, 400, "0..253"),
    ({"id": 1, "register": "max_torque", "value": 100, "confirm": 1}, 400, "confirm must be true or false"),
    ({"id": 1, "register": "max_torque", "value": 100, "confirm": "true"}, 400, "confirm must be"),
    ({"id": 1, "register": "max_torque", "value": 100, "confirm": [True]}, 400, "confirm must be"),
    ({"id": 1, "register": "max_torque", "value": 100, "confirm": None}, 400, "confirm must be"),
    (b"{" + b" " * 20000 + b"}", 413, "larger"),
]


@pytest.mark.parametrize("body, status, message", BAD_WRITES)
def test_bad_write_reaches_nothing(console, sim, body, status, message):
    sim("CLEAR 1")
    headers = {"Content-Type": "application/json"} if isinstance(body, bytes) else {}
    got, text = console.request("POST", "/api/write", body, headers=headers)
    assert (got, message in text) == (status, True), text
    assert line_bytes(sim) == ""


@pytest.mark.parametrize(
    "method, path, body, status",
    [
        ("GET", "/api/nothing", None, 404),
        ("GET", "/api/write", None, 404),
        ("DELETE", "/api/bus", None, 404),
        ("GET", "/api/devices/9/registers", None, 404),
        ("GET", "/api/devices/1x/registers", None, 404),
        ("GET", "/api/devices/99999/registers", None, 404),
        ("POST", "/api/plot", {}, 400),
        ("POST", "/api/plot", {"series": "1.present_position"}, 400),
        ("POST", "/api/plot", {"series": [{"id": 1}]}, 400),
        ("POST", "/api/plot", {"series": [{"id": 254, "register": "present_position"}]}, 400),
        ("POST", "/api/plot", {"series": [{"id": 4294967297, "register": "present_position"}]}, 400),
        ("POST", "/api/plot", {"series": [{"id": 18446744073709551615, "register": "present_position"}]}, 400),
        ("POST", "/api/plot", {"series": [{"id": -1, "register": "present_position"}]}, 400),
        ("POST", "/api/plot", {"series": [{"id": 1, "register": "nope"}]}, 404),
        ("POST", "/api/plot", {"series": [{"id": 1, "register": "led"}] * 65}, 400),
        ("POST", "/api/sweep", {"ids": "1-x"}, 400),
        ("POST", "/api/sweep", {"ids": "1-300"}, 400),
        ("POST", "/api/sweep", {"ids": 5}, 400),
        ("POST", "/api/sweep", {"ids": "1", "bauds": []}, 400),
        ("POST", "/api/sweep", {"ids": "1", "bauds": [0]}, 400),
        ("POST", "/api/sweep", {"ids": "1", "bauds": ["fast"]}, 400),
        ("POST", "/api/sweep", {"ids": "1", "bauds": [57600] * 17}, 400),
        ("POST", "/api/sweep", {"ids": "1", "every_id": "yes"}, 400),
    ],
)
def test_bad_requests_reach_nothing(console, sim, method, path, body, status):
    sim("CLEAR 1")
    got, text = console.request(method, path, body)
    assert got == status, text
    assert text.strip() and not text.startswith("<")
    assert line_bytes(sim) == ""


def raw(console, text, address="127.0.0.1", timeout=10):
    """Sends `text` ({port} and {token} filled in) as it is; returns the
    status and the body of the answer ((0, "") for none)."""
    with socket.create_connection((address, console.port), timeout=timeout) as s:
        s.sendall(text.format(port=console.port, token=console.token).replace("\n", "\r\n").encode())
        got = b""
        while chunk := s.recv(65536):
            got += chunk
    if not got:
        return 0, ""
    head, _, body = got.decode().partition("\r\n\r\n")
    return int(head.split()[1]), body


@pytest.mark.parametrize(
    "hosts, status",
    [
        (["127.0.0.1:{port}"], 200),
        (["127.0.0.1:{port}", "attacker.example"], 400),
        (["attacker.example", "127.0.0.1:{port}"], 400),
        (["127.0.0.1:{port}", "127.0.0.1:{port}"], 400),
        ([], 400),
    ],
)
def test_exactly_one_host_header(console, hosts, status):
    fields = "".join(f"Host: {h}\n" for h in hosts)
    got, text = raw(console, "GET /api/bus HTTP/1.1\n" + fields + "X-Zq-Token: {token}\n\n")
    assert got == status, text
    if status == 400:
        assert "one Host header" in text


def test_plot_before_any_scan(sim, bus, spare):
    """Each device of the bus may be plotted before a scan has found it; one
    that does not answer is plotted as gaps."""
    number, port = spare
    sim(f"ADD {number} 5")
    s = Serve(port)
    try:
        assert s.api("GET", "/api/devices") == []
        s.api("POST", "/api/plot", {"series": [
            {"id": 5, "register": "present_position"}, {"id": 6, "register": "present_position"}]})
        conn, stream = s.events()
        try:
            samples = read_events(stream, "sample", 3)
        finally:
            conn.close()
        assert all(x["v"] == [0x200, None] for x in samples), samples
    finally:
        s.stop()
        sim(f"REMOVE {number} 5")


def test_each_page_plots_its_own(console):
    """Each page's choice is its own; the samples hold every page's values,
    in the order of the "series" event's list."""
    pos = lambda i: {"id": i, "register": "present_position"}  # noqa: E731
    conn, stream = console.events()
    try:
        console.api("POST", "/api/plot", {"page": "a", "series": [pos(1), pos(2)]})
        mine = console.api("POST", "/api/plot", {"page": "b", "series": [pos(2), pos(3)]})
        assert [x["id"] for x in mine["series"]] == [2, 3]
        assert [x["id"] for x in console.api("GET", "/api/plot?page=a")["series"]] == [1, 2]
        assert console.api("GET", "/api/plot")["series"] == []  # the API's own: none
        event = read_events(stream, "series", 1)[-1]
        while len(event["all"]) < 3:  # the events of page a's choice first
            event = read_events(stream, "series", 1)[-1]
        assert [x["id"] for x in event["all"]] == [1, 2, 3]
        assert {k: [x["id"] for x in v] for k, v in event["pages"].items()} == {"a": [1, 2], "b": [2, 3]}
        assert read_events(stream, "sample", 3)[-1]["v"] == [0x200] * 3
        console.api("POST", "/api/plot", {"page": "a", "series": []})  # page a goes
        event = read_events(stream, "series", 1)[-1]
        while "a" in event["pages"]:  # the poller's word on the mode it found may come first
            event = read_events(stream, "series", 1)[-1]
        assert [x["id"] for x in event["all"]] == [2, 3] and list(event["pages"]) == ["b"]
    finally:
        console.api("POST", "/api/plot", {"page": "b", "series": []})
        conn.close()
    for page in [5, "x" * 65, None]:
        status, text = console.request("POST", "/api/plot", {"page": page, "series": []})
        assert status == 400 and "page" in text


def test_stops_at_once(spare):
    """Ctrl-C ends serve at once, however many streams and idle connections
    are open."""
    s = Serve(spare[1])
    streams = [s.events() for _ in range(3)]
    idle = socket.create_connection(("127.0.0.1", s.port))  # a browser's idle connection
    try:
        assert s.request("GET", "/api/bus")[0] == 200
        start = time.monotonic()
        s.stop()
        assert time.monotonic() - start < 2.5
    finally:
        idle.close()
        for conn, _ in streams:
            conn.close()


class Unfair:
    """Connections that do not play fair: `slow` send a request head a byte
    every 0.5 s from another loopback address, `silent` send nothing."""

    def __init__(self, console, slow, silent):
        self.socks = [socket.create_connection(("127.0.0.1", console.port), source_address=("127.0.0.2", 0))
                      for _ in range(slow + silent)]
        self.slow = self.socks[:slow]
        self.closed_after = {}
        self.done = threading.Event()
        self.start = time.monotonic()
        self.thread = threading.Thread(target=self.run, args=(f"GET /api/bus HTTP/1.1\r\nHost: {console.host}\r\n",))
        self.thread.start()

    def run(self, head):
        for i in range(200):
            for s in self.slow:
                if s in self.closed_after:
                    continue
                try:
                    s.sendall(head[i % len(head)].encode())
                    s.setblocking(False)
                    if s.recv(1) == b"":
                        self.closed_after[s] = time.monotonic() - self.start
                except BlockingIOError:
                    pass
                except OSError:
                    self.closed_after[s] = time.monotonic() - self.start
                finally:
                    s.setblocking(True)
            if self.done.wait(0.5):
                return

    def stop(self):
        self.done.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def test_unfair_clients_hold_nothing(console):
    """Connections that trickle their head or say nothing, and open event
    streams, keep no request waiting; a trickling one is closed after its
    head's deadline, whatever it sends."""
    streams = [console.events() for _ in range(24)]
    unfair = Unfair(console, slow=20, silent=30)
    try:
        for _ in range(10):
            start = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", console.port, timeout=5)
            try:
                conn.request("GET", "/api/bus", headers={"Host": console.host, "X-Zq-Token": console.token})
                assert conn.getresponse().status == 200
            finally:
                conn.close()
            assert time.monotonic() - start < 2  # no worker held by the others
        assert wait_for(lambda: len(unfair.closed_after) == len(unfair.slow), timeout=10)
        assert max(unfair.closed_after.values()) < 6
    finally:
        unfair.stop()
        for conn, _ in streams:
            conn.close()


def test_many_connections_from_one_client(console):
    """A client that opens more connections than it may have read at once
    loses its oldest, not the server its workers."""
    silent = [socket.create_connection(("127.0.0.1", console.port)) for _ in range(300)]
    try:
        assert console.request("GET", "/api/bus")[0] == 200
        time.sleep(0.2)
        closed = 0
        for s in silent:
            s.setblocking(False)
            try:
                closed += s.recv(1) == b""
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        assert closed >= 300 - 16
    finally:
        for s in silent:
            s.close()


def test_refused_before_anything_is_held(console):
    """A head without the token, or a foreign Host, is answered at once,
    however large a body it announces; a body that never comes costs its
    deadline only."""
    for text, status in [
        ("POST /api/write HTTP/1.1\nHost: 127.0.0.1:{port}\nContent-Type: application/json\n"
         "Content-Length: 10000\n\n", 401),
        ("POST /api/write HTTP/1.1\nHost: attacker.example\nX-Zq-Token: {token}\nContent-Length: 10\n\n", 403),
        ("GET /api/bus HTTP/1.1\nHost: 127.0.0.1:{port}\nX-Zq-Token: {token}\nX-Big: " + "a" * 20000 + "\n\n", 431),
        ("GET /api/bus HTTP/1.1\nHost: 127.0.0.1:{port}\nX-Zq-Token: {token}\nTransfer-Encoding: chunked\n\n", 411),
        ("nonsense\n\n", 400),
    ]:
        start = time.monotonic()
        got, body = raw(console, text)
        assert got == status and body.strip(), (text[:40], got, body)
        assert time.monotonic() - start < 2.5
    start = time.monotonic()
    got, body = raw(console, "POST /api/write HTTP/1.1\nHost: 127.0.0.1:{port}\nX-Zq-Token: {token}\n"
                    "Content-Type: application/json\nContent-Length: 10\n\n{{")
    assert got == 0 and time.monotonic() - start < 8  # closed at the body's deadline, no answer


def test_every_interface(spare):
    """Served on every interface, the page opens at each URL printed (the
    machine's name, its own addresses, the names given), at any loopback
    address, and at nothing else. Requests go to loopback addresses only;
    the Host says which URL was opened."""
    s = Serve(spare[1], "--allow-host", "Robot.Example", "--allow-host", "bench-2", listen="0.0.0.0:0")
    try:
        name = socket.gethostname().lower()
        hosts = [urllib.parse.urlsplit(u).netloc for u in s.urls]
        assert all(u.endswith("/?token=" + s.token) for u in s.urls)
        assert hosts[0] == f"{name}:{s.port}"
        assert {f"127.0.0.1:{s.port}", f"robot.example:{s.port}", f"bench-2:{s.port}"} <= set(hosts)
        for host in hosts + [f"127.0.0.2:{s.port}", f"localhost:{s.port}", f"ROBOT.example:{s.port}"]:
            assert s.request("GET", "/api/bus", headers={"Host": host})[0] == 200, host
        for host in ["attacker.example", f"robot.example.attacker.example:{s.port}", f"0.0.0.1:{s.port}",
                     f"{name}.attacker.example:{s.port}", f"192.0.2.7:{s.port}"]:
            assert s.request("GET", "/api/bus", headers={"Host": host})[0] == 403, host
        s.address = "127.0.0.2"  # another loopback address reaches it too
        assert s.request("GET", "/api/bus", headers={"Host": f"127.0.0.2:{s.port}"})[0] == 200
    finally:
        s.stop()


def pings(log_hex):
    """The IDs pinged in what the host wrote, in order (0xFE: a broadcast)."""
    data, ids, i = bytes.fromhex(log_hex), [], 0
    while i + 4 <= len(data) and data[i:i + 2] == b"\xff\xff":
        if data[i + 4] == 0x01:
            ids.append(data[i + 2])
        i += data[i + 3] + 4
    return ids


def test_sweep_with_progress(console, sim):
    sim("REMOVE 1 2")
    sim("ADD 1 2@57600")  # answers at 57600 only; 1 and 3 at 1000000 only
    for dev in (1, 3):
        sim(f"SPEED 1 {dev} 1000000")
    conn, stream = console.events()
    try:
        sim("CLEAR 1")
        found = console.api("POST", "/api/sweep", {"ids": "1-4", "bauds": [9600, 57600, 1000000]})
        asked = pings(sim("LOG 1"))
        progress = read_events(stream, "sweep", 1)
        while not progress[-1]["end"]:
            progress += read_events(stream, "sweep", 1)
    finally:
        conn.close()
    assert [(d["id"], d["baud"], d["duplicate"]) for d in found] == [
        (2, 57600, False), (1, 1000000, False), (3, 1000000, False)]
    # a broadcast ping at each speed first; then the IDs, where one was heard
    assert asked[:3] == [0xFE] * 3 and asked.count(0xFE) == 3 and asked[3:7] == [1, 2, 3, 4], asked
    done = [p["done"] for p in progress]
    assert done == sorted(done) and done[-1] == progress[-1]["total"] == 12
    # back at the port's own speed
    console.api("POST", "/api/write", {"id": 3, "register": "led", "value": 1})
    assert sim.registers(3, 0x19, 1) == b"\x01"


def test_register_table(console, sim):
    sim("SET 1 2 0x19 01")  # LED on
    table = console.api("GET", "/api/devices/2/registers")
    regs = {r["name"]: r for r in table["registers"]}
    assert regs["led"]["value"] == 1 and regs["led"]["writable"] and not regs["led"]["persistent"]
    assert regs["model_number"]["value"] == 0x0A51 and not regs["model_number"]["writable"]
    assert regs["max_torque"]["persistent"]


def test_streams_share_one_poller(console, sim):
    """Two clients see the same samples; clients that go away cost the others nothing."""
    console.api("POST", "/api/plot", {"series": [
        {"id": 1, "register": "present_position"}, {"id": 3, "register": "present_position"}]})
    for _ in range(20):  # browsers that come and go
        s = socket.create_connection(("127.0.0.1", console.port))
        s.sendall(f"GET /api/events?token={console.token} HTTP/1.1\r\nHost: {console.host}\r\n\r\n".encode())
        s.close()
    streams = [console.events() for _ in range(2)]
    try:
        seen = [[(s["seq"], tuple(s["v"])) for s in read_events(res, "sample", 10)] for _, res in streams]
        first = max(seen[0][0][0], seen[1][0][0])
        a = [x for x in seen[0] if x[0] >= first]
        b = [x for x in seen[1] if x[0] >= first]
        n = min(len(a), len(b))
        assert n > 0 and a[:n] == b[:n]
        assert [x[0] for x in a] == list(range(a[0][0], a[0][0] + len(a)))  # none lost
        assert all(v == (0x200, 0x200) for _, v in a)
    finally:
        for conn, _ in streams:
            conn.close()
    assert console.api("GET", "/api/plot")["mode"] == "sync"


def test_bus_quiet_while_nobody_looks(console, sim):
    """The plot is read only while a page (an event stream) is open."""
    console.api("POST", "/api/plot", {"series": [{"id": 2, "register": "present_position"}]})

    def quiet():
        sim("CLEAR 1")
        time.sleep(0.3)
        return line_bytes(sim) == ""

    assert wait_for(quiet, timeout=15)  # streams of earlier tests end at their next write
    conn, res = console.events()
    read_events(res, "sample", 3)
    conn.close()
    assert wait_for(quiet, timeout=15)


def test_requests_from_many_threads_are_serialised(console, sim):
    errors = []

    def work(dev):
        for v in range(10):
            status, text = console.request(
                "POST", "/api/write", {"id": dev, "register": "goal_position", "value": 100 + 10 * dev + v})
            if status != 200:
                errors.append(text)

    threads = [threading.Thread(target=work, args=(d,)) for d in (1, 2, 3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    assert [word(sim, d, GOAL) for d in (1, 2, 3)] == [119, 129, 139]


@pytest.fixture(scope="module")
def tapped(sim):
    """A console of its own bus whose trace is what the bus's tap hears."""
    number, port = sim("ADDBUS").split()
    tap = sim(f"TAP {number}").split()[0]
    s = Serve(port, "--tap", tap)
    s.bus = int(number)
    yield s
    s.stop()


def packet(ident, *body):
    """A packet's bytes as hex: header, ID, length, body, checksum."""
    data = [ident, len(body) + 1, *body]
    return bytes([0xFF, 0xFF, *data, ~sum(data) & 0xFF]).hex()


READ_7 = packet(7, 0x02, 0x24, 0x02)  # read present_position of device 7
REPLY_7 = packet(7, 0x00, 0x2C, 0x01)  # its value: 300


@pytest.mark.parametrize(
    "heard, expected",
    [
        (READ_7 + REPLY_7, [("instruction", 7, True), ("status", 7, True)]),
        (READ_7 + REPLY_7[:-2] + "00", [("instruction", 7, True), ("status", 7, False)]),
        ("00112233" + READ_7 + REPLY_7,
         [("garbage", None, False), ("instruction", 7, True), ("status", 7, True)]),
        (READ_7[:10], [("instruction", 7, False)]),  # cut short by silence
    ],
    ids=["exchange", "checksum", "garbage", "partial"],
)
def test_tap_shows_the_whole_line(sim, tapped, heard, expected):
    """Bytes another program put on the line come out decoded, as the tap
    heard them. Each row but the last ends its exchange, so that the next
    row's bytes start a new one however soon they come."""
    conn, stream = tapped.events()
    try:
        sim(f"SEND {tapped.bus} {heard}")
        got = read_events(stream, "trace", len(expected))
    finally:
        conn.close()
    assert [(e["kind"], e["id"], e["checksum_ok"]) for e in got] == expected
    if heard.endswith(READ_7 + REPLY_7):
        assert got[-2]["instruction"] == "read" and got[-2]["registers"][0]["name"] == "present_position"
        assert got[-1]["registers"][0]["value"] == 300
    if expected[0][0] == "garbage":
        assert got[0]["bytes"] == "00 11 22 33"
    assert got[-1]["partial"] == (len(heard) == 10)


def test_tap_shows_the_consoles_own_exchanges_once(sim, tapped):
    sim(f"ADD {tapped.bus} 4")
    assert [d["id"] for d in tapped.api("POST", "/api/scan", {})] == [4]
    assert tapped.api("GET", "/api/bus")["tap"]
    conn, stream = tapped.events()
    try:
        tapped.api("POST", "/api/write", {"id": 4, "register": "goal_position", "value": 0x155})
        got = read_events(stream, "trace", 1)
        while got[0].get("instruction") != "write":  # the scan's last packets may come first
            got = read_events(stream, "trace", 1)
        got += read_events(stream, "trace", 3)
        tapped.api("POST", "/api/write", {"id": 4, "register": "led", "value": 1})
        nxt = read_events(stream, "trace", 1)  # the next write, not a copy of the first
    finally:
        conn.close()
    assert [(e["kind"], e["id"], e.get("instruction")) for e in got] == [
        ("instruction", 4, "write"), ("status", 4, None), ("instruction", 4, "read"), ("status", 4, None)]
    assert all(e["checksum_ok"] and "instruction_code" in e or e["kind"] == "status" for e in got)
    assert got[0]["registers"][0]["name"] == "goal_position" and got[0]["registers"][0]["value"] == 0x155
    assert got[3]["registers"][0]["value"] == 0x155
    assert nxt[0]["instruction"] == "write" and nxt[0]["registers"][0]["name"] == "led"


def test_a_tap_that_goes_away_is_reported(tmp_path_factory):
    """The adapter the trace listens on is unplugged (here: its simulator
    ends): the pages are told once, and the console goes on serving."""
    own = start_sim(tmp_path_factory)
    try:
        s = Serve(own.port, "--tap", own("TAP 1").split()[0])
        try:
            conn, stream = s.events()
            try:
                own.stop()
                gone = read_events(stream, "tap", 1)[0]
            finally:
                conn.close()
            assert gone["open"] is False and "went away" in gone["message"], gone
            assert s.request("GET", "/api/bus")[0] == 200
        finally:
            s.stop()
    finally:
        own.stop()


def test_live_table_reads_are_not_traced(console, sim):
    conn, stream = console.events()
    try:
        sim("SET 1 2 0x1E 3412")
        table = console.api("GET", "/api/devices/2/registers?live=1")
        console.api("POST", "/api/write", {"id": 2, "register": "led", "value": 1})
        first = read_events(stream, "trace", 1)[0]
    finally:
        conn.close()
    assert {r["name"]: r["value"] for r in table["registers"]}["goal_position"] == 0x1234
    assert first["instruction"] == "WRITE"  # the live read before it left no entry


def test_health_from_the_plots_group_reads(console, sim):
    """Each device's health counts the plot's group reads: answered ones,
    and the timeouts of a device that stopped answering."""
    before = {d["id"]: d["health"] for d in console.api("GET", "/api/devices")}
    console.api("POST", "/api/plot", {"series": [
        {"id": 1, "register": "present_position"}, {"id": 3, "register": "present_position"}]})
    conn, stream = console.events()
    try:
        read_events(stream, "sample", 3)
        sim("FAULT 1 3 silent")
        samples = read_events(stream, "sample", 3)
        devices = read_events(stream, "devices", 2)[-1]
    finally:
        conn.close()
    after = {d["id"]: d["health"] for d in devices}
    grew = {i: {k: after[i][k] - before[i][k] for k in ("successes", "timeouts")} for i in (1, 2, 3)}
    assert samples[-1]["v"][1] is None
    assert grew[1]["successes"] >= 6 and grew[1]["timeouts"] == 0
    assert grew[3]["successes"] >= 3 and grew[3]["timeouts"] >= 1
    assert after[2] == before[2]  # not plotted: no group read counts it
    assert after[1]["worst_ms"] >= after[1]["last_ms"] > 0


@pytest.mark.parametrize("bit,name", [(0x04, "overheating"), (0x40, "instruction")])
def test_faults_from_the_plots_group_reads(console, sim, bit, name):
    """A fault of a plotted device is an event when it starts and when it
    clears, once each (a warning bit with the value, or a bit that fails the
    read); the device list and /api/faults show it while it lasts."""
    console.api("POST", "/api/plot", {"series": [
        {"id": 1, "register": "present_position"}, {"id": 3, "register": "present_position"},
        {"id": 3, "register": "goal_position"}]})
    conn, stream = console.events()
    try:
        read_events(stream, "sample", 2)
        sim(f"ERROR 1 3 {bit:#04x}")
        started = read_events(stream, "fault", 1)[0]
        read_events(stream, "sample", 3)
        during = console.api("GET", "/api/faults")
        shown = {d["id"]: d["faults"] for d in console.api("GET", "/api/devices")}
        sim("ERROR 1 3 0")
        cleared = read_events(stream, "fault", 1)[0]
        read_events(stream, "sample", 3)
    finally:
        conn.close()
    after = console.api("GET", "/api/faults")
    assert {k: started[k] for k in ("id", "bit", "fault", "event")} == \
        {"id": 3, "bit": bit, "fault": name, "event": "started"}
    assert {k: cleared[k] for k in ("id", "bit", "event")} == {"id": 3, "bit": bit, "event": "cleared"}
    assert cleared["time"] > started["time"]
    assert during["present"] == [{"id": 3, "faults": [name]}]
    assert shown == {1: [], 2: [], 3: [name]}
    assert after["present"] == []
    assert after["events"][-2:] == [started, cleared]  # once each: two groups read device 3


# (fault, register plotted, request raising it at device 3, request clearing
# it, value and limit as it starts) against the simulator's own limits:
# temperature_limit 70, lowest_voltage 60, highest_voltage 140.
LIMITS = [
    ("temperature high", "present_temperature", "SET 1 3 0x2B 47", "SET 1 3 0x2B 46", (71, 70)),
    ("voltage low", "present_voltage", "SET 1 3 0x2A 3B", "SET 1 3 0x2A 3C", (59, 60)),
    ("voltage high", "present_voltage", "SET 1 3 0x2A 8D", "SET 1 3 0x2A 8C", (141, 140)),
]
LIMIT_REGISTERS = {"temperature high": ("temperature_limit", "deg C"),
                   "voltage low": ("lowest_voltage", "0.1 V"), "voltage high": ("highest_voltage", "0.1 V")}


@pytest.mark.parametrize("fault,register,raise_it,clear_it,past", LIMITS, ids=[f[0] for f in LIMITS])
def test_a_plotted_value_past_its_devices_limit_is_a_fault(console, sim, fault, register, raise_it,
                                                           clear_it, past):
    """A plotted present value past the device's own limit register (read
    by the scan) is an event when it starts and when it clears, once each,
    with the value and the limit; the device list and /api/faults show it
    while it lasts."""
    console.api("POST", "/api/plot", {"series": [
        {"id": 1, "register": register}, {"id": 3, "register": register}]})
    conn, stream = console.events()
    try:
        read_events(stream, "sample", 2)
        sim(raise_it)
        started = read_events(stream, "fault", 1, within=10)[0]
        read_events(stream, "sample", 3)
        during = console.api("GET", "/api/faults")
        shown = {d["id"]: d["faults"] for d in console.api("GET", "/api/devices")}
        sim(clear_it)
        cleared = read_events(stream, "fault", 1, within=10)[0]
        read_events(stream, "sample", 3)
    finally:
        conn.close()
    after = console.api("GET", "/api/faults")
    limit_register, unit = LIMIT_REGISTERS[fault]
    shape = {"id": 3, "fault": fault, "register": register, "limit_register": limit_register, "unit": unit}
    assert started == dict(shape, event="started", value=past[0], limit=past[1], time=started["time"])
    assert cleared == dict(shape, event="cleared", value=past[1], limit=past[1], time=cleared["time"])
    assert cleared["time"] > started["time"]
    assert during["present"] == [{"id": 3, "faults": [fault]}]
    assert shown == {1: [], 2: [], 3: [fault]}
    assert after["present"] == []
    assert after["events"][-2:] == [started, cleared]


def test_limits_are_heard_wherever_the_console_reads_or_writes_them(console, sim):
    """Without a plot: the register table's read hears a value past the
    limit, the console's write of the limit clears it, and a scan reads a
    limit changed on the device."""
    conn, stream = console.events()
    try:
        sim("SET 1 2 0x2B 47")  # 71 deg C
        console.api("GET", "/api/devices/2/registers?live=1")
        hot = read_events(stream, "fault", 1, within=10)[0]
        console.api("POST", "/api/write", {"id": 2, "register": "temperature_limit", "value": 80,
                                           "confirm": True})
        written = read_events(stream, "fault", 1, within=10)[0]
        sim("SET 1 2 0x0C 7D")  # lowest_voltage 125, over the present 120
        console.api("POST", "/api/scan", {})
        low = read_events(stream, "fault", 1, within=10)[0]
        present = console.api("GET", "/api/faults")["present"]
        sim("SET 1 2 0x0C 3C")
        console.api("POST", "/api/scan", {})
        back = read_events(stream, "fault", 1, within=10)[0]
    finally:
        conn.close()
    got = [(e["id"], e["fault"], e["event"], e["value"], e["limit"]) for e in (hot, written, low, back)]
    assert got == [(2, "temperature high", "started", 71, 70), (2, "temperature high", "cleared", 71, 80),
                   (2, "voltage low", "started", 120, 125), (2, "voltage low", "cleared", 120, 60)]
    assert present == [{"id": 2, "faults": ["voltage low"]}]
    assert console.api("GET", "/api/faults")["present"] == []


def test_read_only(sim, bus, spare):
    number, port = spare
    sim(f"ADD {number} 1 2 3")
    s = Serve(port, "--read-only")
    try:
        assert s.api("GET", "/api/bus")["read_only"] is True
        assert len(s.api("POST", "/api/scan", {})) == 3
        sim(f"CLEAR {number}")
        for body in [{"id": 1, "register": "goal_position", "value": 100},
                     {"id": 1, "register": "max_torque", "value": 1, "confirm": True}]:
            status, text = s.request("POST", "/api/write", body)
            assert status == 403 and "read-only" in text
        assert sim(f"LOG {number}") == ""
        assert int.from_bytes(sim.registers(1, GOAL, 2, bus=number), "little") == 0x200
    finally:
        s.stop()


@pytest.mark.parametrize(
    "args, code, text",
    [
        (["serve", "--listen", "nowhere"], 2, "HOST:PORT"),
        (["serve", "--listen", "127.0.0.1:70000"], 2, "HOST:PORT"),
        (["serve", "--rate", "0"], 2, "--rate"),
        (["serve", "--listen", "192.0.2.1:0"], 1, "cannot listen"),
        (["serve", "--tap-baud", "57600"], 2, "--tap"),
        (["serve", "--tap", "/nonexistent/tap"], 3, "cannot open the tap"),
    ],
)
def test_usage(spare, args, code, text):
    r = zqtool(*args, port=spare[1])
    assert r.returncode == code and text in r.stderr, r.stderr


def test_port_that_cannot_open(tmp_path):
    r = zqtool("serve", port=str(tmp_path / "none"))
    assert r.returncode == 3 and "cannot open" in r.stderr
