#!/usr/bin/env python3
"""What history_retention_test checks on a running service against the
generator's manifest (bench/history/make-history), over HTTP only:

    history_checks.py service BASE TOKEN MANIFEST SNAPSHOT
        the API's and the console's fleet figures, the sample devices'
        pages (updates, logs and each log's bytes as generated), the
        status page and a few update checks; the figures the console
        showed are written to SNAPSHOT
    history_checks.py checking BASE MANIFEST STOP OUT
        update checks one after another until the file STOP appears (at
        most 10 minutes); writes "ok N failed M" to OUT

BASE is http://127.0.0.1:PORT, TOKEN a viewer's API token. Every mismatch
is printed; the exit status is 1 when there was one."""

import base64
import hashlib
import html
import json
import os
import random
import re
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

problems = []


def expect(what, got, wanted):
    if got != wanted:
        problems.append(f"{what}: {got!r}, expected {wanted!r}")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def http_error_303(self, req, fp, code, msg, headers):
        return fp


class Browser:
    """The console's sign-in and pages, with the session cookie (Secure,
    which a browser sends to a loopback address)."""

    def __init__(self, base):
        self.base = base
        self.cookies = {}

    def open(self, path, data=None, headers=None):
        request = urllib.request.Request(self.base + path, data, headers or {})
        if self.cookies:
            request.add_header("Cookie", "; ".join("%s=%s" % c for c in self.cookies.items()))
        with urllib.request.build_opener(NoRedirect).open(request, timeout=60) as reply:
            for header in reply.headers.get_all("Set-Cookie") or []:
                name, _, rest = header.partition("=")
                self.cookies[name] = rest.split(";")[0]
            return reply.read()

    def sign_in(self, name, password):
        form = self.open("/console/login").decode()
        csrf = re.search(r'name="csrf" value="([^"]+)"', form).group(1)
        self.open("/console/login", urllib.parse.urlencode({"csrf": csrf, "name": name, "password": password}).encode())
        if "jov_console" not in self.cookies:
            raise SystemExit(f"history_checks: {name} could not sign in to the console")


def api(base, token, path):
    request = urllib.request.Request(base + path, headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(request, timeout=60) as reply:
        return json.loads(reply.read())


def table(page, table_id):
    """The body rows of the page's table of that id, each a list of cell texts."""
    found = re.search(r'<table id="%s">.*?<tbody>(.*?)</tbody>' % re.escape(table_id), page, re.S)
    if not found:
        problems.append(f"no table {table_id}")
        return []
    rows = re.findall(r"<tr>(.*?)</tr>", found.group(1), re.S)
    return [[html.unescape(re.sub(r"<[^>]*>", "", cell)) for cell in re.findall(r"<td[^>]*>(.*?)</td>", row, re.S)]
            for row in rows]


def counts(rows):
    return {row[0]: int(row[1]) for row in rows}


def check_figures(base, token, manifest, console):
    wanted = manifest["figures"]
    fleet = api(base, token, "/api/v1/fleet")
    for name in ("accounts", "devices", "log_files", "log_bytes", "devices_by_release", "devices_by_outcome",
                 "devices_by_group", "rollouts_by_state"):
        expect("API fleet " + name, fleet[name], wanted[name])
    page = console.open("/console").decode()
    summary = re.search(r'<p id="summary">([^<]*)', page)
    expect("console summary", summary.group(1).split(";")[0] if summary else None,
           f"{wanted['accounts']} accounts, {wanted['devices']} devices with a record, "
           f"{wanted['log_files']} logs stored ({wanted['log_bytes']} bytes)")
    shown = {"devices_by_release": counts(table(page, "by-release")),
             "devices_by_outcome": counts(table(page, "by-outcome")),
             "devices_by_group": counts(table(page, "by-group")),
             "rollouts_by_state": counts(table(page, "rollout-states"))}
    for name, value in shown.items():
        expect("console " + name, value, wanted[name])
    return {"summary": summary.group(1).split(";")[0] if summary else None, **shown}


def check_samples(base, token, manifest, console):
    for serial, wanted in manifest["samples"].items():
        device = api(base, token, "/api/v1/device?serial=" + serial)
        expect(serial + " group", device["group"], wanted["group"])
        expect(serial + " pin", device["pinned_release"], wanted["pinned"])
        expect(serial + " release sent last", device["device"]["release"], wanted["release"])
        expect(serial + " its outcome", device["device"]["outcome"], wanted["outcome"])
        expect(serial + " updates", sorted([u["release"], u["outcome"]] for u in device["updates"]), wanted["updates"])
        expect(serial + " logs", sorted(log["path"] for log in device["logs"]), wanted["logs"])
        page = console.open("/console/device?serial=" + serial).decode()
        expect(serial + " console updates", sorted([int(row[0]), row[4]] for row in table(page, "updates")),
               wanted["updates"])
        expect(serial + " console logs", sorted(row[0] for row in table(page, "logs")), wanted["logs"])
        for log in device["logs"]:
            sent = console.open("/console/log?" + urllib.parse.urlencode({"serial": serial, "path": log["path"]}))
            expect(f"{serial} log {log['path']}", (len(sent), hashlib.sha256(sent).hexdigest()),
                   (log["size"], wanted["log_digests"].get(log["path"])))


def check_status(base, manifest):
    credentials = base64.b64encode(f"otto:{manifest['operator_password']}".encode()).decode()
    request = urllib.request.Request(base + "/status", headers={"Authorization": "Basic " + credentials})
    with urllib.request.urlopen(request, timeout=60) as reply:
        page = reply.read().decode()
    rows = len(re.findall(r"<td>HIST-\d+</td>", page))
    expect("status page's devices", rows, manifest["figures"]["devices"])


def update_check(base, serial, password):
    """True when the device logged in and got its release's list."""
    body = urllib.parse.urlencode({"serial": serial, "pwd": password, "batch": "1", "clientversion": "304"}).encode()
    try:
        with urllib.request.urlopen(base + "/script/update.php", body, timeout=60) as reply:
            return reply.status == 200 and reply.read(1) == b"L"
    except (OSError, urllib.error.HTTPError):
        return False


def check_updates(base, manifest, count):
    rnd = random.Random(1)
    for _ in range(count):
        serial = "HIST-%05d" % rnd.randint(1, manifest["devices"])
        if not update_check(base, serial, manifest["password"]):
            problems.append(f"the update check of {serial} got no list")


def service(base, token, manifest_file, snapshot):
    with open(manifest_file) as f:
        manifest = json.load(f)
    console = Browser(base)
    console.sign_in("otto", manifest["operator_password"])
    shown = check_figures(base, token, manifest, console)
    check_samples(base, token, manifest, console)
    check_status(base, manifest)
    check_updates(base, manifest, 5)
    with open(snapshot, "w") as f:
        json.dump(shown, f, indent=1)


def checking(base, manifest_file, stop, out):
    with open(manifest_file) as f:
        manifest = json.load(f)
    rnd = random.Random(2)
    ok = failed = 0
    deadline = time.monotonic() + 600
    while not os.path.exists(stop) and time.monotonic() < deadline:
        serial = "HIST-%05d" % rnd.randint(1, manifest["devices"])
        if update_check(base, serial, manifest["password"]):
            ok += 1
        else:
            failed += 1
    with open(out, "w") as f:
        f.write(f"ok {ok} failed {failed}\n")


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "service" and len(sys.argv) == 6:
        service(*sys.argv[2:])
    elif mode == "checking" and len(sys.argv) == 6:
        checking(*sys.argv[2:])
    else:
        raise SystemExit(__doc__)
    for problem in problems:
        print("history_checks: " + problem, file=sys.stderr)
    sys.exit(1 if problems else 0)


main()
