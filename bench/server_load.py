#!/usr/bin/env python3
"""Load on a running jov-update-server, from loopback only: the attacks of
the server's test table, held idle and slow connections, and many update
sessions downloading at once. Prints one line per figure ("key value"),
measured on the server processes given by their pids, comma-separated
(VmHWM from /proc: the largest of them).
A benchmark, not a test: it reports, it does not judge."""

import asyncio
import os
import socket
import sys
import time

PORT = int(sys.argv[1])
PIDS = [int(pid) for pid in sys.argv[2].split(",")]
SERIALS = sys.argv[3].split(",")
PASSWORD = sys.argv[4]
MANUAL = sys.argv[5]
SESSIONS = int(sys.argv[6])


def status_kib(field):
    most = 0
    for pid in PIDS:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    most = max(most, int(line.split()[1]))
    return most


def reset_peak():
    """Starts the servers' peak resident memory afresh (Linux clear_refs)."""
    for pid in PIDS:
        with open(f"/proc/{pid}/clear_refs", "w") as refs:
            refs.write("5")


def mib(kib):
    return f"{kib / 1024:.0f}"


def report(key, value):
    print(f"{key} {value}", flush=True)


async def connect(source="127.0.0.1"):
    sock = socket.socket()
    sock.bind((source, 0))
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", PORT))
    return await asyncio.open_connection(sock=sock)


def form_post(path, body, extra=""):
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n{extra}"
            f"Content-Length: {len(body)}\r\n\r\n{body}").encode()


async def read_reply(reader, timeout=120):
    """Status, headers and the body's size of one reply, with a
    Content-Length or chunked (nginx in front of the server)."""
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            key, value = line.split(":", 1)
            headers[key.strip().lower()] = value.strip()
    received = 0
    if headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int((await asyncio.wait_for(reader.readuntil(b"\r\n"), timeout)).split(b";")[0], 16)
            if size:
                await asyncio.wait_for(reader.readexactly(size), timeout)
            await asyncio.wait_for(reader.readuntil(b"\r\n"), timeout)
            received += size
            if size == 0:
                return status, headers, received
    length = int(headers.get("content-length", "0"))
    while received < length:
        chunk = await asyncio.wait_for(reader.read(min(65536, length - received)), timeout)
        if not chunk:
            break
        received += len(chunk)
    return status, headers, received


async def login(serial, source="127.0.0.1"):
    """A device's update check: its session cookie, or None."""
    reader, writer = await connect(source)
    writer.write(form_post("/script/update.php", f"serial={serial}&pwd={PASSWORD}&notify=1&clientversion=303"))
    await writer.drain()
    status, headers, _ = await read_reply(reader)
    cookie = headers.get("set-cookie", "").split(";")[0]
    return reader, writer, (cookie or None)


async def attack(name, send, read_for=5.0):
    """Sends one attack on a fresh connection and reads what comes back."""
    reset_peak()
    try:
        reader, writer = await connect()
        await send(writer)
        try:
            await asyncio.wait_for(reader.read(1 << 20), read_for)
        except Exception:
            pass
        writer.close()
    except Exception:
        pass
    report(f"attack_peak_mib[{name}]", mib(status_kib("VmHWM")))


async def send_compressed(writer):
    writer.write(form_post("/script/update.php", "\x1f" * 841, "Content-Encoding: br\r\n"))
    await writer.drain()


async def send_chunked(writer):
    writer.write(b"POST /script/update.php HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
    chunk = b"10000\r\n" + b"s" * 0x10000 + b"\r\n"
    for _ in range(4800):  # 300 MiB
        writer.write(chunk)
        await asyncio.wait_for(writer.drain(), 5)


async def send_headers(writer):
    writer.write(b"POST /script/update.php HTTP/1.1\r\nHost: x\r\n")
    line = b"X-Filler: " + b"h" * 8000 + b"\r\n"
    for _ in range(20000):
        writer.write(line)
        await asyncio.wait_for(writer.drain(), 5)


async def send_ranges(writer):
    ranges = "bytes=0-" + ",0-" * 699
    writer.write(f"GET /files/manual/{MANUAL} HTTP/1.1\r\nHost: x\r\nRange: {ranges}\r\nConnection: close\r\n\r\n"
                 .encode())
    await writer.drain()


async def concurrent_logins():
    reset_peak()

    async def one(i):
        try:
            reader, writer = await connect("127.0.0.7")
            writer.write(form_post("/script/update.php", f"serial=JOV-9{i}&pwd=wrong-pass"))
            await writer.drain()
            await read_reply(reader)
            writer.close()
        except Exception:
            pass
    await asyncio.gather(*(one(i) for i in range(50)))
    report("attack_peak_mib[50 concurrent logins]", mib(status_kib("VmHWM")))


async def held_connections(count):
    """Idle and trickling connections from several loopback addresses (each
    under the per-address cap), and a device's update check meanwhile."""
    held = []
    reset_peak()
    for i in range(count):
        try:
            _, writer = await connect(f"127.0.0.{2 + i % 8}")
            if i % 2:
                writer.write(b"POST /script/update.php HTTP/1.1\r\n")  # then nothing
            held.append(writer)
        except Exception:
            pass
    report("held_connections", len(held))
    start = time.monotonic()
    _, writer, cookie = await login(SERIALS[0])
    report("device_check_seconds_while_held", f"{time.monotonic() - start:.3f}")
    report("device_got_list", 1 if cookie else 0)
    report("held_peak_mib", mib(status_kib("VmHWM")))
    writer.close()
    for w in held:
        w.close()


async def update_sessions(count):
    """`count` update sessions (logins spread over the serials), then every
    one downloads a file at the same time."""
    sessions = []
    semaphore = asyncio.Semaphore(64)

    async def start(i):
        async with semaphore:
            source = f"127.0.0.{10 + i % 20}"
            _, writer, cookie = await login(SERIALS[i % len(SERIALS)], source)
            writer.close()
            if cookie:
                sessions.append((source, cookie))

    t0 = time.monotonic()
    await asyncio.gather(*(start(i) for i in range(count)))
    report("sessions_logged_in", len(sessions))
    report("login_seconds", f"{time.monotonic() - t0:.1f}")
    report("login_peak_mib", mib(status_kib("VmHWM")))
    reset_peak()

    async def download(source, cookie, index):
        reader, writer = await connect(source)
        writer.write(form_post("/script/get.php", f"f={index}", f"Cookie: {cookie}\r\n"))
        await writer.drain()
        status, _, received = await read_reply(reader)
        writer.close()
        return status == 200, received

    t1 = time.monotonic()
    results = await asyncio.gather(*(download(source, cookie, 0) for source, cookie in sessions), return_exceptions=True)
    ok = sum(1 for result in results if isinstance(result, tuple) and result[0])
    report("downloads_ok", ok)
    report("downloads_seconds", f"{time.monotonic() - t1:.1f}")
    report("sessions_peak_mib", mib(status_kib("VmHWM")))
    return sessions


async def streamed(sessions, index, name):
    """Every session downloads entry `index` at once; the peak after it."""
    async def download(source, cookie):
        reader, writer = await connect(source)
        writer.write(form_post("/script/get.php", f"f={index}", f"Cookie: {cookie}\r\n"))
        await writer.drain()
        received = (await read_reply(reader))[2]
        writer.close()
        return received

    reset_peak()
    got = await asyncio.gather(*(download(*s) for s in sessions), return_exceptions=True)
    total = sum(g for g in got if isinstance(g, int))
    report(f"streamed_mib[{name}]", f"{total / (1 << 20):.0f}")
    report(f"streamed_peak_mib[{name}]", mib(status_kib("VmHWM")))


async def main():
    stage = os.environ.get("STAGE", "all")
    report("baseline_rss_mib", mib(status_kib("VmRSS")))
    if stage == "attacks":
        await attack("compressed body", send_compressed)
        await attack("chunked 300 MiB", send_chunked)
        await attack("20,000 header lines of 8 KB", send_headers)
        await attack("700 ranges", send_ranges)
        await concurrent_logins()
    elif stage == "held":
        await held_connections(1000)
    elif stage == "sessions":
        sessions = await update_sessions(SESSIONS)
        await streamed(sessions[:100], 0, "100 x 1 MiB")
        await streamed(sessions[:100], 1, "100 x 64 MiB")


asyncio.run(main())
