#!/usr/bin/python3
"""The console page in headless Chromium against a real `razu serve --http`.

Channels are loop: line pairs inside razu, odd channels sending a file to
the even one after them, throttled so that a transfer lasts long enough to
watch. Exits 77 (skipped) only when Chromium cannot start.

    console_test.py --razu BIN keys      progress moves, F7 and Escape through the
                                         buttons, the page reconnects to a new razu
    console_test.py --razu BIN busy      32 channels: every row and console cell right
    console_test.py --razu BIN --screenshot PNG   the busy page, saved as PNG
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import Browser, NoBrowser  # noqa: E402
from processes import SKIP, free_port, stop  # noqa: E402


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


class Razu:
    """`razu serve --http PORT` in a directory of its own, with `pairs` loop
    line pairs: channel 2k-1 sends SEND<k>.BIN to channel 2k."""

    def __init__(self, razu, work, port, pairs, baud, size):
        self.razu, self.work, self.port = razu, work, port
        os.makedirs(os.path.join(work, "inbox"), exist_ok=True)
        cfg = "NOMBRE=%d\r\n" % (2 * pairs)
        jobs = ""
        for k in range(1, pairs + 1):
            sender, receiver = 2 * k - 1, 2 * k
            # Different speeds and sizes, so the rows differ.
            rate = baud + 600 * (k % 5)
            cfg += "VOIE=%d T %d\r\nDATA=8\r\nLIGNE=loop:%d,%d\r\n" % (sender, sender, receiver, rate)
            cfg += "VOIE=%d T %d\r\nDATA=8\r\nLIGNE=loop:%d,%d\r\n" % (receiver, receiver, sender, rate)
            name = "SEND%d.BIN" % k
            with open(os.path.join(work, name), "wb") as f:
                f.write(os.urandom(size + 25_000 * (k % 4)))
            jobs += "%d shunt send %s\n%d shunt receive inbox\n" % (sender, name, receiver)
        with open(os.path.join(work, "zodida.cfg"), "w") as f:
            f.write(cfg)
        with open(os.path.join(work, "jobs.txt"), "w") as f:
            f.write(jobs)
        self.proc = None

    def start(self):
        self.log = open(os.path.join(self.work, "razu.log"), "ab")
        self.proc = subprocess.Popen([self.razu, "--plain", "serve", "--config", "zodida.cfg", "--jobs", "jobs.txt",
                                      "--http", str(self.port)], cwd=self.work, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        end = time.monotonic() + 15
        while "web console at" not in self.log_text():
            if self.proc.poll() is not None:
                raise Failure("razu ended with status %d: %s" % (self.proc.returncode, self.log_text()))
            if time.monotonic() > end:
                raise Failure("razu did not start its web console: " + self.log_text())
            time.sleep(0.05)
        return "http://127.0.0.1:%d/" % self.port

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("razu still runs after %ss: %s" % (timeout, self.log_text()[-2000:]))

    def stop(self):
        if self.proc:
            stop(self.proc)
            self.log.close()

    def log_text(self):
        with open(os.path.join(self.work, "razu.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")


# What the page shows, read from its DOM.
ROWS = """[...document.querySelectorAll('#channels tbody tr')].map(tr => {
  const cell = c => tr.querySelector('.' + c).textContent;
  return {channel: +tr.dataset.channel, line: cell('line'), variant: cell('variant'), status: cell('status'),
          percent: cell('percent'), bytes: cell('bytes'), rate: cell('rate'), left: cell('left'),
          event: cell('event'), bar: tr.querySelector('progress').value, selected: tr.classList.contains('selected')};
})"""
SCREEN = "document.getElementById('screen').textContent.split('\\n')"
CONNECTION = "document.getElementById('connection').textContent"


def rows(page):
    return {r["channel"]: r for r in page.evaluate(ROWS)}


def percent(row):
    m = re.fullmatch(r"(\d+)%", row["percent"])
    return int(m.group(1)) if m else -1


def wait_rows(page, what, test, timeout=30):
    end = time.monotonic() + timeout
    while True:
        r = rows(page)
        if test(r):
            return r
        if time.monotonic() > end:
            raise Failure("page: %s not seen in %ss; rows: %s" % (what, timeout, r))
        time.sleep(0.1)


def press_button(page, button, confirm):
    """Clicks a key button, then OK or Cancel in its confirmation."""
    page.evaluate("document.getElementById('%s').click()" % button)
    check(page.evaluate("document.getElementById('confirm').open"), button + ": no confirmation asked")
    choice = "confirm-ok" if confirm else "confirm-cancel"
    page.evaluate("document.getElementById('%s').click()" % choice)
    page.wait_for("!document.getElementById('confirm').open")


def case_keys(browser, razu_bin, work):
    port = free_port()
    razu = Razu(razu_bin, work, port, pairs=2, baud=9600, size=400_000)
    try:
        url = razu.start()
        page = browser.open(url)
        page.wait_for(CONNECTION + " === 'live'")

        # The progress moves, in the row and in the channel's console cell.
        first = wait_rows(page, "channel 1 sending",
                          lambda r: 1 in r and percent(r[1]) >= 1 and r[1]["status"].endswith("%"))[1]
        check(first["line"] == "loop:2,10200" and first["variant"] == "shunt send", "row 1: %s" % first)
        check(re.fullmatch(r"E5 +SEND1\.BIN +\d\d%", first["status"]), "row 1 status: %r" % first["status"])
        later = wait_rows(page, "channel 1 further on", lambda r: percent(r[1]) > percent(first))[1]
        check(later["bar"] == percent(later), "row 1 bar %s, percent %s" % (later["bar"], later["percent"]))
        screen = page.evaluate(SCREEN)
        check(re.fullmatch(r"<\d{4}", screen[9][5:10]) and re.fullmatch(r">\d{4}", screen[10][5:10]),
              "cells of channels 1 and 2: %r %r" % (screen[9][5:10], screen[10][5:10]))
        check(screen[0][64:66] == "01" and rows(page)[1]["selected"], "channel 1 not shown as selected")

        # Cancelled, F7 does nothing; confirmed on channel 3, it ends that
        # transfer alone.
        press_button(page, "f7", confirm=False)
        page.evaluate("document.getElementById('next').click()")
        page.wait_for("document.getElementById('selected').textContent === '02'")
        page.evaluate("document.getElementById('next').click()")
        page.wait_for("document.getElementById('selected').textContent === '03'")
        press_button(page, "f7", confirm=True)
        r = wait_rows(page, "channel 3 aborted", lambda r: "ARRET SERVICE" in r[3]["status"])
        check(r[3]["left"] == "FAILED", "row 3: %s" % r[3])
        check("ARRET SERVICE" not in r[1]["status"] and r[1]["left"] not in ("FAILED", "done"),
              "channel 1 ended with channel 3: %s" % r[1])
        time.sleep(1)
        check(percent(rows(page)[1]) >= percent(later), "channel 1 stopped moving")

        # Escape ends the rest; razu, with no job left, ends.
        press_button(page, "escape", confirm=True)
        r = wait_rows(page, "channel 1 aborted", lambda r: "ARRET SERVICE" in r[1]["status"])
        check(r[1]["left"] == "FAILED", "row 1: %s" % r[1])
        razu.wait(30)
        page.wait_for(CONNECTION + " !== 'live'", 10)

        # A new razu on the same port: the page picks it up by itself.
        razu.stop()
        razu.start()
        page.wait_for(CONNECTION + " === 'live'", 20)
        wait_rows(page, "channel 1 running again", lambda r: 1 in r and r[1]["left"] not in ("FAILED", "done"))
    finally:
        razu.stop()


# The console cell of a channel on text page 0: four columns of nine rows.
def cell_of(channel):
    column = (channel - 1) // 9
    return 9 + (channel - 1) % 9, 5 + 10 * column


def case_busy(browser, razu_bin, work, screenshot=None):
    razu = Razu(razu_bin, work, free_port(), pairs=16, baud=4800, size=150_000)
    try:
        url = razu.start()
        page = browser.open(url)
        page.send("Emulation.setDeviceMetricsOverride", {"width": 1680, "height": 800, "deviceScaleFactor": 1,
                                                          "mobile": False})
        page.wait_for(CONNECTION + " === 'live'")
        senders = range(1, 33, 2)
        first = wait_rows(page, "32 rows, every sender under way",
                          lambda r: len(r) == 32 and all(percent(r[c]) >= 1 for c in senders), 60)
        later = wait_rows(page, "every sender further on",
                          lambda r: all(percent(r[c]) > percent(first[c]) for c in senders), 60)
        check(sorted(later) == list(range(1, 33)), "rows: %s" % sorted(later))
        screen = page.evaluate(SCREEN)
        for c, row in later.items():
            peer = c + 1 if c % 2 else c - 1
            check(row["line"].startswith("loop:%d," % peer), "row %d line %r" % (c, row["line"]))
            check(row["variant"] == ("shunt send" if c % 2 else "shunt receive"), "row %d: %s" % (c, row))
            y, x = cell_of(c)
            check(re.fullmatch((r"<" if c % 2 else r">") + r"\d{4}", screen[y][x:x + 5]),
                  "channel %d cell %r at row %d column %d" % (c, screen[y][x:x + 5], y, x))
        if screenshot:
            wait_rows(page, "a row at 20%", lambda r: any(percent(row) >= 20 for row in r.values()), 120)
            page.screenshot(screenshot)
    finally:
        razu.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--razu", required=True, help="the razu binary")
    ap.add_argument("--screenshot", metavar="PNG", help="save the page of 32 busy channels as PNG")
    ap.add_argument("case", nargs="?", choices=["keys", "busy"])
    args = ap.parse_args()
    if not args.case and not args.screenshot:
        ap.error("name a case or --screenshot")
    razu = os.path.abspath(args.razu)
    try:
        browser = Browser()
    except NoBrowser as e:
        print("SKIPPED: %s" % e)
        return SKIP
    try:
        with browser, tempfile.TemporaryDirectory(prefix="razu-console-") as work:
            if args.screenshot:
                case_busy(browser, razu, work, os.path.abspath(args.screenshot))
                print("saved %s" % args.screenshot)
            elif args.case == "keys":
                case_keys(browser, razu, work)
            else:
                case_busy(browser, razu, work)
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
