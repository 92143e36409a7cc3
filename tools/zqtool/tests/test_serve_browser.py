# SPDX-License-Identifier: MIT
"""The console page in headless Chromium against zqsim: refused without the
token or under another host name; a scan lists the devices; editing the goal
position moves the device, the plot's data follow it and the trace shows the
write; the register table follows the device by itself; a write from
another origin reaches nothing; --read-only offers no edit. Saves a
screenshot (ZQ_SCREENSHOT names the file, else a temporary one). Skipped
only where Chromium or its driver is not installed."""

import json
import os
import shutil
import threading
import time

import pytest

from conftest import wait_for
from serve_helper import Serve, busy_line, renderer_cpu, watch_clicks

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if not (CHROMIUM and DRIVER):
    pytest.skip("chromium and chromium-driver are not installed", allow_module_level=True)

from selenium import webdriver  # noqa: E402 (only where Chromium is)
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

GOAL = 0x1E
POSITION = 0x24


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,1000", "--no-first-run",
                # a name of another site that leads here (DNS rebinding)
                "--host-resolver-rules=MAP attacker.example 127.0.0.1"]:
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    driver.set_script_timeout(20)
    driver.set_page_load_timeout(30)  # a page that cannot load fails its test, soon
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def server(sim):
    s = Serve(sim.port, "--rate", "50")
    yield s
    s.stop()


def word(sim, dev, addr, bus=1):
    return int.from_bytes(sim.registers(dev, addr, 2, bus=bus), "little")


def zq(browser, expr):
    """A value of the page's state (window.zq), read back from the page."""
    return browser.execute_script(f"return JSON.parse(JSON.stringify(window.zq.{expr}))")


def rows(browser, table):
    """The cells' text of a table's shown rows, read at one moment."""
    return browser.execute_script(
        "return [...document.querySelectorAll(arguments[0])].filter((tr) => !tr.hidden && tr.className !== 'spacer')"
        ".map((tr) => [...tr.cells].map((td) => td.textContent))", f"#{table} tbody tr")


def table_value(browser, name):
    """The value the register table shows for a register (its edit box's)."""
    return browser.execute_script(
        "const td = document.querySelector(`#registers tr[data-name='${arguments[0]}'] td:nth-child(3)`);"
        "const input = td && td.querySelector('input');"
        "return input ? input.value : td && td.textContent", name)


@pytest.mark.parametrize("url", ["http://127.0.0.1:{port}/", "http://attacker.example:{port}/?token={token}"])
def test_refused(browser, server, url):
    browser.get(url.format(port=server.port, token=server.token))
    assert "zqtool console" not in browser.title
    assert "token" in browser.page_source or "localhost" in browser.page_source


def test_console(browser, server, bus, tmp_path):
    bus("SET 1 1 0x20 1900")  # moving speed 25: 250 units a second
    bus("SET 1 1 0x18 01")  # torque on: the device moves by the clock
    browser.get(server.url)
    assert browser.title == "zqtool console"

    browser.find_element(By.ID, "scan").click()
    assert wait_for(lambda: [r[0] for r in rows(browser, "devices")] == ["1", "2", "3"])
    assert wait_for(lambda: rows(browser, "registers"))  # the first device's table

    browser.find_element(By.CSS_SELECTOR, '#registers tr[data-name="present_position"] input.plot').click()
    assert wait_for(lambda: zq(browser, "samples.length") > 5)
    start = zq(browser, "samples.length")

    goal = browser.find_element(By.CSS_SELECTOR, '#registers input[name="goal_position"]')
    goal.send_keys(Keys.CONTROL, "a")
    goal.send_keys("900", Keys.ENTER)
    assert wait_for(lambda: "verified" in browser.find_element(By.ID, "message").text)
    assert word(bus, 1, GOAL) == 900
    # A read that gets no answer while it moves: the plot shows a gap (null),
    # not a number, and the samples around it still show the way it went.
    bus("FAULT 1 1 silent")
    assert wait_for(lambda: None in [s[1] for s in zq(browser, "samples")[start:]], timeout=5)
    bus("FAULT 1 1 none")
    assert wait_for(lambda: word(bus, 1, POSITION) == 900)  # moved, by the clock
    assert wait_for(lambda: zq(browser, "samples")[-1][1] == 900)
    seen = [s[1] for s in zq(browser, "samples")[start:]]
    values = [v for v in seen if v is not None]
    assert values[0] < 900 and any(512 < v < 900 for v in values), seen  # on its way, not a jump
    assert values == sorted(values)
    assert zq(browser, "gaps") == 0

    # The table follows by itself: the device moves to a goal set behind the
    # page's back, and the shown goal and position follow it.
    refreshes = zq(browser, "tableRefreshes")
    bus("SET 1 1 0x1E 2C01")  # goal 300
    assert wait_for(lambda: table_value(browser, "goal_position") == "300")
    assert wait_for(lambda: table_value(browser, "present_position") == "300")
    assert zq(browser, "tableRefreshes") > refreshes

    assert wait_for(lambda: any(r[3] == "WRITE" and "goal_position=900" in r[5] for r in rows(browser, "trace")))
    # Filtered on "write": the writes and the replies to them.
    browser.find_element(By.ID, "trace-filter").send_keys("write")
    assert wait_for(lambda: {r[3] for r in rows(browser, "trace")} == {"WRITE", "ok (WRITE reply)"})

    shot = os.environ.get("ZQ_SCREENSHOT") or str(tmp_path / "console.png")
    browser.find_element(By.ID, "trace-filter").send_keys(Keys.CONTROL, "a", Keys.BACKSPACE)
    assert len(rows(browser, "trace")) > 1
    browser.execute_script("document.activeElement.blur(); window.scrollTo(0, 0)")
    assert browser.execute_script(  # nothing runs off the side
        "return document.documentElement.scrollWidth <= document.documentElement.clientWidth")
    assert browser.save_screenshot(shot)


def line_stays_quiet(bus):
    """Forgets what the line carried, then tells whether it stays silent for
    longer than a shown register table takes to be read again (0.5 s)."""
    bus("CLEAR 1")
    time.sleep(0.6)
    return bus("LOG 1") == ""


def test_cross_origin_write_reaches_nothing(browser, server, bus):
    # No console page left open by an earlier test reads its table any more;
    # a read it had asked for just before may still be on its way.
    browser.get("about:blank")
    server.api("POST", "/api/plot", {"series": []})
    server.api("POST", "/api/scan", {})
    assert wait_for(lambda: line_stays_quiet(bus))
    browser.get(f"http://attacker.example:{server.port}/")  # any page of that origin
    outcome = browser.execute_async_script(
        """const [url, token, done] = arguments;
        const tries = [
          fetch(url, {method: "POST", headers: {"X-Zq-Token": token, "Content-Type": "application/json"},
                      body: JSON.stringify({id: 2, register: "goal_position", value: 100})}),
          fetch(url + "?token=" + token, {method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"},
                      body: JSON.stringify({id: 2, register: "goal_position", value: 100})}),
        ];
        Promise.allSettled(tries).then((r) => done(JSON.stringify(r.map((x) => x.status))));""",
        f"http://127.0.0.1:{server.port}/api/write", server.token)
    assert json.loads(outcome)[0] == "rejected"
    assert word(bus, 2, GOAL) == 0x200
    assert bus("LOG 1") == ""


def test_read_only_offers_no_edit(browser, sim, bus):
    number, port = sim("ADDBUS").split()
    sim(f"ADD {number} 1 2 3")
    s = Serve(port, "--read-only")
    try:
        browser.get(s.url)
        assert wait_for(lambda: len(rows(browser, "devices")) == 3 and rows(browser, "registers"))
        assert "read-only" in browser.find_element(By.ID, "bus").text
        assert browser.find_elements(By.CSS_SELECTOR, "#registers input.value") == []
        status = browser.execute_async_script(
            """const [token, done] = arguments;
            fetch("/api/write", {method: "POST", headers: {"X-Zq-Token": token, "Content-Type": "application/json"},
                                 body: JSON.stringify({id: 1, register: "goal_position", value: 100})})
              .then((r) => done(r.status));""", s.token)
        assert status == 403
        assert word(sim, 1, GOAL, bus=int(number)) == 0x200
    finally:
        s.stop()


def plot(browser, server, series):
    """The shown page's plot made `series`, as its checkboxes would."""
    server.api("POST", "/api/plot", {"page": zq(browser, "page"), "series": series})


def test_each_page_plots_its_own(browser, server, bus):
    """A page shows what it chose to plot, not what another page chose, and
    a page opened later starts with nothing plotted."""
    first = browser.current_window_handle
    browser.get(server.url)
    assert wait_for(lambda: rows(browser, "registers"))
    browser.find_element(By.CSS_SELECTOR, '#registers tr[data-name="present_position"] input.plot').click()
    assert wait_for(lambda: zq(browser, "samples.length") > 3)
    browser.switch_to.new_window("tab")
    try:
        browser.get(server.url)
        assert wait_for(lambda: rows(browser, "registers"))
        browser.find_element(By.CSS_SELECTOR, '#registers tr[data-name="goal_position"] input.plot').click()
        assert wait_for(lambda: zq(browser, "samples.length") > 3)
        assert [(s["id"], s["register"]) for s in zq(browser, "series")] == [(1, "goal_position")]
        assert all(len(x) == 2 and x[1] == 0x200 for x in zq(browser, "samples"))
        assert not browser.find_element(By.CSS_SELECTOR, '#registers tr[data-name="present_position"] input.plot').is_selected()
    finally:
        browser.close()
        browser.switch_to.window(first)
    assert [(s["id"], s["register"]) for s in zq(browser, "series")] == [(1, "present_position")]
    browser.get(server.url)  # the page again, anew
    assert wait_for(lambda: rows(browser, "registers"))
    time.sleep(0.5)
    assert zq(browser, "series") == [] and zq(browser, "samples") == []


def test_ten_tabs(browser, server, bus):
    """Ten pages of one browser share one event stream, so none waits for a
    connection: each one's scan, register table and write answer at once."""
    first = browser.current_window_handle
    tabs = [first]
    slowest = 0
    browser.get(server.url)
    try:
        for _ in range(9):
            browser.switch_to.new_window("tab")
            browser.get(server.url)
            tabs.append(browser.current_window_handle)
        for tab in tabs:
            browser.switch_to.window(tab)
            assert wait_for(lambda: browser.execute_script("return document.querySelector('#link.live') !== null"))
        assert server.api("GET", "/api/bus")["streams"] == 1
        for n, tab in enumerate(tabs):
            browser.switch_to.window(tab)
            took = json.loads(browser.execute_async_script(
                """const [token, n, done] = arguments;
                const h = {"X-Zq-Token": token, "Content-Type": "application/json"};
                const timed = async (path, body) => {
                  const t0 = performance.now();
                  const answer = fetch(path, body === undefined ? {headers: h} : {method: "POST", headers: h, body: JSON.stringify(body)})
                    .then((r) => r.ok ? performance.now() - t0 : "status " + r.status);
                  const late = new Promise((ok) => setTimeout(() => ok("no answer in 5 s"), 5000));
                  return Promise.race([answer, late]);
                };
                (async () => done(JSON.stringify([
                  await timed("/api/scan", {}),
                  await timed("/api/devices/1/registers"),
                  await timed("/api/write", {id: 2, register: "led", value: n % 2}),
                ])))();""", server.token, n))
            # Each answers (without a connection of its own it never would);
            # loose: ten pages' live tables share the bus, under sanitizers
            # on a loaded machine. The second is the goal on a plain build.
            assert all(isinstance(t, (int, float)) and t < 5000 for t in took), (n, took)
            slowest = max(slowest, *took)
        print(f"\nten tabs: the slowest scan, table or write took {slowest:.0f} ms")
    finally:
        for tab in tabs[1:]:
            browser.switch_to.window(tab)
            browser.close()
        browser.switch_to.window(first)


# (request raising it at device 1, request clearing it, its name, as listed
# when it starts, as listed when it clears): a limit is listed with the
# value against it.
SHOWN_FAULTS = [
    ("ERROR 1 1 0x20", "ERROR 1 1 0", "overload", "overload", "overload"),
    ("ERROR 1 1 0x08", "ERROR 1 1 0", "range", "range", "range"),
    ("SET 1 1 0x2B 47", "SET 1 1 0x2B 20", "temperature high", "temperature high (71 deg C, limit 70)",
     "temperature high (32 deg C, limit 70)"),
]


@pytest.mark.parametrize("raise_it,clear_it,name,started,cleared", SHOWN_FAULTS,
                         ids=["overload", "range", "temperature high"])
def test_a_fault_marks_its_device_and_is_listed(browser, server, bus, raise_it, clear_it, name, started,
                                                cleared):
    """While device 1 has a fault its row is marked and names it; its start
    and its clearing are listed once each."""
    browser.get(server.url)
    browser.find_element(By.ID, "scan").click()
    assert wait_for(lambda: [r[0] for r in rows(browser, "devices")] == ["1", "2", "3"])
    before = len(rows(browser, "faults"))
    marked = "return [...document.querySelectorAll('#devices tbody tr.faulty')].map((tr) => tr.dataset.id)"
    bus(raise_it)  # the shown table's live reads hear it
    assert wait_for(lambda: browser.execute_script(marked) == ["1"], timeout=10)
    assert wait_for(lambda: [r[1:] for r in rows(browser, "faults")[:1]] == [["1", started, "started"]])
    assert next(r for r in rows(browser, "devices") if r[0] == "1")[5] == name
    bus(clear_it)
    assert wait_for(lambda: browser.execute_script(marked) == [], timeout=10)
    assert wait_for(lambda: [r[1:] for r in rows(browser, "faults")[:2]] ==
                    [["1", cleared, "cleared"], ["1", started, "started"]])
    time.sleep(1)  # more live reads: nothing repeats
    assert len(rows(browser, "faults")) == before + 2


def test_layout(browser, server, bus):
    """At 1,400 px the device table shows all its columns; a legend of 13
    series stays off the plot; a whole-table read is one trace row."""
    browser.get(server.url)
    assert wait_for(lambda: len(rows(browser, "devices")) == 3 and rows(browser, "registers"))
    fits = browser.execute_script(
        "const th = document.querySelector('#devices thead th:last-child').getBoundingClientRect();"
        "const pane = document.querySelector('#devices-pane').getBoundingClientRect();"
        "return [th.right, pane.right, window.innerWidth]")
    assert fits[0] <= fits[1] and fits[1] <= fits[2], fits

    regs = ["present_position", "goal_position", "present_speed", "present_load", "present_voltage"]
    series = [{"id": i, "register": r} for r in regs for i in (1, 2, 3)][:13]
    plot(browser, server, series)
    assert wait_for(lambda: zq(browser, "samples.length") > 3)
    overlap = browser.execute_script(
        "const a = document.querySelector('#plot canvas').getBoundingClientRect();"
        "const b = document.querySelector('#plot-legend').getBoundingClientRect();"
        "return [a.bottom, b.top, document.querySelector('#plot-legend').textContent.length]")
    assert overlap[0] <= overlap[1] and overlap[2] > 0, overlap
    plot(browser, server, [])

    # its whole table, traced (found and clicked at once: the list is redrawn as events come)
    browser.execute_script("document.querySelector('#devices tr[data-id=\"2\"]').click()")
    assert wait_for(lambda: any(r[3] == "READ" and len(r[5]) > 200 for r in rows(browser, "trace")))
    heights = browser.execute_script(
        "return [...document.querySelectorAll('#trace tbody tr:not(.spacer)')].map((tr) => tr.getBoundingClientRect().height)")
    assert max(heights) <= 24, heights
    assert browser.execute_script(  # and nothing runs off the side
        "return document.documentElement.scrollWidth <= document.documentElement.clientWidth")


def test_busy_line(browser, sim, seconds=float(os.environ.get("ZQ_BUSY_SECONDS", "20"))):
    """A tap hearing 1,000 packets a second and a plot of 12 series at
    50 Hz: the page answers a click at once all through, keeps few rows,
    shows how many it dropped, and its renderer's CPU is reported."""
    number, port = sim("ADDBUS").split()
    sim(f"ADD {number} " + " ".join(str(i) for i in range(1, 13)))
    tap = sim(f"TAP {number}").split()[0]
    s = Serve(port, "--tap", tap, "--rate", "50")
    done = threading.Event()
    feeder = threading.Thread(target=busy_line, args=(sim, number, done))
    try:
        browser.get(s.url)
        assert wait_for(lambda: len(rows(browser, "devices")) == 12)
        plot(browser, s, [{"id": i, "register": "present_position"} for i in range(1, 13)])
        assert wait_for(lambda: zq(browser, "samples.length") > 10)
        feeder.start()
        time.sleep(1)
        driver_pid = browser.service.process.pid
        cpu0, t0, received0, draws0 = renderer_cpu(driver_pid), time.monotonic(), zq(browser, "received"), zq(browser, "draws")
        clicks = []
        pause = browser.find_element(By.ID, "pause")
        watch_clicks(browser, "#pause")
        while time.monotonic() - t0 < seconds:
            before = pause.text
            start = time.monotonic()
            pause.click()
            assert wait_for(lambda: pause.text != before, timeout=10)
            clicks.append(time.monotonic() - start)
            time.sleep(1)
        shown = browser.execute_script("return window.clickShown")
        cpu = 100 * (renderer_cpu(driver_pid) - cpu0) / (time.monotonic() - t0)
        rate = (zq(browser, "received") - received0) / (time.monotonic() - t0)
        draws = (zq(browser, "draws") - draws0) / (time.monotonic() - t0)
        print(f"\nbusy line, {seconds:.0f} s: renderer CPU {cpu:.0f} % of a core; clicks answered in "
              f"median {sorted(shown)[len(shown) // 2]:.0f} ms, worst {max(shown):.0f} ms (to the next frame; "
              f"through the driver median {1000 * sorted(clicks)[len(clicks) // 2]:.0f} ms); "
              f"{rate:.0f} samples/s, {draws:.1f} draws/s; trace {zq(browser, 'trace')} entries, "
              f"{zq(browser, 'traceDropped')} dropped, {zq(browser, 'traceShown')} rows in the page")
        # Loose: the goal (200 ms) is the benchmark's. The round trip through
        # the driver is mostly the driver's own time on a loaded machine.
        assert max(shown) < 1000 and max(clicks) < 10, (clicks, shown)
        assert zq(browser, "traceShown") <= 40
        assert zq(browser, "trace") > 1000
        # The page keeps the newest 5,000 entries; once past that, what it
        # dropped is counted and shown (a sanitizer build on a loaded machine
        # may not hear that many in its seconds).
        if zq(browser, "trace") >= 5000:
            assert zq(browser, "traceDropped") > 0 and "dropped" in browser.find_element(By.ID, "trace-count").text
        assert draws <= 11
        assert cpu < 90, cpu  # loose: the goal (50 %) is the benchmark's
    finally:
        done.set()
        if feeder.is_alive():
            feeder.join()
        browser.get("about:blank")
        s.stop()


def test_trace_downloads_as_a_capture(browser, sim, tmp_path):
    """The trace panel's capture holds what it shows: zqtool trace --read and
    tshark with the dissector decode it to the same packets."""
    from test_capture import decoded, dissected

    number, port = sim("ADDBUS").split()  # a bus of its own: the module's console holds bus 1
    sim(f"ADD {number} 1 2 3")
    sim(f"FAULT {number} 2 badsum")
    tap = sim(f"TAP {number}").split()[0]
    s = Serve(port, "--tap", tap, "--rate", "50")
    try:
        browser.get(s.url)
        browser.find_element(By.ID, "scan").click()
        assert wait_for(lambda: [r[0] for r in rows(browser, "devices")] == ["1", "3"])
        assert wait_for(lambda: any(r[1] == "status (checksum)" for r in rows(browser, "trace")))
        browser.find_element(By.ID, "trace-download").click()  # the browser's own download
        capture = bytes(browser.execute_script("return window.zqTraceCapture()"))
    finally:
        s.stop()
    path = tmp_path / "console.pcapng"
    path.write_bytes(capture)
    ours = decoded(path)
    kinds = {(p[0], p[1], p[4]) for p in ours}
    assert ("instruction", 1, True) in kinds and ("status", 2, False) in kinds and ("status", 3, True) in kinds
    assert dissected(path) == ours
