#!/usr/bin/env python3
"""Update checks against a running service, from loopback: COUNT logins of
devices drawn from SERIALS (comma-separated, or FIRST..LAST of the form
PREFIXnnnnn) by CONCURRENCY clients at once, each reading the whole list.
Prints "checks_per_second X", "p99_ms Y", "lists Z" and "list_bytes B".
A benchmark, not a test: it reports, it does not judge."""

import http.client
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

if ".." in SERIALS:
    first, last = SERIALS.split("..")
    prefix = first.rstrip("0123456789")
    width = len(first) - len(prefix)
    serials = [f"{prefix}{i:0{width}d}" for i in range(int(first[len(prefix):]), int(last[len(prefix):]) + 1)]
else:
    serials = SERIALS.split(",")

latencies = []
lists = 0
list_bytes = 0
lock = threading.Lock()
todo = iter(range(COUNT))
rng = random.Random(7)
picks = [rng.choice(serials) for _ in range(COUNT)]


def worker():
    global lists, list_bytes
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
    while True:
        with lock:
            k = next(todo, None)
        if k is None:
            return
        body = urllib.parse.urlencode({"serial": picks[k], "pwd": PASSWORD, "batch": "1", "clientversion": "303"})
        start = time.monotonic()
        connection.request("POST", "/script/update.php", body, {"Content-Type": "application/x-www-form-urlencoded"})
        reply = connection.getresponse()
        data = reply.read()
        took = time.monotonic() - start
        with lock:
            latencies.append(took)
            if reply.status == 200 and data[:1] == b"L":
                lists += 1
                list_bytes += len(data)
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
print(f"checks_per_second {COUNT / elapsed:.1f}")
print(f"p99_ms {latencies[max(0, int(len(latencies) * 0.99) - 1)] * 1000:.0f}")
print(f"lists {lists}")
print(f"list_bytes {list_bytes // max(1, lists)}")
