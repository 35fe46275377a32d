#!/usr/bin/env python3
"""The console's pages against a fleet of DEVICES devices and against one
of REFERENCE devices, measured in the same run on the same build: each
page's median time over ROUNDS requests, the ratio of the large fleet's to
the reference's, and the server's peak memory (VmHWM) while it served the
pages: started afresh (clear_refs) after the sign-in, so neither the
server's start nor the operator's password hash, nor the other fleet's
pages (a server of its own), is in it.
The fleet is written straight into a fresh SQLite database (accounts,
device records, tags, outcomes, check-ins and a log index), as months of
updates would leave it; the operator signs in once through the form.
    bench/console_pages.py SERVER_BINARY RESULTS_MD"""
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

server, results = sys.argv[1], sys.argv[2]
devices = int(os.environ.get("DEVICES", "100000"))
reference = int(os.environ.get("REFERENCE", "1000"))
rounds = int(os.environ.get("ROUNDS", "20"))

PAGES = [
    ("fleet at a glance", "/console"),
    ("devices, first page", "/console/devices"),
    ("devices, last page", None),  # filled in per fleet
    ("devices, serial search", "/console/devices?q=0042"),
    ("one device", "/console/device?serial=JOV-00000042"),
    ("releases and rollouts", "/console/releases"),
    ("audit log", "/console/audit"),
]


def run(*args, stdin=None, database):
    subprocess.run([server, *args, "--database", database], input=stdin, text=True, check=True,
                   capture_output=True)


def seed(database, count):
    run("operator", "add", "bench", "--role", "operator", stdin="bench-password-1\n", database=database)
    now = int(time.time())
    db = sqlite3.connect(database)
    serials = ["JOV-%08d" % i for i in range(count)]
    db.executemany("INSERT INTO accounts (serial, hash, updated) VALUES (?, '$argon2id$v=19$m=1,t=1,p=1$x$y', ?)",
                   [(s, now) for s in serials])
    db.executemany(
        "INSERT INTO devices (serial, first_check, last_check, client_version, list_entries, list_bytes, files_sent, "
        "bytes_sent, update_ended, update_ended_at, logs_received, log_bytes, last_log) "
        "VALUES (?, ?, ?, '1.4.2', 2000, 500000000, 12, 3000000, 1, ?, 3, 30000, ?)",
        [(s, now - 86400 * 30, now - i % 86400, now - i % 86400, now - i % 86400) for i, s in enumerate(serials)])
    db.executemany("INSERT INTO device_tags (serial, name, value) VALUES (?, 'model', ?)",
                   [(s, "JOV-R2" if i % 2 else "JOV-R1") for i, s in enumerate(serials)])
    db.executemany(
        "INSERT INTO update_outcomes (serial, release_id, sent_at, files_sent, ended_at, outcome, reason, confirmed_at) "
        "VALUES (?, 1, ?, 12, ?, ?, '', 0)",
        [(s, now - i % 86400, now - i % 86400 + 60, "failed" if i % 50 == 0 else "succeeded")
         for i, s in enumerate(serials)])
    db.executemany("INSERT INTO check_ins (serial, at, client_version) VALUES (?, ?, '1.4.2')",
                   [(s, now - i % 86400) for i, s in enumerate(serials)])
    db.executemany("INSERT INTO logs (serial, path, size, received) VALUES (?, ?, 10000, ?)",
                   [(s, "day%d/run.log" % k, now - k) for s in serials[:1000] for k in range(3)])
    db.commit()
    db.close()


class Session:
    """The browser's part: its cookies (Secure ones too, as a browser sends
    them to a loopback address, which Python's cookie jar does not)."""

    def __init__(self, base):
        self.base = base
        self.cookies = {}

    def open(self, path, data=None):
        request = urllib.request.Request(self.base + path, data)
        if self.cookies:
            request.add_header("Cookie", "; ".join("%s=%s" % c for c in self.cookies.items()))
        with urllib.request.build_opener(NoRedirect).open(request) as reply:
            for header in reply.headers.get_all("Set-Cookie") or []:
                name, _, rest = header.partition("=")
                self.cookies[name] = rest.split(";")[0]
            return reply.read()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def http_error_303(self, req, fp, code, msg, headers):
        return fp


def measure(count, work):
    database = os.path.join(work, "fleet-%d.db" % count)
    seed(database, count)
    logs = os.path.join(work, "logs")
    catalog = os.path.join(work, "catalog")
    os.makedirs(logs, exist_ok=True)
    os.makedirs(catalog, exist_ok=True)
    with open(os.path.join(catalog, "a.txt"), "w") as f:
        f.write("a\n")
    process = subprocess.Popen([server, "serve", "--catalog", catalog, "--database", database, "--logs", logs,
                                "--listen", "127.0.0.1", "--port", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        base = "http://127.0.0.1:" + process.stdout.readline().strip()
        session = Session(base)
        form = session.open("/console/login").decode()
        csrf = re.search(r'name="csrf" value="([^"]+)"', form).group(1)
        session.open("/console/login", urllib.parse.urlencode(
            {"csrf": csrf, "name": "bench", "password": "bench-password-1"}).encode())
        with open("/proc/%d/clear_refs" % process.pid, "w") as refs:
            refs.write("5")
        times = {}
        for name, path in PAGES:
            if path is None:
                path = "/console/devices?page=%d" % ((count - 1) // 50)
            samples = []
            for _ in range(rounds):
                start = time.perf_counter()
                body = session.open(path)
                samples.append(time.perf_counter() - start)
                if b"<h1>" not in body:
                    raise SystemExit("%s did not answer a page" % path)
            times[name] = (statistics.median(samples) * 1000, max(samples) * 1000)
        with open("/proc/%d/status" % process.pid) as f:
            peak = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) / 1024
        return times, peak
    finally:
        process.terminate()
        process.wait()


def main():
    with tempfile.TemporaryDirectory(prefix="jov-bench-console.") as work:
        small, small_peak = measure(reference, work)
        large, large_peak = measure(devices, work)
    rows = "\n".join("| %s | %.1f ms | %.1f ms | %.2f | %.1f ms |" %
                     (name, small[name][0], large[name][0], large[name][0] / small[name][0], large[name][1])
                     for name, _ in PAGES)
    section = """## The console with a large fleet

`bench/run-console` (ROUNDS=%d, the median of each): the console's pages signed in as an operator, one
instance on SQLite, against a fleet of %d devices and one of %d, in the same run (each device with a
record, a tag, an update outcome and a check-in of the last day; 1,000 of them with three logs).

The fleet at a glance is read afresh at most every 10 s and shared by the pages opened meanwhile: its
slowest time is that reading.

| Page | %d devices | %d devices | ratio | slowest, %d devices |
|---|---|---|---|---|
%s
| server's peak memory serving the pages (VmHWM, started afresh after the sign-in) | %.0f MiB | %.0f MiB | %.2f | |
""" % (rounds, devices, reference, reference, devices, devices, rows, small_peak, large_peak, large_peak / small_peak)
    text = open(results).read()
    pattern = re.compile(r"## The console with a large fleet\n.*?(?=\n## |\Z)", re.S)
    text = pattern.sub(section.rstrip() + "\n", text) if pattern.search(text) else text.rstrip() + "\n\n" + section
    open(results, "w").write(text)
    print(section)


main()
