#!/usr/bin/python3
"""The transfer page in headless Chromium against a real razu server.

Each case starts `razu serve --http` with websocket channels, opens its
page /transfer?channel=N in Chromium and drives window.razuTransfer; every
file is compared byte for byte with its source on the other side. razu of
a build tree serves the page's engine from the wasm preset's build. Exits
77 (skipped) only when Chromium cannot start.

    transfer_test.py --razu BIN CASE              (upload, download, resume)
    transfer_test.py --razu BIN --rate MIB...     (upload rates, printed)
"""
import argparse
import base64
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import Browser, NoBrowser, PageError  # noqa: E402
from processes import SKIP, free_port, stop  # noqa: E402

MIB = 1024 * 1024


def wait_listening(port, proc, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("razu ended with status %d before listening" % proc.returncode)
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


class Server:
    """`razu serve --http` in a fresh directory: channel 1 receives into
    inbox/ call after call; channel 2 sends outbox/DL.BIN when there is one.
    Its websocket lines take callers from its own pages only."""

    def __init__(self, razu, work, send_file=None, web_root=None, download_version=None):
        self.razu, self.work, self.web_root = razu, work, web_root
        self.http_port = free_port()
        self.origin = "http://127.0.0.1:%d" % self.http_port
        self.inbox = os.path.join(work, "inbox")
        os.makedirs(self.inbox, exist_ok=True)
        os.makedirs(os.path.join(work, "outbox"), exist_ok=True)
        cfg = "NOMBRE=2\n"
        jobs = "1 shunt receive inbox repeat\n"
        for ch in (1, 2):
            cfg += "VOIE=%d MODEM %d\nDATA=8\nLIGNE=ws-listen:127.0.0.1:%d\n" % (ch, ch, free_port())
        # A download to break off mid-file keeps to version 4: version 5
        # moves the whole file before the page sees its first mebibyte.
        if download_version is not None:
            cfg += "VERSION=%d\n" % download_version
        if send_file is not None:
            with open(os.path.join(work, "outbox", "DL.BIN"), "wb") as f:
                f.write(send_file)
            jobs += "2 shunt send outbox/DL.BIN repeat\n"
        with open(os.path.join(work, "zodida.cfg"), "w") as f:
            f.write(cfg)
        with open(os.path.join(work, "jobs.txt"), "w") as f:
            f.write(jobs)
        self.proc = None
        self.start()

    def page(self, channel):
        return "%s/transfer?channel=%d" % (self.origin, channel)

    def start(self):
        self.log = open(os.path.join(self.work, "razu.log"), "ab")
        web_root = ["--web-root", self.web_root] if self.web_root else []
        self.proc = subprocess.Popen([self.razu, "--plain", "--origin", self.origin, "serve", "--config",
                                      "zodida.cfg", "--jobs", "jobs.txt", "--http", str(self.http_port)] + web_root,
                                     cwd=self.work, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        wait_listening(self.http_port, self.proc)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.log.close()

    def stop(self):
        stop(self.proc)
        self.log.close()

    def received(self, name):
        with open(os.path.join(self.inbox, name), "rb") as f:
            return f.read()

    def log_text(self):
        with open(os.path.join(self.work, "razu.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

def js_files(files):
    """A JavaScript array of {name, bytes} for window.razuTransfer.send."""
    items = ["{name: %s, bytes: Uint8Array.from(atob(%s), c => c.charCodeAt(0))}"
             % (json.dumps(n), json.dumps(base64.b64encode(b).decode())) for n, b in files]
    return "[" + ", ".join(items) + "]"


def send(page, files, timeout=120):
    return page.evaluate("window.razuTransfer.send(%s)" % js_files(files), timeout)


def receive(page, timeout=120):
    """window.razuTransfer.receive() with each file's bytes brought back."""
    r = page.evaluate("window.razuTransfer.receive().then(o => ({status: o.status, files: o.files.map("
                      "f => ({name: f.name, size: f.size, b64: (() => { let s = ''; for (let i = 0; i < f.bytes.length;"
                      " i += 8192) s += String.fromCharCode.apply(null, f.bytes.subarray(i, i + 8192));"
                      " return btoa(s); })()}))}))", timeout)
    for f in r["files"]:
        f["bytes"] = base64.b64decode(f.pop("b64"))
    return r


class Failed(Exception):
    pass


def wait_until(condition, what, timeout=60):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise Failed("not within %d s: %s" % (timeout, what))
        time.sleep(0.01)


def check(cond, what):
    if not cond:
        raise Failed(what)
    print("ok:", what)


def check_received(server, name, data):
    path = os.path.join(server.inbox, name)
    check(os.path.exists(path), "%s is on the server" % name)
    got = server.received(name)
    check(got == data, "%s on the server is identical to its source (%d bytes, got %d)" % (name, len(data), len(got)))


def case_upload(ctx):
    rnd = random.Random(1)
    files = [("one.bin", rnd.randbytes(1)), ("block plus one.dat", rnd.randbytes(1681)),
             ("mebi.bin", rnd.randbytes(MIB))]
    r = send(ctx.page, files)
    print("batch:", json.dumps(r))
    check(r["status"]["success"], "the batch ends with a completion text (%s)" % r["status"]["text"])
    names = ["ONE.BIN", "BLOCK_PLUS_ONE.DAT", "MEBI.BIN"]
    check([(f["sent"], f["sentAs"], f.get("storedAs")) for f in r["files"]] == [(True, n, n) for n in names],
          "every file of the batch is reported sent, with the name the server stored it under")
    for (name, data), stored_as in zip(files, names):
        check_received(ctx.server, stored_as, data)
    # Through the page's own controls: picked, sent, each file listed with
    # the server's name for it.
    picked = []
    for name, data in (("Rapport été.txt", rnd.randbytes(3000)), ("b.bin", rnd.randbytes(10))):
        picked.append(os.path.join(ctx.work, name))
        with open(picked[-1], "wb") as f:
            f.write(data)
    ctx.page.pick_files("#pick", picked)
    shown = ctx.page.evaluate("(async () => { document.getElementById('send').click();"
                              " while (document.getElementById('outcome').textContent === '')"
                              " await new Promise(r => setTimeout(r, 50));"
                              " return [document.getElementById('outcome').textContent,"
                              " ...Array.from(document.querySelectorAll('#files li')).map(li => li.textContent)]; })()",
                              120)
    check(shown == ["done", "Rapport été.txt (3000 bytes): sent as RAPPORT_éTé.TXT, stored by the server as RAPPORT_éTé.TXT",
                    "b.bin (10 bytes): sent as B.BIN, stored by the server as B.BIN"],
          "the Send button sends the picked files and lists them (%s)" % shown)
    with open(picked[0], "rb") as f:
        check_received(ctx.server, "RAPPORT_éTé.TXT", f.read())
    # One by one, the same name again: the server keeps the complete copy and
    # takes the next free name, which the page reports.
    again = rnd.randbytes(1681)
    r = send(ctx.page, [("one.bin", again)])
    check(r["status"]["success"] and r["files"][0]["sent"], "a single file is sent (%s)" % r["status"]["text"])
    check(r["files"][0].get("storedAs") == "ONE____1.BIN", "the page names the server's new name (%s)" % r["files"])
    check_received(ctx.server, "ONE.BIN", files[0][1])
    check_received(ctx.server, "ONE____1.BIN", again)
    # An empty file in a batch is left out; the files after it still go.
    r = send(ctx.page, [("a.bin", b"a"), ("empty.bin", b""), ("c.bin", b"c")])
    check([(f["sent"], f.get("storedAs")) for f in r["files"]] == [(True, "A.BIN"), (False, None), (True, "C.BIN")],
          "a batch's empty file alone is reported not sent (%s)" % r["files"])
    check_received(ctx.server, "C.BIN", b"c")
    # A second transfer while one runs is refused; the first one is unharmed.
    r = ctx.page.evaluate("(async () => { const t = window.razuTransfer; const first = t.send(%s);"
                          " const refused = await t.receive().then(() => '', e => e.message);"
                          " return {refused, first: await first}; })()" % js_files([("two.bin", again)]), 120)
    check(r["refused"] == "a transfer is already running on this page", "a second transfer at once is refused")
    check(r["first"]["status"]["success"], "the transfer running meanwhile completes")
    check_received(ctx.server, "TWO.BIN", again)
    # An empty file alone is not sent, and does not call the server: the
    # protocol carries none.
    r = send(ctx.page, [("empty.txt", b"")])
    check(r["status"] == {"text": "empty files are not sent", "success": False} and not r["files"][0]["sent"],
          "an empty file is refused by the page (%s)" % r["status"])
    # A second page on a channel busy with a caller is turned away with a
    # clear error; the first caller's transfer goes on.
    busy = rnd.randbytes(MIB)
    ctx.page.evaluate("window.razuTransfer.send(%s).then(r => { window.firstCaller = r; }), 0"
                      % js_files([("busy.bin", busy)]), 120)
    wait_until(lambda: os.path.exists(os.path.join(ctx.server.inbox, "BUSY.BIN")), "the first caller's upload began")
    other = ctx.open(1)
    refused = other.evaluate("window.razuTransfer.send([{name: 'late.bin', bytes: new Uint8Array(9)}])"
                             ".then(() => '', e => e.message)", 60)
    check(refused.startswith("the line ws://127.0.0.1:") and refused.endswith("refused or closed the connection"),
          "a second caller is told the line refused it (%s)" % refused)
    check(ctx.page.wait_for("window.firstCaller", 60)["status"]["success"], "the first caller's upload completes")
    check_received(ctx.server, "BUSY.BIN", busy)
    # The engine failing mid-file (here made to throw, as on running out of
    # memory) rejects the transfer rather than leaving it pending, and the
    # next transfer loads a fresh engine. (A first call, outside any
    # transfer, puts the export itself in place of its lazy binding.)
    faulty = ctx.open(1)
    failures = ctx.server.log_text().count("end: failed")
    faulty.evaluate("(() => { const load = window.createRazuTransfer; let first = true;"
                    " window.createRazuTransfer = async () => { const M = await load(); if (!first) return M;"
                    " first = false; M._razu_cycle(); const cycle = M._razu_cycle; let n = 0;"
                    " M._razu_cycle = () => { if (++n > 20) throw new Error('out of memory'); return cycle(); };"
                    " return M; }; })()")
    failed = faulty.evaluate("window.razuTransfer.send(%s).then(() => '', e => e.message)"
                             % js_files([("fault.bin", busy)]), 60)
    check(failed.startswith("the transfer engine stopped: out of memory"), "an engine failure is reported (%s)" % failed)
    # The server's side of the broken session ends once its own wait runs out.
    wait_until(lambda: ctx.server.log_text().count("end: failed") > failures, "the server ended the broken session")
    r = send(faulty, [("after.bin", again)])
    check(r["status"]["success"], "the next transfer runs on a fresh engine (%s)" % r["status"]["text"])
    check_received(ctx.server, "AFTER.BIN", again)
    # A channel that is not on the server.
    refused = ctx.browser.open(ctx.server.page(9)).evaluate("window.razuTransfer.receive().then(() => '', e => e.message)")
    check(refused == "channel 9 is not on this server", "a page for a channel the server lacks says so (%s)" % refused)


def case_download(ctx):
    data = random.Random(2).randbytes(MIB + 1681)
    ctx.restart(send_file=data)
    page = ctx.open(2)
    offer = page.wait_for("document.getElementById('job').textContent", 10)
    check(offer == "This channel offers DL.BIN: press Receive.", "the page says what the channel offers (%s)" % offer)
    console = ctx.browser.open(ctx.server.origin + "/")
    links = console.wait_for("(() => { const a = [...document.querySelectorAll('#channels td.line a')];"
                             " return a.length === 2 && a.map(x => x.getAttribute('href')); })()", 10)
    check(links == ["/transfer?channel=1", "/transfer?channel=2"],
          "the console page links each websocket channel to its transfer page (%s)" % links)
    r = receive(page)
    check(r["status"]["success"], "the download ends with a completion text (%s)" % r["status"]["text"])
    check([f["name"] for f in r["files"]] == ["DL.BIN"], "the page received DL.BIN")
    got = r["files"][0]["bytes"]
    check(got == data and r["files"][0]["size"] == len(data),
          "the download is identical to its source (%d bytes, got %d)" % (len(data), len(got)))
    # The receive button offers the file as a link, which the browser
    # downloads as any other.
    links = page.evaluate("(async () => { document.getElementById('receive').click();"
                          " while (document.getElementById('outcome').textContent === '')"
                          " await new Promise(r => setTimeout(r, 50));"
                          " return Array.from(document.querySelectorAll('#files a')).map(a => a.download); })()",
                          120)
    check(links == ["DL.BIN"], "the receive button offers the file as a download link (%s)" % links)
    downloads = os.path.join(ctx.work, "downloads")
    os.makedirs(downloads)
    ctx.browser.save_downloads(downloads)
    page.evaluate("document.querySelector('#files a').click()")
    saved = os.path.join(downloads, "DL.BIN")
    wait_until(lambda: os.path.exists(saved), "the browser saved DL.BIN", 30)
    with open(saved, "rb") as f:
        check(f.read() == data, "the browser saved the download, identical to its source")


def case_resume(ctx):
    data = random.Random(3).randbytes(4 * MIB)
    partial = os.path.join(ctx.server.inbox, "BIG.BIN")
    ctx.page.evaluate("window.big = %s, 0" % js_files([("big.bin", data)]), 120)
    ctx.page.evaluate("window.razuTransfer.send(window.big).then(r => { window.firstTry = r; }), 0")
    # The server goes away mid-file (killed: nothing of it closes the file).
    wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) >= MIB, "the upload reached 1 MiB")
    ctx.server.kill()
    size_at_kill = os.path.getsize(partial)
    first = ctx.page.wait_for("window.firstTry", 60)
    check(not first["status"]["success"], "the broken upload is reported failed (%s)" % first["status"]["text"])
    check(size_at_kill < len(data), "the server holds an incomplete copy (%d of %d bytes)" % (size_at_kill, len(data)))
    ctx.server.start()
    r = ctx.page.evaluate("window.razuTransfer.send(window.big)", 180)
    check(r["status"]["success"] and r["files"][0].get("storedAs") == "BIG.BIN",
          "sending again completes the server's copy (%s)" % r)
    check_received(ctx.server, "BIG.BIN", data)
    check(os.listdir(ctx.server.inbox) == ["BIG.BIN"], "the incomplete copy was completed, not received anew")
    log = ctx.server.log_text()
    check("reconst" in log or "reprise" in log, "the server resumed the copy it held")

    # A download broken off the same way resumes from the page's own
    # incomplete copy while the page stays open.
    data = random.Random(4).randbytes(4 * MIB)
    ctx.restart(send_file=data, download_version=4)
    page = ctx.open(2)
    page.evaluate("window.razuTransfer.receive(p => { window.got = p.done; })"
                  ".then(r => { window.firstGet = {status: r.status, files: r.files.length}; }), 0")
    wait_until(lambda: (page.evaluate("window.got") or 0) >= MIB, "the download reached 1 MiB")
    ctx.server.kill()
    first = page.wait_for("window.firstGet", 60)
    check(not first["status"]["success"] and first["files"] == 0,
          "the broken download is reported failed, with no file (%s)" % first)
    log_before = len(ctx.server.log_text())
    ctx.server.start()
    r = receive(page)
    check(r["status"]["success"] and [f["name"] for f in r["files"]] == ["DL.BIN"],
          "receiving again completes the download (%s)" % r["status"]["text"])
    check(r["files"][0]["bytes"] == data, "the resumed download is identical to its source")
    check("[2] E4 reconst." in ctx.server.log_text()[log_before:], "the server resumed from the page's copy")


def case_noengine(browser, razu, work):
    """A web root without the engine (the pages' sources alone): razu says
    so when it starts, and the page tells its user, its buttons off."""
    sources = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web")
    server = Server(razu, work, web_root=sources)
    try:
        wait_until(lambda: "no transfer page engine" in server.log_text(), "razu notes the missing engine", 10)
        page = browser.open(server.page(1))
        shown = page.wait_for("(() => { const e = document.getElementById('engine');"
                              " return !e.hidden && [e.textContent, document.getElementById('send').disabled,"
                              " document.getElementById('receive').disabled]; })()", 10)
        check(shown[0].startswith("This razu was built without the transfer engine") and shown[1] and shown[2],
              "the page says it cannot work, its buttons off (%s)" % shown)
        refused = page.evaluate("window.razuTransfer.receive().then(() => '', e => e.message)")
        check(refused == shown[0], "a scripted transfer is refused with the same words")
    finally:
        server.stop()


def measure_rates(ctx, sizes, runs=3):
    """Upload rates, the median of runs: each file is put in the page first;
    the page times its own send() up to the engine's last cycle (the
    promise itself resolves once the server's events named the file)."""
    for mib in sizes:
        data = random.Random(mib).randbytes(mib * MIB)
        ctx.page.evaluate("window.rateBytes = %s[0].bytes, 0" % js_files([("rate", data)]), 120)
        seconds = []
        for run in range(runs):
            name = "RATE%d_%d.BIN" % (mib, run)
            r = ctx.page.evaluate("(async () => { let last = 0; const t0 = performance.now();"
                                  " const r = await window.razuTransfer.send([{name: %s, bytes: window.rateBytes}],"
                                  " () => { last = performance.now(); });"
                                  " r.ms = last - t0; return r; })()" % json.dumps(name), 600)
            check(r["status"]["success"], "%d MiB sent (%s)" % (mib, r["status"]["text"]))
            check_received(ctx.server, name, data)
            seconds.append(r["ms"] / 1000)
        median = sorted(seconds)[runs // 2]
        print("rate: %d MiB in %s s: median %.2f s, %.2f MiB/s"
              % (mib, " ".join("%.2f" % t for t in seconds), median, mib / median))


class Context:
    def __init__(self, args, browser, work):
        self.args, self.browser, self.work = args, browser, work
        self.server = None
        self.page = None
        self.restart()

    def restart(self, send_file=None, download_version=None):
        if self.server:
            self.server.stop()
        self.server = Server(self.args.razu, self.work, send_file, download_version=download_version)
        self.page = self.open(1)

    def open(self, channel):
        page = self.browser.open(self.server.page(channel))
        check(page.evaluate("typeof createRazuTransfer === 'function'"),
              "razu serves the page's engine razu-transfer.js (the wasm preset has built it)")
        return page

    def close(self):
        if self.server:
            self.server.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--razu", required=True)
    ap.add_argument("--rate", type=int, nargs="*")
    ap.add_argument("case", nargs="?", choices=["upload", "download", "resume", "noengine"])
    args = ap.parse_args()
    args.razu = os.path.abspath(args.razu)
    try:
        browser = Browser()
    except NoBrowser as e:
        print("SKIP:", e)
        return SKIP
    work = tempfile.mkdtemp(prefix="razu-transfer-")
    ctx = None
    try:
        if args.case == "noengine":
            case_noengine(browser, args.razu, work)
            print("PASS")
            shutil.rmtree(work, ignore_errors=True)
            return 0
        ctx = Context(args, browser, work)
        if args.rate:
            measure_rates(ctx, args.rate)
        else:
            {"upload": case_upload, "download": case_download, "resume": case_resume}[args.case](ctx)
        print("PASS")
        shutil.rmtree(work, ignore_errors=True)
        return 0
    except (Failed, PageError, TimeoutError, RuntimeError) as e:
        print("FAIL:", e)
        print("the server's directory is kept:", work)
        if ctx and ctx.server:
            print(ctx.server.log_text()[-3000:])
        return 1
    finally:
        if ctx:
            ctx.close()
        browser.close()


if __name__ == "__main__":
    sys.exit(main())
