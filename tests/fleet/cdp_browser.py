"""Headless Chromium driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: fd 3 in, fd 4 out, NUL-separated JSON), so a
test can act in the browser as a person would: open a page, fill a form,
press a button, read the page, take a screenshot. Standard library only."""
import base64
import json
import os
import subprocess
import time


class Browser:
    def __init__(self, profile_dir, downloads_dir=None):
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        # bash puts the pipes where Chromium looks for them (dash takes one-digit
        # descriptors only).
        command = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                   "--no-first-run", "--remote-debugging-pipe", "--user-data-dir=" + profile_dir,
                   "--window-size=1400,1000", "about:blank"]
        self._process = subprocess.Popen(
            ["bash", "-c", 'exec "$@" 3<&%d 4>&%d' % (to_browser_r, from_browser_w), "sh"] + command,
            pass_fds=(to_browser_r, from_browser_w), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        self.events = []
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self._session = self.call("Target.attachToTarget", targetId=page["targetId"], flatten=True)["sessionId"]
        self.page("Page.enable")
        self.page("Network.enable")
        if downloads_dir:
            self.call("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads_dir, eventsEnabled=True)

    def accept_language(self, languages):
        """Asks for pages in `languages` (an Accept-Language value) from now on."""
        agent = self.call("Browser.getVersion")["userAgent"]
        self.page("Network.setUserAgentOverride", userAgent=agent, acceptLanguage=languages)

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)

    def _send(self, message):
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")

    def _receive(self, deadline):
        while b"\0" not in self._buffer:
            if time.time() > deadline:
                raise TimeoutError("Chromium did not answer")
            chunk = os.read(self._from_browser, 1 << 20)
            if not chunk:
                raise RuntimeError("Chromium closed its pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=None, timeout=30, **params):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        self._send(message)
        deadline = time.time() + timeout
        while True:
            reply = self._receive(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def page(self, method, **params):
        return self.call(method, session=self._session, **params)

    def wait_for_event(self, method, timeout=30, match=lambda params: True):
        deadline = time.time() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method and match(event.get("params", {})):
                    del self.events[i]
                    return event["params"]
            self.events.append(self._receive(deadline))

    def _load(self, action):
        self.events.clear()
        action()
        self.wait_for_event("Page.loadEventFired")

    def open(self, url):
        self._load(lambda: self.page("Page.navigate", url=url))

    def evaluate(self, expression):
        result = self.page("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError("in the page: " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def fill(self, selector, value):
        self.evaluate("document.querySelector(%s).value = %s" % (json.dumps(selector), json.dumps(value)))

    def click_and_wait(self, selector):
        """Presses a button or link that loads a new page."""
        self._load(lambda: self.evaluate("document.querySelector(%s).click()" % json.dumps(selector)))

    def html(self):
        return self.evaluate("document.documentElement.outerHTML")

    def url(self):
        return self.evaluate("location.href")

    def screenshot(self, path):
        data = self.page("Page.captureScreenshot", format="png", captureBeyondViewport=True)["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def last_status(self, url_part):
        """The HTTP status of the latest response whose URL holds url_part."""
        for event in reversed(self.events):
            if event.get("method") == "Network.responseReceived":
                response = event["params"]["response"]
                if url_part in response["url"]:
                    return response["status"]
        return None
