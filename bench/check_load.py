#!/usr/bin/env python3
"""Update checks against a running service, from loopback: COUNT logins of
devices drawn from SERIALS (comma-separated, or FIRST..LAST of the form
PREFIXnnnnn) by CONCURRENCY clients at once, each reading the whole list.
Only full answers (status 200 and the list) count in the rate and the p99:
a refusal or a 503 skips the password check and would flatter both.
Prints "checks_per_second X" and "p99_ms Y" (of the full answers), "lists Z"
and "list_bytes B", then the counts of the other answers: "refused" (login
refused), "unavailable" (5xx), "other" (any other reply) and "errors" (no
reply: the connection failed or timed out).
With SIGNED "1" each check is what a tool that checks signatures sends: the
update check, then /script/signed.php with the session's cookie on the same
connection; only a check whose documents came too (status 200) is a full
answer, timed over both requests, and "no_documents" counts the lists whose
documents did not come.
With STOP (a file's path) the checks go on until that file exists, COUNT
then being the most: the load that runs beside something else while it
lasts.
    check_load.py PORT SERIALS PASSWORD COUNT CONCURRENCY [SIGNED [STOP]]
A benchmark, not a test: it reports, it does not judge."""

import http.client
import os
import random
import sys
import threading
import time
import urllib.parse

PORT = int(sys.argv[1])
SERIALS = sys.argv[2]
PASSWORD = sys.argv[3]
COUNT = int(sys.argv[4])
CONCURRENCY = int(sys.argv[5])
SIGNED = len(sys.argv) > 6 and sys.argv[6] == "1"
STOP = sys.argv[7] if len(sys.argv) > 7 else None

if ".." in SERIALS:
    first, last = SERIALS.split("..")
    prefix = first.rstrip("0123456789")
    width = len(first) - len(prefix)
    serials = [f"{prefix}{i:0{width}d}" for i in range(int(first[len(prefix):]), int(last[len(prefix):]) + 1)]
else:
    serials = SERIALS.split(",")

latencies = []  # of the full answers only
list_bytes = 0
others = {"refused": 0, "unavailable": 0, "other": 0, "errors": 0, "no_documents": 0}
lock = threading.Lock()
todo = iter(range(COUNT))
rng = random.Random(7)
picks = [rng.choice(serials) for _ in range(COUNT)]


def kind_of(status, data):
    """What an answer was: "list" (the full answer of a real check) or the
    name of its count among the others."""
    if status == 200 and data[:1] == b"L":
        return "list"
    if status == 200 and data[:1] == b"I":
        return "refused"
    if 500 <= status <= 599:
        return "unavailable"
    return "other"


def signed_documents(connection, check):
    """The signed documents of the check's session, or None; the reply to
    the check must have been read whole."""
    cookie = (check.getheader("Set-Cookie") or "").split(";")[0]
    if not cookie:
        return None
    connection.request("POST", "/script/signed.php", "signed=1",
                       {"Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie})
    reply = connection.getresponse()
    data = reply.read()
    return data if reply.status == 200 and data else None


def worker():
    global list_bytes
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
    while True:
        with lock:
            k = next(todo, None)
        if k is None or (STOP and os.path.exists(STOP)):
            return
        body = urllib.parse.urlencode({"serial": picks[k], "pwd": PASSWORD, "batch": "1", "clientversion": "303"})
        start = time.monotonic()
        try:
            connection.request("POST", "/script/update.php", body, {"Content-Type": "application/x-www-form-urlencoded"})
            reply = connection.getresponse()
            data = reply.read()
            documents = None
            if SIGNED and kind_of(reply.status, data) == "list":
                documents = signed_documents(connection, reply)
        except (OSError, http.client.HTTPException):
            # Counted apart; the next check starts on a fresh connection.
            with lock:
                others["errors"] += 1
            connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
            continue
        took = time.monotonic() - start
        kind = kind_of(reply.status, data)
        if SIGNED and kind == "list" and documents is None:
            kind = "no_documents"
        with lock:
            if kind == "list":
                latencies.append(took)
                list_bytes += len(data)
            else:
                others[kind] += 1
        if reply.getheader("Connection", "").lower() == "close":
            connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)


start = time.monotonic()
threads = [threading.Thread(target=worker) for _ in range(CONCURRENCY)]
for t in threads:
    t.start()
for t in threads:
    t.join()
elapsed = time.monotonic() - start
latencies.sort()
lists = len(latencies)
print(f"checks_per_second {lists / elapsed:.1f}")
# Nearest rank; none without a full answer.
print(f"p99_ms {latencies[max(0, -(-lists * 99 // 100) - 1)] * 1000:.0f}" if lists else "p99_ms none")
print(f"lists {lists}")
print(f"list_bytes {list_bytes // max(1, lists)}")
for name, count in others.items():
    print(f"{name} {count}")
