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
import time

import pytest

from conftest import wait_for
from serve_helper import Serve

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
        "return [...document.querySelectorAll(arguments[0])].filter((tr) => !tr.hidden)"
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
    bus("SET 1 1 0x20 6400")  # moving speed 100: 1,000 units a second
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
    assert wait_for(lambda: word(bus, 1, POSITION) == 900)  # moved, by the clock
    assert wait_for(lambda: zq(browser, "samples")[-1][1] == 900)
    seen = [s[1] for s in zq(browser, "samples")[start:]]
    assert any(512 < v < 900 for v in seen), seen  # on its way, not a jump
    assert seen == sorted(seen)
    assert zq(browser, "gaps") == 0

    # The table follows by itself: the device moves to a goal set behind the
    # page's back, and the shown goal and position follow it.
    refreshes = zq(browser, "tableRefreshes")
    bus("SET 1 1 0x1E 2C01")  # goal 300
    assert wait_for(lambda: table_value(browser, "goal_position") == "300")
    assert wait_for(lambda: table_value(browser, "present_position") == "300")
    assert zq(browser, "tableRefreshes") > refreshes

    assert wait_for(lambda: any(r[3] == "WRITE" and "goal_position=900" in r[5] for r in rows(browser, "trace")))
    browser.find_element(By.ID, "trace-filter").send_keys("WRITE")
    assert {r[3] for r in rows(browser, "trace")} == {"WRITE"}

    shot = os.environ.get("ZQ_SCREENSHOT") or str(tmp_path / "console.png")
    browser.find_element(By.ID, "trace-filter").send_keys(Keys.CONTROL, "a", Keys.BACKSPACE)
    assert len(rows(browser, "trace")) > 1
    browser.execute_script("document.activeElement.blur(); window.scrollTo(0, 0)")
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
