#!/usr/bin/env python3
"""What history_retention_test checks against the generator's manifest
(bench/history/make-history):

    history_checks.py service BASE TOKEN MANIFEST SNAPSHOT
        over HTTP: the API's and the console's fleet figures, the sample
        devices' pages (updates, logs and each log's bytes as generated),
        the status page and a few update checks; the console's figures
        are written to SNAPSHOT
    history_checks.py service BASE TOKEN MANIFEST SNAPSHOT LOGS_DAYS OUTCOMES_DAYS
        the same once the retention policy cut the history at those ages:
        the devices' updates and logs as the manifest says the cut leaves
        them, the figures as SNAPSHOT holds them
    history_checks.py cut DATABASE MANIFEST LOGS STORE LOGS_DAYS OUTCOMES_DAYS RELEASES_DAYS AUDIT_DAYS
        the database and the folders after that cut: each kind's rows by
        the manifest's counts by age, the log files and the content
        store's files exactly those of the rows and releases kept
    history_checks.py checking BASE MANIFEST STOP OUT
        update checks one after another until the file STOP appears (at
        most 10 minutes); writes "ok N failed M" to OUT

Update checks are made by devices whose checks change no figure (the
manifest's "steady" ones). BASE is http://127.0.0.1:PORT, TOKEN a viewer's
API token. Every mismatch is printed; the exit status is 1 when there was
one."""

import base64
import hashlib
import html
import json
import os
import random
import re
import subprocess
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


def older(manifest, kind, days):
    """How many of a kind the manifest counts at `days` or more."""
    return sum(n for age, n in manifest["by_age"][kind].items() if int(age) >= days)


def check_figures(base, token, manifest, console, cut, before):
    wanted = dict(manifest["figures"])
    if cut:
        # What the console showed before, the logs' counts too: they count
        # every log received, whatever the cut removed since.
        wanted.update(before)
    fleet = api(base, token, "/api/v1/fleet")
    for name in ("accounts", "devices", "log_files", "log_bytes", "devices_by_release", "devices_by_outcome",
                 "devices_by_group", "rollouts_by_state"):
        expect("API fleet " + name, fleet[name], wanted[name])
    page = console.open("/console").decode()
    summary = re.search(r'<p id="summary">([^<]*)', page)
    expect("console summary", summary.group(1).split(";")[0] if summary else None,
           f"{wanted['accounts']} accounts, {wanted['devices']} devices with a record, "
           f"{wanted['log_files']} logs received ({wanted['log_bytes']} bytes)")
    shown = {"devices_by_release": counts(table(page, "by-release")),
             "devices_by_outcome": counts(table(page, "by-outcome")),
             "devices_by_group": counts(table(page, "by-group")),
             "rollouts_by_state": counts(table(page, "rollout-states"))}
    for name, value in shown.items():
        expect("console " + name, value, wanted[name])
    return shown


def check_samples(base, token, manifest, console, cut):
    for serial, wanted in manifest["samples"].items():
        updates, logs = wanted["updates"], wanted["logs"]
        if cut:
            # An update goes once it is old enough (never the latest), a log likewise.
            updates = [u for u in updates
                       if wanted["update_ages"][str(u[0])] is None or wanted["update_ages"][str(u[0])] < cut[1]]
            logs = [path for path in logs if wanted["log_ages"][path] < cut[0]]
        device = api(base, token, "/api/v1/device?serial=" + serial)
        expect(serial + " group", device["group"], wanted["group"])
        expect(serial + " pin", device["pinned_release"], wanted["pinned"])
        expect(serial + " release sent last", device["device"]["release"], wanted["release"])
        expect(serial + " its outcome", device["device"]["outcome"], wanted["outcome"])
        expect(serial + " updates", sorted([u["release"], u["outcome"]] for u in device["updates"]), updates)
        expect(serial + " logs", sorted(log["path"] for log in device["logs"]), logs)
        page = console.open("/console/device?serial=" + serial).decode()
        expect(serial + " console updates", sorted([int(row[0]), row[4]] for row in table(page, "updates")), updates)
        expect(serial + " console logs", sorted(row[0] for row in table(page, "logs")), logs)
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
        serial = rnd.choice(manifest["steady"])
        if not update_check(base, serial, manifest["password"]):
            problems.append(f"the update check of {serial} got no list")


def service(base, token, manifest_file, snapshot, logs_days=None, outcomes_days=None):
    with open(manifest_file) as f:
        manifest = json.load(f)
    cut = (int(logs_days), int(outcomes_days)) if logs_days is not None else None
    before = None
    if cut:
        with open(snapshot) as f:
            before = json.load(f)
    console = Browser(base)
    console.sign_in("otto", manifest["operator_password"])
    shown = check_figures(base, token, manifest, console, cut, before)
    check_samples(base, token, manifest, console, cut)
    check_status(base, manifest)
    check_updates(base, manifest, 5)
    if not cut:
        with open(snapshot, "w") as f:
            json.dump(shown, f, indent=1)


def psql(database, sql):
    done = subprocess.run(["psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", database, "-c", sql],
                          capture_output=True, text=True, check=True)
    return [line.split("|") for line in done.stdout.splitlines()]


def files_below(root):
    found = set()
    for folder, _, names in os.walk(root):
        found.update(os.path.relpath(os.path.join(folder, name), root) for name in names)
    return found


def cut(database, manifest_file, logs_root, store_root, logs_days, outcomes_days, releases_days, audit_days):
    with open(manifest_file) as f:
        manifest = json.load(f)
    logs_days, outcomes_days = int(logs_days), int(outcomes_days)
    releases_days, audit_days = int(releases_days), int(audit_days)
    rows = manifest["rows"]

    # Logs: the index and the files, the same ones.
    indexed = psql(database, "SELECT serial, path, size FROM logs")
    expect("logs kept", len(indexed), rows["logs"] - older(manifest, "logs", logs_days))
    expect("log bytes kept", sum(int(size) for _, _, size in indexed),
           manifest["figures"]["log_bytes"] - older(manifest, "log_bytes", logs_days))
    on_disk = files_below(logs_root)
    kept = {os.path.join(serial, *path.split("/")) for serial, path, _ in indexed}
    expect("log files left without their rows", sorted(on_disk - kept)[:5], [])
    expect("logs kept without their files", sorted(kept - on_disk)[:5], [])

    # Outcomes and memberships.
    expect("outcomes kept", int(psql(database, "SELECT count(*) FROM update_outcomes")[0][0]),
           rows["update_outcomes"] - older(manifest, "outcomes_removable", outcomes_days))
    expect("rollout memberships kept", int(psql(database, "SELECT count(*) FROM rollout_devices")[0][0]),
           rows["rollout_devices"] - older(manifest, "memberships", outcomes_days))

    # Releases: those unused for the days retired with their lists and
    # documents, their number and name kept; those in use whole.
    retired = {r["id"] for r in manifest["releases"] if not r["in_use"] and r["last_used_age"] >= releases_days}
    state = {int(i): (int(t), int(files), int(documents)) for i, t, files, documents in psql(
        database, "SELECT r.id, r.retired, (SELECT count(*) FROM release_files f WHERE f.release_id = r.id), "
                  "(SELECT count(*) FROM release_documents d WHERE d.release_id = r.id) FROM releases r")}
    expect("releases", sorted(state), [r["id"] for r in manifest["releases"]])
    expect("releases retired", sorted(i for i, (t, _, _) in state.items() if t > 0), sorted(retired))
    expect("retired releases' files and documents left",
           sorted(i for i in retired if i in state and state[i][1:] != (0, 0)), [])
    expect("kept releases without their files or document",
           sorted(i for i, (t, files, documents) in state.items() if i not in retired and (files == 0 or documents != 1)),
           [])
    # A content goes with the last release that lists it.
    wanted_store = {key for key, (first, last) in manifest["contents"].items()
                    if not all(r in retired for r in range(first, last + 1))}
    stored = {os.path.basename(path) for path in files_below(store_root) if not path.startswith(".")}
    expect("store files removed that a kept release lists", len(wanted_store - stored), 0)
    expect("store files kept that no kept release lists", len(stored - wanted_store), 0)

    # The audit log: what was older than the days cut off, the rest kept.
    first_kept = older(manifest, "audit", audit_days) + 1
    expect("first audit entry kept", int(psql(database, "SELECT min(id) FROM audit_log")[0][0]), first_kept)
    expect("generated audit entries kept", int(psql(database, f"SELECT count(*) FROM audit_log "
                                                            f"WHERE id <= {manifest['audit_entries']}")[0][0]),
           manifest["audit_entries"] - first_kept + 1)

    # What the run says it removed (retention show), the same.
    expect("removed, as the runs count it", [int(n) for n in psql(
        database, "SELECT logs, outcomes, memberships, releases, store_files, audit_entries FROM retention_runs")[0]],
           [older(manifest, "logs", logs_days), older(manifest, "outcomes_removable", outcomes_days),
            older(manifest, "memberships", outcomes_days), len(retired), len(manifest["contents"]) - len(wanted_store),
            first_kept - 1])


def checking(base, manifest_file, stop, out):
    with open(manifest_file) as f:
        manifest = json.load(f)
    rnd = random.Random(2)
    ok = failed = 0
    deadline = time.monotonic() + 600
    while not os.path.exists(stop) and time.monotonic() < deadline:
        if update_check(base, rnd.choice(manifest["steady"]), manifest["password"]):
            ok += 1
        else:
            failed += 1
    with open(out, "w") as f:
        f.write(f"ok {ok} failed {failed}\n")


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "service" and len(sys.argv) in (6, 8):
        service(*sys.argv[2:])
    elif mode == "cut" and len(sys.argv) == 10:
        cut(*sys.argv[2:])
    elif mode == "checking" and len(sys.argv) == 6:
        checking(*sys.argv[2:])
    else:
        raise SystemExit(__doc__)
    for problem in problems:
        print("history_checks: " + problem, file=sys.stderr)
    sys.exit(1 if problems else 0)


main()
