#!/usr/bin/env python3
"""Polite clients against a real agent's two HTTP listeners.

Re-runs itself inside a network namespace of its own (tests/support/netns-run.sh),
adds the source addresses it needs there, starts the agent and runs each
scenario named on the command line (all by default):

  api     POLITE keep-alive connections to the loopback API, each sending
          GET /api/v1/health every INTERVAL seconds (reopened when dropped);
          the page then asks GET /api/v1/health on a fresh connection CHECKS times.
  wide    16 addresses x 16 such connections to the phone listener, each
          sending GET /mobile/style.css every INTERVAL seconds, no cookie;
          the approved phone then asks GET /mobile/state CHECKS times.
  nat     16 such connections from the phone's own address.
  hammer  an outsider posts POST /mobile/files without the cookie in a loop
          from another address while the phone uploads UPLOADS small files.
  pause   the phone stops reading a download, and stops sending an upload,
          for PAUSE seconds, then goes on.

Clients that never read (each sends PIPELINE pipelined requests, reads nothing
and is reopened as soon as the agent cuts it):
  unread       UNREAD connections to the loopback API, each asking for a small
               static file; the page, with its change stream open since before,
               then asks GET /api/v1/health on a fresh connection and opens a new
               WebSocket, CHECKS times each, and pings its open stream each time.
  wide-unread  32 addresses x 16 to the phone listener asking for the phone
               page's script; the phone asks GET /mobile/state CHECKS times on a
               fresh connection, and as often on its keep-alive connection that
               showed the cookie before.
  nat-unread   NAT_UNREAD from the phone's own address (cut by the agent after
               30 s without progress or when a newcomer takes the place, then
               reopened); the phone asks CHECKS / 2 times.
PHONE_DELAY (ms) makes the phone wait that long between its connect and its
request, as a request that crosses Wi-Fi arrives some time after the accept.

  refusals     ALTERNATIONS times in turn: a connection from an address whose 16
               places cannot be taken (HOLD=pipeline: each holder has asked for
               the script and reads nothing; HOLD=fresh: each has just connected
               and sent nothing, renewed every 150 ms), then a request from
               another address; counts the WARN lines "HTTP connection refused;
               too many from one address" in the log once the agent has stopped.

Clients that hang up (each connects, sends nothing or a first request head, closes
and connects again at once, from CHURN_ADDRESSES addresses x CHURN_PER each, in a
process of their own); each churn runs CHURN_SECONDS on an agent of its own:
  churn-api    to the loopback API, CHURN=nothing or head (GET /api/v1/health).
  churn-phone  to the phone listener, CHURN=nothing or head (GET /mobile/style.css).
Every second the page's GET /api/v1/health on a fresh connection is tried (1 s)
and, for the phone listener, the approved phone's GET /mobile/state on a fresh
connection (1 s); a line gives whether each answered, the agent's CPU share,
descriptors and RSS and the churn's connections that second. Then the freeze
(the first second the page's request missed), whether each answers after the
churn (three tries), and how the agent ends on SIGTERM (below).

Every agent is stopped with SIGTERM at the end; the line "SIGTERM: ..." gives its
time to exit and status, or that it was killed after 15 s without exiting.

Settings (environment): TAVORIN_AGENT (default build/release/src/agent/tavorin-agent),
POLITE (256), INTERVAL (20), CHECKS (10), UPLOADS (200), PAUSE (60), UNREAD (320), NAT_UNREAD (16),
PIPELINE (2000), PHONE_DELAY (0), ALTERNATIONS (200), HOLD (fresh), CHURN (nothing),
CHURN_ADDRESSES (16), CHURN_PER (1), CHURN_SECONDS (60).
Only the standard library.
"""
import http.client
import json
import multiprocessing
import os
import re
import resource
import select
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
LISTEN = "10.77.0.1"
PHONE = "10.77.0.2"
OTHERS = [f"10.77.1.{i}" for i in range(1, 33)]
# Connections one address may hold on the phone listener.
mobile_per_address = 16
BOUNDARY = "PoliteBenchBoundary"


def log(text):
    print(text, flush=True)


def request(method, target, host, extra=(), body=b""):
    lines = [f"{method} {target} HTTP/1.1", f"Host: {host}", *extra]
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def read_answer(sock, deadline):
    """Status, body and head of one answer; status 0 when none came by `deadline`."""
    data = b""
    while True:
        if b"\r\n\r\n" in data:
            head, rest = data.split(b"\r\n\r\n", 1)
            m = re.search(rb"content-length: *(\d+)", head, re.IGNORECASE)
            length = int(m.group(1)) if m else 0
            if len(rest) >= length:
                return int(head.split(b" ")[1]), rest[:length], head
        left = deadline - time.monotonic()
        if left <= 0:
            return 0, b"", b""
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except OSError:
            return 0, b"", b""
        if not chunk:
            return 0, b"", b""
        data += chunk


def connect(address, port, source=None, timeout=5.0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        sock.bind((source, 0))
    sock.settimeout(timeout)
    sock.connect((address, port))
    return sock


class Phone:
    def __init__(self, host):
        self.host = host
        self.address, port = host.split(":")
        self.port = int(port)
        self.cookie = ""

    def request(self, method, target, body=b"", extra=None):
        headers = [f"{k}: {v}" for k, v in (extra or {}).items()]
        if method == "POST":
            headers.append(f"Origin: http://{self.host}")
        if self.cookie:
            headers.append(f"Cookie: {self.cookie}")
        return request(method, target, self.host, headers, body)

    def exchange(self, method, target, body=b"", extra=None, limit=5.0, delay=0.0):
        """One request on a fresh connection from PHONE, `delay` seconds after
        the connect: (status, body, head)."""
        start = time.monotonic()
        with connect(self.address, self.port, PHONE, limit) as sock:
            time.sleep(delay)
            sock.sendall(self.request(method, target, body, extra))
            return read_answer(sock, start + limit)


class Agent:
    def __init__(self, binary, root):
        self.data = os.path.join(root, "data")
        web = os.path.join(root, "web")
        os.makedirs(os.path.join(web, "mobile"))
        for name, text in (("mobile/index.html", "<!doctype html><title>phone</title>"),
                           # About the size of the phone page's real script.
                           ("mobile/main.js", "console.log('phone');\n" * 800),
                           ("mobile/style.css", "body { margin: 0 }\n" * 8),
                           ("small.txt", "small static file\n" * 4)):
            with open(os.path.join(web, name), "w") as f:
                f.write(text)
        self.proc = subprocess.Popen(
            [binary, "--data-dir", self.data, "--no-mdns", "--http-port", "0", "--tcp-port", "0",
             "--name", "bench", "--web-dir", web],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        m = re.search(r"http://127\.0\.0\.1:(\d+)", line)
        if not m:
            raise RuntimeError(f"the agent did not start: {line!r}")
        self.port = int(m.group(1))
        self.host = f"127.0.0.1:{self.port}"
        self.token = self.call("GET", "/api/v1/session", {"Sec-Fetch-Site": "same-origin"})["token"]
        self.after_stop = []

    def stop(self, grace=15.0):
        """SIGTERM, then SIGKILL after `grace` seconds; logs how it went."""
        start = time.monotonic()
        self.proc.terminate()
        try:
            status = self.proc.wait(grace)
            log(f"SIGTERM: exit status {status} after {time.monotonic() - start:.2f} s")
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            log(f"SIGTERM: no exit within {grace:.0f} s: killed")
        for report in self.after_stop:
            report()

    def usage(self):
        """CPU seconds so far, open descriptors and RSS in KiB, from /proc."""
        pid = self.proc.pid
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            descriptors = len(os.listdir(f"/proc/{pid}/fd"))
            with open(f"/proc/{pid}/status") as f:
                rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        except (OSError, StopIteration, ValueError):
            return 0.0, 0, 0
        return cpu, descriptors, rss

    def log_lines(self, text):
        """The lines of the agent's log files that hold `text`."""
        folder = os.path.join(self.data, "logs")
        found = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), errors="replace") as f:
                found += [line for line in f if text in line]
        return found

    def call(self, method, target, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        all_headers = {"Host": self.host, "Origin": f"http://{self.host}", **(headers or {})}
        if method not in ("GET", "HEAD"):
            all_headers["X-Tavorin-Token"] = self.token
        conn.request(method, target, body=body, headers=all_headers)
        response = conn.getresponse()
        data = response.read()
        conn.close()
        if response.status != 200:
            raise RuntimeError(f"{method} {target}: {response.status} {data[:200]!r}")
        return json.loads(data) if data else None

    def phone_session(self):
        """Opens a session on LISTEN, claims it from PHONE and approves it."""
        try:
            self.call("DELETE", "/api/v1/mobile")
        except RuntimeError:
            pass
        view = self.call("POST", "/api/v1/mobile", {"Content-Type": "application/json"},
                         json.dumps({"address": LISTEN}))
        m = re.fullmatch(r"http://([\d.]+:\d+)/mobile/#(\w+)", view["session"]["url"])
        phone = Phone(m.group(1))
        status, body, head = phone.exchange(
            "POST", "/mobile/claim", json.dumps({"invite": m.group(2)}).encode(),
            {"Content-Type": "application/json"})
        if status != 200:
            raise RuntimeError(f"claim: {status} {body!r}")
        cookie = re.search(rb"set-cookie: *([^;\r]+)", head, re.IGNORECASE).group(1).decode()
        self.call("POST", "/api/v1/mobile/approve", {"Content-Type": "application/json"},
                  json.dumps({"code": json.loads(body)["code"], "remember": False}))
        phone.cookie = cookie
        return phone



def connect_from(source, address, port):
    """A non-blocking socket from `source`, its connect to `address`:`port` begun."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((source, 0))
    sock.setblocking(False)
    try:
        sock.connect((address, port))
    except BlockingIOError:
        pass
    return sock

class Polite:
    """Keep-alive connections that each send one request every `interval`
    seconds (spread evenly), read whatever comes back and reopen when dropped."""

    def __init__(self, address, port, sources, per_source, payload, interval):
        self.address, self.port, self.payload, self.interval = address, port, payload, interval
        self.slots = [source for source in sources for _ in range(per_source)]
        self.selector = selectors.DefaultSelector()
        self.socks = [None] * len(self.slots)
        self.next = [0.0] * len(self.slots)
        self.reopened = 0
        self.stopping = False
        now = time.monotonic()
        for i in range(len(self.slots)):
            self.open(i)
            self.next[i] = now + interval * i / len(self.slots)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, i):
        sock = connect_from(self.slots[i], self.address, self.port)
        self.socks[i] = sock
        self.selector.register(sock, selectors.EVENT_READ, i)

    def drop(self, i):
        self.selector.unregister(self.socks[i])
        self.socks[i].close()
        self.reopened += 1
        self.open(i)

    def run(self):
        while not self.stopping:
            for key, _ in self.selector.select(0.05):
                i = key.data
                try:
                    if not key.fileobj.recv(65536):
                        self.drop(i)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    self.drop(i)
            now = time.monotonic()
            for i in range(len(self.slots)):
                if now >= self.next[i]:
                    self.next[i] = now + self.interval
                    try:
                        self.socks[i].send(self.payload)
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        self.drop(i)

    def stop(self):
        self.stopping = True
        self.thread.join()
        for sock in self.socks:
            sock.close()


class Unread:
    """Connections that each send `payload` (as fast as the agent takes it),
    never read a byte and are reopened as soon as the agent cuts them."""

    def __init__(self, address, port, sources, per_source, payload):
        self.address, self.port, self.payload = address, port, payload
        self.slots = [source for source in sources for _ in range(per_source)]
        self.poller = select.poll()
        self.socks = {}  # descriptor: (slot, socket, bytes sent)
        self.reopened = 0
        self.stopping = False
        for i in range(len(self.slots)):
            self.open(i)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, i):
        sock = connect_from(self.slots[i], self.address, self.port)
        self.socks[sock.fileno()] = [i, sock, 0]
        # Never POLLIN: the agent's answers stay unread; a cut shows as a hang-up.
        self.poller.register(sock, select.POLLOUT | select.POLLRDHUP)

    def drop(self, fd):
        i, sock, _ = self.socks.pop(fd)
        self.poller.unregister(fd)
        sock.close()
        self.reopened += 1
        self.open(i)

    def run(self):
        while not self.stopping:
            for fd, events in self.poller.poll(50):
                if fd not in self.socks:
                    continue
                entry = self.socks[fd]
                if events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                    self.drop(fd)
                    continue
                try:
                    entry[2] += entry[1].send(self.payload[entry[2]:])
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    self.drop(fd)
                    continue
                if entry[2] >= len(self.payload):
                    self.poller.modify(fd, select.POLLRDHUP)

    def stop(self):
        self.stopping = True
        self.thread.join()
        for _, sock, _ in self.socks.values():
            sock.close()


class PageStream:
    """The page's change stream, opened with the token; `alive` pings it."""

    def __init__(self, agent):
        self.sock = open_stream(agent, 5.0)
        self.open = self.sock is not None

    def alive(self, limit=1.0):
        if not self.open:
            return False
        deadline = time.monotonic() + limit
        try:
            self.sock.sendall(b"\x89\x80" + os.urandom(4))  # a masked, empty ping
            data = b""
            while True:
                # Frames from the agent are short: a two-byte head, then the payload.
                while len(data) >= 2 and len(data) >= 2 + (data[1] & 0x7F):
                    opcode, size = data[0] & 0x0F, data[1] & 0x7F
                    data = data[2 + size:]
                    if opcode == 0xA:
                        return True
                    if opcode == 0x8:
                        raise OSError("closed")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise OSError("no pong")
                self.sock.settimeout(left)
                chunk = self.sock.recv(4096)
                if not chunk:
                    raise OSError("closed")
                data += chunk
        except OSError:
            self.open = False
            self.sock.close()
            return False


def open_stream(agent, limit):
    """A WebSocket to the change stream as the page opens it; None unless 101 within `limit`."""
    start = time.monotonic()
    sock = connect("127.0.0.1", agent.port, None, limit)
    sock.sendall(request("GET", "/api/v1/ws", agent.host, [
        f"Origin: http://{agent.host}", "Connection: Upgrade", "Upgrade: websocket",
        "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        f"Sec-WebSocket-Protocol: tavorin, {agent.token}"]))
    data = b""
    while b"\r\n\r\n" not in data:
        left = start + limit - time.monotonic()
        if left <= 0:
            sock.close()
            return None
        sock.settimeout(left)
        try:
            chunk = sock.recv(4096)
        except OSError:
            chunk = b""
        if not chunk:
            sock.close()
            return None
        data += chunk
    if not data.startswith(b"HTTP/1.1 101 "):
        sock.close()
        return None
    return sock


def checks(name, ask, count, pause=2.0, after=None):
    answered = 0
    worst = 0.0
    for _ in range(count):
        start = time.monotonic()
        try:
            ok = ask()
        except OSError:
            ok = False
        took = time.monotonic() - start
        answered += ok and took <= 1.0
        worst = max(worst, took)
        if after:
            after()
        time.sleep(pause)
    log(f"{name}: {answered} of {count} answered within 1 s (slowest {worst:.3f} s)")


def health(agent, limit=1.0):
    """The page's GET /api/v1/health on a fresh connection: True when 200 came within `limit`."""
    start = time.monotonic()
    with connect("127.0.0.1", agent.port, None, limit) as sock:
        sock.sendall(request("GET", "/api/v1/health", agent.host))
        return read_answer(sock, start + limit)[0] == 200


def scenario_api(agent, env):
    def ask():
        return health(agent)

    polite = Polite("127.0.0.1", agent.port, ["127.0.0.1"], env["POLITE"],
                    request("GET", "/api/v1/health", agent.host), env["INTERVAL"])
    time.sleep(3)
    checks(f"api ({env['POLITE']} polite connections)", ask, env["CHECKS"])
    polite.stop()
    log(f"  polite connections dropped and reopened: {polite.reopened}")


def scenario_phone(agent, env, sources, per_source, label):
    phone = agent.phone_session()
    polite = Polite(phone.address, phone.port, sources, per_source,
                    request("GET", "/mobile/style.css", phone.host), env["INTERVAL"])
    time.sleep(3)
    checks(label, lambda: phone.exchange("GET", "/mobile/state", limit=1.0)[0] == 200,
           env["CHECKS"])
    polite.stop()
    log(f"  polite connections dropped and reopened: {polite.reopened}")


def pipelined(target, host, count):
    return request("GET", target, host) * count


def scenario_unread(agent, env):
    stream = PageStream(agent)
    unread = Unread("127.0.0.1", agent.port, ["127.0.0.1"], env["UNREAD"],
                    pipelined("/small.txt", agent.host, env["PIPELINE"]))
    time.sleep(3)
    kept = 0

    def ping():
        nonlocal kept
        kept += stream.alive()

    def websocket():
        sock = open_stream(agent, 1.0)
        if sock is None:
            return False
        sock.close()
        return True

    label = f"{env['UNREAD']} connections that never read"
    checks(f"unread: health on a new connection ({label})", lambda: health(agent), env["CHECKS"],
           after=ping)
    checks(f"unread: a new WebSocket ({label})", websocket, env["CHECKS"])
    log(f"  the page's open WebSocket answered its ping {kept} of {env['CHECKS']} times")
    unread.stop()
    log(f"  connections that never read, cut and reopened: {unread.reopened}")


def scenario_phone_unread(agent, env, sources, per_source, label, count):
    phone = agent.phone_session()
    delay = env["PHONE_DELAY"] / 1000.0
    kept_sock = connect(phone.address, phone.port, PHONE, 5.0)
    kept_sock.sendall(phone.request("GET", "/mobile/state"))
    if read_answer(kept_sock, time.monotonic() + 5.0)[0] != 200:
        raise RuntimeError("the phone's keep-alive connection was not answered")
    unread = Unread(phone.address, phone.port, sources, per_source,
                    pipelined("/mobile/main.js", phone.host, env["PIPELINE"]))
    time.sleep(3)
    kept = 0

    def probe_kept():
        nonlocal kept
        try:
            kept_sock.sendall(phone.request("GET", "/mobile/state"))
            kept += read_answer(kept_sock, time.monotonic() + 1.0)[0] == 200
        except OSError:
            pass

    def ask():
        return phone.exchange("GET", "/mobile/state", limit=1.0, delay=delay)[0] == 200

    checks(f"{label}: the phone on a new connection", ask, count, after=probe_kept)
    log(f"  the phone's proved keep-alive connection answered {kept} of {count} times")
    kept_sock.close()
    unread.stop()
    log(f"  connections that never read, cut and reopened: {unread.reopened}")


def scenario_refusals(agent, env):
    phone = agent.phone_session()
    holders = []
    pipeline = os.environ.get("HOLD", "fresh") == "pipeline"

    def hold():
        for sock in holders:
            sock.close()
        holders.clear()
        for _ in range(mobile_per_address):
            sock = connect(phone.address, phone.port, OTHERS[0])
            if pipeline:
                sock.setblocking(False)
                try:
                    sock.send(pipelined("/mobile/main.js", phone.host, env["PIPELINE"]))
                except BlockingIOError:
                    pass
            holders.append(sock)
        time.sleep(0.5 if pipeline else 0.02)

    refused = 0
    hold()
    held_at = start = time.monotonic()
    for _ in range(env["ALTERNATIONS"]):
        if not pipeline and time.monotonic() - held_at > 0.15:
            hold()
            held_at = time.monotonic()
        with connect(phone.address, phone.port, OTHERS[0]) as sock:
            sock.settimeout(0.2)
            try:
                refused += sock.recv(1) == b""
            except OSError as e:
                refused += not isinstance(e, socket.timeout)
        if phone.exchange("GET", "/mobile/style.css")[0] != 200:
            raise RuntimeError("a connection from another address was not served")
    took = time.monotonic() - start
    for sock in holders:
        sock.close()
    text = "HTTP connection refused; too many from one address"

    def report():
        lines = agent.log_lines(text)
        log(f"refusals: {env['ALTERNATIONS']} alternations in {took:.1f} s, {refused} refused; "
            f"{len(lines)} WARN lines \"{text}\"")
        for line in lines[:3]:
            log(f"  {line.strip()}")

    agent.after_stop.append(report)


def multipart(name, data):
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"{name}\"\r\n\r\n").encode() + data + f"\r\n--{BOUNDARY}--\r\n".encode()


FORM = {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}


def scenario_hammer(agent, env):
    body = multipart("small.txt", b"x" * 1024)
    stop = threading.Event()
    sent = [0]

    def hammer(phone):
        payload = request("POST", "/mobile/files", phone.host,
                          [f"Origin: http://{phone.host}", f"Content-Type: {FORM['Content-Type']}"],
                          body)
        while not stop.is_set():
            try:
                with connect(phone.address, phone.port, OTHERS[0], 2) as sock:
                    while not stop.is_set():
                        sock.sendall(payload)
                        if read_answer(sock, time.monotonic() + 2)[0] == 0:
                            break
                        sent[0] += 1
            except OSError:
                pass

    failed = busy = done = 0
    while done < env["UPLOADS"]:
        phone = agent.phone_session()
        stop.clear()
        thread = threading.Thread(target=hammer, args=(phone,), daemon=True)
        thread.start()
        time.sleep(0.2)
        # A session holds 16 files at most: a fresh one every 15 uploads.
        for _ in range(min(15, env["UPLOADS"] - done)):
            status, data, _ = phone.exchange("POST", "/mobile/files", body, FORM)
            done += 1
            if status != 200:
                failed += 1
                busy += b"another mobile upload is in progress" in data
        stop.set()
        thread.join()
    log(f"hammer: {failed} of {done} phone uploads failed ({100.0 * failed / done:.1f} %), "
        f"{busy} of them 409 busy; the outsider was answered {sent[0]} times")


def scenario_pause(agent, env):
    pause = env["PAUSE"]
    phone = agent.phone_session()
    # Far more than the sockets' buffers take: the agent's writes wait on the phone.
    size = 64 << 20
    staged = agent.call("POST", "/api/v1/mobile/files", FORM, multipart("large.bin", b"L" * size))
    got = 0
    with connect(phone.address, phone.port, PHONE, pause + 30) as sock:
        sock.sendall(request("GET", f"/mobile/files/{staged['id']}", phone.host,
                             [f"Cookie: {phone.cookie}", "Connection: close"]))
        got = len(sock.recv(65536))
        time.sleep(pause)
        while True:
            try:
                chunk = sock.recv(1 << 20)
            except OSError:
                break
            if not chunk:
                break
            got += len(chunk)
    log(f"pause: a download paused {pause} s: {'whole' if got > size else 'cut'} "
        f"({got} bytes, the file {size} and a head)")
    payload = request("POST", "/mobile/files", phone.host,
                      [f"Origin: http://{phone.host}", f"Cookie: {phone.cookie}",
                       f"Content-Type: {FORM['Content-Type']}"],
                      multipart("paused.bin", b"U" * (1 << 20)))
    status = 0
    with connect(phone.address, phone.port, PHONE, pause + 30) as sock:
        sock.sendall(payload[:len(payload) // 2])
        time.sleep(pause)
        try:
            sock.sendall(payload[len(payload) // 2:])
            status = read_answer(sock, time.monotonic() + 10)[0]
        except OSError:
            pass
    log(f"pause: an upload paused {pause} s half-way: status {status or 'none (cut)'}")


IP_BIND_ADDRESS_NO_PORT = 24


def churn_loop(address, port, sources, payload, stop, made):
    """Runs in a process of its own: a connection per source, each sending
    `payload` (nothing when empty) once connected, then closed and opened again
    at once; one that has not connected within a second is given up. `made`
    counts the connections."""
    selector = selectors.DefaultSelector()
    deadlines = {}
    count = 0

    def begin(source):
        nonlocal count
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # The port is chosen at the connect, so a source reuses its ports as
        # the kernel allows.
        sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        sock.bind((source, 0))
        sock.setblocking(False)
        sock.connect_ex((address, port))
        selector.register(sock, selectors.EVENT_WRITE, source)
        deadlines[sock] = time.monotonic() + 1.0
        count += 1

    def end(sock, source):
        selector.unregister(sock)
        del deadlines[sock]
        sock.close()
        begin(source)

    for source in sources:
        begin(source)
    while not stop.is_set():
        for key, _ in selector.select(0.05):
            sock = key.fileobj
            if payload and sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                try:
                    sock.send(payload)
                except OSError:
                    pass
            end(sock, key.data)
        now = time.monotonic()
        for sock in [sock for sock, deadline in deadlines.items() if deadline < now]:
            end(sock, selector.get_key(sock).data)
        made.value = count
    for sock in list(deadlines):
        sock.close()


def timed(ask):
    """Milliseconds `ask` took when it came out true, else None."""
    start = time.monotonic()
    try:
        ok = ask()
    except OSError:
        ok = False
    return (time.monotonic() - start) * 1000 if ok else None


def scenario_churn(binary, env, target):
    """A churn against `target` ("api" or "phone") on an agent of its own."""
    root = tempfile.mkdtemp(prefix="tavorin-polite-", dir="/var/tmp")
    agent = Agent(binary, root)
    try:
        probes = {"page": lambda: health(agent)}
        if target == "phone":
            phone = agent.phone_session()
            address, port, host, path = phone.address, phone.port, phone.host, "/mobile/style.css"
            probes["phone"] = lambda: phone.exchange("GET", "/mobile/state", limit=1.0)[0] == 200
        else:
            address, port, host, path = "127.0.0.1", agent.port, agent.host, "/api/v1/health"
        send = os.environ.get("CHURN", "nothing")
        if send not in ("nothing", "head"):
            sys.exit(f"CHURN is nothing or head, not {send}")
        payload = request("GET", path, host) if send == "head" else b""
        addresses, per = env["CHURN_ADDRESSES"], env["CHURN_PER"]
        sources = [source for source in OTHERS[:addresses] for _ in range(per)]
        log(f"churn-{target}: {addresses} addresses x {per}, each connects, sends {send}, closes "
            f"and connects again, {env['CHURN_SECONDS']} s")
        stop = multiprocessing.Event()
        made = multiprocessing.RawValue("Q", 0)
        churner = multiprocessing.Process(target=churn_loop,
                                          args=(address, port, sources, payload, stop, made),
                                          daemon=True)
        churner.start()
        misses = watch_seconds(agent, probes, env["CHURN_SECONDS"], lambda: made.value)
        stop.set()
        churner.join(10)
        if churner.is_alive():
            churner.kill()
        log(f"  the churn made {made.value} connections")
        first = misses.get("page")
        log(f"  freeze (the first second the page's request missed): "
            f"{'none' if first is None else f'{first} s'}")
        for name, ask in probes.items():
            tries = [timed(ask) for _ in range(3)]
            answered = [t for t in tries if t is not None]
            log(f"  after the churn: {name} answered {len(answered)} of 3 tries"
                + (f" (first in {answered[0]:.0f} ms)" if answered else ""))
    finally:
        agent.stop()
        shutil.rmtree(root)


def watch_seconds(agent, probes, seconds, made):
    """Every second for `seconds`: each probe begun at the second's start, a
    line once they all have answered or missed. The first second each missed."""
    pool = ThreadPoolExecutor(max_workers=2 * len(probes) + 2)
    names = list(probes)
    log("     t  " + "  ".join(f"{name:<9}" for name in names) + "  agent CPU  descriptors  "
        "RSS          churn")
    window = []
    first_miss = {}
    missed = {name: 0 for name in names}
    start = time.monotonic()
    for i in range(seconds + 1):
        time.sleep(max(0.0, start + i - time.monotonic()))
        usage = agent.usage()
        window.append((usage, made(),
                       {name: pool.submit(timed, probes[name]) for name in names}
                       if i < seconds else {}))
        if len(window) < 2:
            continue
        (cpu, descriptors, rss), count, asked = window[0]
        (next_cpu, _, _), next_count, _ = window[1]
        cells = []
        for name in names:
            took = asked[name].result()
            if took is None:
                missed[name] += 1
                first_miss.setdefault(name, i - 1)
            cells.append("MISS" if took is None else f"{took:.0f} ms")
        log(f"  {i - 1:4d}  " + "  ".join(f"{cell:<9}" for cell in cells) +
            f"  {100 * (next_cpu - cpu):5.1f} %  {descriptors:11d}  {rss / 1024:7.1f} MiB"
            f"  {next_count - count:7d} conn/s")
        window.pop(0)
    pool.shutdown()
    log("  missed: " + ", ".join(f"{name} {missed[name]} of {seconds} seconds" for name in names))
    return first_miss


def enter_netns(script, addresses, most_descriptors):
    """Re-runs `script` inside a network namespace of its own, once; there, adds
    `addresses` to its loopback and raises the descriptor limit to at most
    `most_descriptors`."""
    if os.environ.get("TAVORIN_POLITE_IN_NETNS") != "1":
        os.environ["TAVORIN_POLITE_IN_NETNS"] = "1"
        runner = os.path.join(ROOT, "tests", "support", "netns-run.sh")
        os.execv("/bin/sh", ["/bin/sh", runner, sys.executable, os.path.abspath(script),
                             *sys.argv[1:]])
    for address in addresses:
        subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], check=True)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, most_descriptors), hard))


def main():
    enter_netns(__file__, [PHONE, *OTHERS], 65536)
    env = {name: int(os.environ.get(name, default)) for name, default in
           (("POLITE", 256), ("INTERVAL", 20), ("CHECKS", 10), ("UPLOADS", 200), ("PAUSE", 60),
            ("UNREAD", 320), ("NAT_UNREAD", 16), ("PIPELINE", 2000), ("PHONE_DELAY", 0),
            ("ALTERNATIONS", 200),
            ("CHURN_ADDRESSES", 16), ("CHURN_PER", 1), ("CHURN_SECONDS", 60))}
    binary = os.environ.get("TAVORIN_AGENT",
                            os.path.join(ROOT, "build", "release", "src", "agent", "tavorin-agent"))
    chosen = sys.argv[1:] or ["api", "wide", "nat", "hammer", "pause", "unread", "wide-unread",
                              "nat-unread"]
    root = None
    agent = None
    try:
        for name in chosen:
            if name in ("churn-api", "churn-phone"):
                scenario_churn(binary, env, name.split("-")[1])
                continue
            if agent is None:
                root = tempfile.mkdtemp(prefix="tavorin-polite-", dir="/var/tmp")
                agent = Agent(binary, root)
            if name == "api":
                scenario_api(agent, env)
            elif name == "wide":
                scenario_phone(agent, env, OTHERS[:16], 16, "wide (16 addresses x 16, no cookie)")
            elif name == "nat":
                scenario_phone(agent, env, [PHONE], 16, "nat (16 from the phone's address)")
            elif name == "hammer":
                scenario_hammer(agent, env)
            elif name == "pause":
                scenario_pause(agent, env)
            elif name == "unread":
                scenario_unread(agent, env)
            elif name == "refusals":
                scenario_refusals(agent, env)
            elif name == "wide-unread":
                scenario_phone_unread(agent, env, OTHERS, 16, "wide-unread (32 addresses x 16)",
                                      env["CHECKS"])
            elif name == "nat-unread":
                scenario_phone_unread(agent, env, [PHONE], env["NAT_UNREAD"],
                                      f"nat-unread ({env['NAT_UNREAD']} from the phone's address)",
                                      max(1, env["CHECKS"] // 2))
            else:
                sys.exit(f"unknown scenario {name}")
    finally:
        if agent is not None:
            agent.stop()
        if root is not None:
            shutil.rmtree(root)


if __name__ == "__main__":
    main()
