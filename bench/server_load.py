#!/usr/bin/env python3
"""Load on a running jov-update-server, from loopback only: the attacks of
the server's test table, held idle and slow connections, and many update
sessions downloading at once. Prints one line per figure ("key value"),
measured on the server processes given by their pids, comma-separated
(VmHWM from /proc: the largest of them). With nginx in front (FRONT_PID, its
master), every peak of the instances is printed with nginx's beside it
("..._front_peak_mib"): nginx holds the connections and buffers the
requests, so an attack it turns away never reaches the instances.
A download counts whole only if its body is "BF" and every byte of the
file (CATALOG, whose list is sorted by name).
    server_load.py PORT PIDS SERIALS PASSWORD MANUAL SESSIONS CATALOG [FRONT_PID]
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
CATALOG = sys.argv[7]
FRONT = int(sys.argv[8]) if len(sys.argv) > 8 and sys.argv[8] else None
ENTRIES = sorted(os.listdir(CATALOG))


def front_pids():
    """nginx's master and its workers."""
    pids = [FRONT]
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as stat:
                    # The parent's pid follows the command's closing parenthesis.
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == FRONT:
                        pids.append(int(name))
            except (OSError, IndexError, ValueError):
                pass
    return pids


def status_kib(field, pids=None):
    most = 0
    for pid in PIDS if pids is None else pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith(field + ":"):
                        most = max(most, int(line.split()[1]))
        except FileNotFoundError:
            if pid in PIDS:
                raise  # an instance that died has no figure
            # else an nginx worker that ended meanwhile
    return most


def reset_peak():
    """Starts the servers' (and nginx's) peak resident memory afresh (Linux
    clear_refs)."""
    for pid in PIDS + (front_pids() if FRONT else []):
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as refs:
                refs.write("5")
        except FileNotFoundError:
            if pid in PIDS:
                raise


def report_peak(key, name=""):
    """`key`_peak_mib of the instances, and nginx's when it is in front."""
    tag = f"[{name}]" if name else ""
    report(f"{key}_peak_mib{tag}", mib(status_kib("VmHWM")))
    if FRONT:
        report(f"{key}_front_peak_mib{tag}", mib(status_kib("VmHWM", front_pids())))


expected_replies = {}


def expected_reply(index):
    """All of get.php's body for entry `index`: "BF" and the file's bytes."""
    if index not in expected_replies:
        with open(os.path.join(CATALOG, ENTRIES[index]), "rb") as f:
            expected_replies[index] = b"BF" + f.read()
    return expected_replies[index]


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


async def read_reply(reader, timeout=120, expected=None):
    """Status, headers, the body's size and whether the body was exactly
    `expected` (None: not compared), of one reply with a Content-Length or
    chunked (nginx in front of the server)."""
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            key, value = line.split(":", 1)
            headers[key.strip().lower()] = value.strip()
    received = 0
    same = expected is not None

    def take(data):
        nonlocal received, same
        if same:
            same = data == expected[received:received + len(data)]
        received += len(data)

    def whole():
        return same and received == len(expected)

    if headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int((await asyncio.wait_for(reader.readuntil(b"\r\n"), timeout)).split(b";")[0], 16)
            if size:
                take(await asyncio.wait_for(reader.readexactly(size), timeout))
            await asyncio.wait_for(reader.readuntil(b"\r\n"), timeout)
            if size == 0:
                return status, headers, received, whole()
    length = int(headers.get("content-length", "0"))
    while received < length:
        chunk = await asyncio.wait_for(reader.read(min(65536, length - received)), timeout)
        if not chunk:
            break
        take(chunk)
    return status, headers, received, whole()


async def login(serial, source="127.0.0.1"):
    """A device's update check: its session cookie, or None."""
    reader, writer = await connect(source)
    writer.write(form_post("/script/update.php", f"serial={serial}&pwd={PASSWORD}&notify=1&clientversion=303"))
    await writer.drain()
    _, headers, _, _ = await read_reply(reader)
    cookie = headers.get("set-cookie", "").split(";")[0]
    return reader, writer, (cookie or None)


class Sender:
    """Writes on a connection that keeps no buffer of its own, so `sent`
    counts the bytes the kernel took, not those still queued here."""

    def __init__(self, writer):
        self.writer = writer
        self.sent = 0
        writer.transport.set_write_buffer_limits(high=0)

    async def __call__(self, data, timeout=5):
        self.writer.write(data)
        await asyncio.wait_for(self.writer.drain(), timeout)
        self.sent += len(data)


def amount(size):
    return f"{size / (1 << 20):.0f} MiB" if size >= 1 << 20 else f"{size} bytes"


async def attack(name, send, read_for=5.0):
    """Sends one attack on a fresh connection and reads what comes back. The
    peak is reported only if the attack reached the server (connected, and
    some of it taken); else why it was not measured."""
    reset_peak()
    try:
        reader, writer = await connect()
    except OSError as error:
        report(f"attack_not_measured[{name}]", f"no connection ({error})")
        return
    sender = Sender(writer)
    cut = ""
    try:
        await send(sender)
    except (OSError, asyncio.TimeoutError) as error:
        cut = f", then cut off ({type(error).__name__})"
    answer = "no answer"
    try:
        head = await asyncio.wait_for(reader.read(1 << 20), read_for)
        if head.startswith(b"HTTP/"):
            answer = "answered " + head.split(b" ", 2)[1].decode("latin-1")
    except (OSError, asyncio.TimeoutError):
        pass
    writer.close()
    if not sender.sent:
        report(f"attack_not_measured[{name}]", f"nothing sent{cut}")
        return
    report_peak("attack", name)
    report(f"attack_detail[{name}]", f"{amount(sender.sent)} sent{cut}, {answer}")


async def send_compressed(send):
    await send(form_post("/script/update.php", "\x1f" * 841, "Content-Encoding: br\r\n"))


async def send_chunked(send):
    await send(b"POST /script/update.php HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
    chunk = b"10000\r\n" + b"s" * 0x10000 + b"\r\n"
    for _ in range(4800):  # 300 MiB
        await send(chunk)


async def send_headers(send):
    await send(b"POST /script/update.php HTTP/1.1\r\nHost: x\r\n")
    line = b"X-Filler: " + b"h" * 8000 + b"\r\n"
    for _ in range(20000):
        await send(line)


async def send_ranges(send):
    ranges = "bytes=0-" + ",0-" * 699
    await send(f"GET /files/manual/{MANUAL} HTTP/1.1\r\nHost: x\r\nRange: {ranges}\r\nConnection: close\r\n\r\n"
               .encode())


async def concurrent_logins():
    name = "50 concurrent logins"
    reset_peak()

    async def one(i):
        try:
            reader, writer = await connect("127.0.0.7")
        except OSError:
            return "not connected"
        try:
            await Sender(writer)(form_post("/script/update.php", f"serial=JOV-9{i}&pwd=wrong-pass"))
        except (OSError, asyncio.TimeoutError):
            writer.close()
            return "not sent"
        try:
            await read_reply(reader)
            return "answered"
        except Exception:
            return "sent, no answer"
        finally:
            writer.close()
    outcomes = await asyncio.gather(*(one(i) for i in range(50)))
    counts = ", ".join(f"{outcomes.count(o)} {o}" for o in dict.fromkeys(outcomes))
    if not any(o in ("answered", "sent, no answer") for o in outcomes):
        report(f"attack_not_measured[{name}]", f"no login sent ({counts})")
        return
    report_peak("attack", name)
    report(f"attack_detail[{name}]", counts)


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
    report_peak("held")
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
    report_peak("login")
    expected_reply(0)  # read before the clock starts
    reset_peak()

    t1 = time.monotonic()
    results = await asyncio.gather(*(download(source, cookie, 0) for source, cookie in sessions), return_exceptions=True)
    ok = sum(1 for result in results if result is True)
    report("downloads_ok", ok)
    report("downloads_failed", len(results) - ok)
    report("downloads_seconds", f"{time.monotonic() - t1:.1f}")
    report_peak("sessions")
    return sessions


async def download(source, cookie, index):
    """One download of entry `index`: True only if it came whole, status
    200 and every byte as in the catalog."""
    reader, writer = await connect(source)
    try:
        writer.write(form_post("/script/get.php", f"f={index}", f"Cookie: {cookie}\r\n"))
        await writer.drain()
        status, _, _, whole = await read_reply(reader, expected=expected_reply(index))
    finally:
        writer.close()
    return status == 200 and whole


async def streamed(sessions, index, name):
    """Every session downloads entry `index` at once; the peak after it."""
    expected_reply(index)  # read before the peak is started afresh
    reset_peak()
    got = await asyncio.gather(*(download(*s, index) for s in sessions), return_exceptions=True)
    whole = sum(1 for g in got if g is True)
    report(f"streamed_whole[{name}]", whole)
    report(f"streamed_failed[{name}]", len(got) - whole)
    report(f"streamed_mib[{name}]", f"{whole * len(expected_reply(index)) / (1 << 20):.0f}")
    report_peak("streamed", name)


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
