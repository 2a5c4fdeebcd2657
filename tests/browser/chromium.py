"""Drives headless Chromium through its DevTools protocol (python3-websockets).

    with Browser() as b:
        page = b.open("http://127.0.0.1:8080/transfer?channel=1")
        page.evaluate("1 + 1")                     # -> 2
        page.evaluate("fetch('/').then(r => r.status)")  # promises are awaited
        page.screenshot("shot.png")

Browser() raises NoBrowser when Chromium is missing or cannot start, so a
test can skip with that message.
"""
import asyncio
import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import websockets

from processes import stop


class NoBrowser(Exception):
    pass


class PageError(Exception):
    pass


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Page:
    def __init__(self, browser, session):
        self._browser = browser
        self._session = session

    def send(self, method, params=None, timeout=30):
        return self._browser._call(method, params or {}, self._session, timeout)

    def evaluate(self, expression, timeout=60):
        """The value of a JavaScript expression; a promise is awaited."""
        r = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                           "returnByValue": True}, timeout)
        if "exceptionDetails" in r:
            d = r["exceptionDetails"]
            raise PageError(d.get("exception", {}).get("description") or d.get("text"))
        return r["result"].get("value")

    def wait_for(self, expression, timeout=30):
        """Waits until the expression is truthy; returns its value."""
        end = time.monotonic() + timeout
        while True:
            v = self.evaluate(expression)
            if v:
                return v
            if time.monotonic() > end:
                raise TimeoutError("page: still false after %ss: %s" % (timeout, expression))
            time.sleep(0.05)

    def pick_files(self, selector, paths):
        """Puts files in the page's <input type=file>, as a user picking them."""
        root = self.send("DOM.getDocument")["root"]["nodeId"]
        node = self.send("DOM.querySelector", {"nodeId": root, "selector": selector})["nodeId"]
        if not node:
            raise PageError("no element matches " + selector)
        self.send("DOM.setFileInputFiles", {"nodeId": node, "files": [os.path.abspath(p) for p in paths]})

    def screenshot(self, path):
        r = self.send("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as f:
            f.write(base64.b64decode(r["data"]))


class Browser:
    def __init__(self, start_timeout=30):
        exe = find_chromium()
        if not exe:
            raise NoBrowser("Chromium is not installed (scripts/setup.sh installs it)")
        self._profile = tempfile.mkdtemp(prefix="razu-chromium-")
        args = [exe, "--headless=new", "--remote-debugging-port=0", "--user-data-dir=" + self._profile,
                "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self._proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, text=True)
        url = self._devtools_url(start_timeout)
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)
        self._ws = self._loop.run_until_complete(websockets.connect(url, max_size=None))
        self._next_id = 0

    def _devtools_url(self, timeout):
        end = time.monotonic() + timeout
        seen = []
        while time.monotonic() < end:
            line = self._proc.stderr.readline()
            if not line:
                break
            seen.append(line.rstrip())
            m = re.search(r"DevTools listening on (ws://\S+)", line)
            if m:
                # Chromium goes on writing to stderr: keep its pipe empty.
                threading.Thread(target=self._proc.stderr.read, daemon=True).start()
                return m.group(1)
        self.close()
        raise NoBrowser("Chromium did not start: " + " | ".join(seen[-5:]))

    def _call(self, method, params, session, timeout):
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        return self._loop.run_until_complete(self._exchange(msg, timeout))

    async def _exchange(self, msg, timeout):
        await self._ws.send(json.dumps(msg))
        async def answer():
            while True:
                r = json.loads(await self._ws.recv())
                if r.get("id") == msg["id"]:
                    if "error" in r:
                        raise PageError("%s: %s" % (msg["method"], r["error"].get("message")))
                    return r.get("result", {})
        return await asyncio.wait_for(answer(), timeout)

    def open(self, url, timeout=30):
        """A new tab at url, once its load event has fired."""
        target = self._call("Target.createTarget", {"url": "about:blank"}, None, timeout)["targetId"]
        session = self._call("Target.attachToTarget", {"targetId": target, "flatten": True}, None,
                             timeout)["sessionId"]
        page = Page(self, session)
        page.send("Page.enable")
        page.send("Page.navigate", {"url": url})
        page.wait_for("document.readyState === 'complete' && location.href !== 'about:blank'", timeout)
        return page

    def save_downloads(self, directory):
        """Files the pages download are saved into directory."""
        self._call("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": directory}, None, 30)

    def close(self):
        ws = getattr(self, "_ws", None)
        if ws is not None:
            try:
                self._loop.run_until_complete(ws.close())
            except Exception:
                pass
            self._loop.close()
            self._ws = None
        stop(self._proc)
        shutil.rmtree(self._profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
