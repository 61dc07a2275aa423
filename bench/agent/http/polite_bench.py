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

Settings (environment): TAVORIN_AGENT (default build/release/src/agent/tavorin-agent),
POLITE (256), INTERVAL (20), CHECKS (10), UPLOADS (200), PAUSE (60).
Only the standard library.
"""
import http.client
import json
import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
LISTEN = "10.77.0.1"
PHONE = "10.77.0.2"
OTHERS = [f"10.77.1.{i}" for i in range(1, 17)]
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

    def exchange(self, method, target, body=b"", extra=None, limit=5.0):
        """One request on a fresh connection from PHONE: (status, body, head)."""
        headers = [f"{k}: {v}" for k, v in (extra or {}).items()]
        if method == "POST":
            headers.append(f"Origin: http://{self.host}")
        if self.cookie:
            headers.append(f"Cookie: {self.cookie}")
        start = time.monotonic()
        with connect(self.address, self.port, PHONE, limit) as sock:
            sock.sendall(request(method, target, self.host, headers, body))
            return read_answer(sock, start + limit)


class Agent:
    def __init__(self, binary, root):
        self.data = os.path.join(root, "data")
        web = os.path.join(root, "web")
        os.makedirs(os.path.join(web, "mobile"))
        for name, text in (("index.html", "<!doctype html><title>phone</title>"),
                           ("main.js", "console.log('phone');\n"),
                           ("style.css", "body { margin: 0 }\n" * 8)):
            with open(os.path.join(web, "mobile", name), "w") as f:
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

    def stop(self):
        self.proc.terminate()
        self.proc.wait(60)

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
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((self.slots[i], 0))
        sock.setblocking(False)
        try:
            sock.connect((self.address, self.port))
        except BlockingIOError:
            pass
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


def checks(name, ask, count, pause=2.0):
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
        time.sleep(pause)
    log(f"{name}: {answered} of {count} answered within 1 s (slowest {worst:.3f} s)")


def scenario_api(agent, env):
    def ask():
        with connect("127.0.0.1", agent.port, None, 1.0) as sock:
            sock.sendall(request("GET", "/api/v1/health", agent.host))
            return read_answer(sock, time.monotonic() + 1.0)[0] == 200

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


def main():
    if os.environ.get("TAVORIN_POLITE_IN_NETNS") != "1":
        os.environ["TAVORIN_POLITE_IN_NETNS"] = "1"
        script = os.path.join(ROOT, "tests", "support", "netns-run.sh")
        os.execv("/bin/sh", ["/bin/sh", script, sys.executable, os.path.abspath(__file__),
                             *sys.argv[1:]])
    for address in [PHONE, *OTHERS]:
        subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], check=True)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    env = {name: int(os.environ.get(name, default)) for name, default in
           (("POLITE", 256), ("INTERVAL", 20), ("CHECKS", 10), ("UPLOADS", 200), ("PAUSE", 60))}
    binary = os.environ.get("TAVORIN_AGENT",
                            os.path.join(ROOT, "build", "release", "src", "agent", "tavorin-agent"))
    chosen = sys.argv[1:] or ["api", "wide", "nat", "hammer", "pause"]
    root = tempfile.mkdtemp(prefix="tavorin-polite-", dir="/var/tmp")
    agent = Agent(binary, root)
    try:
        for name in chosen:
            if name == "api":
                scenario_api(agent, env)
            elif name == "wide":
                scenario_phone(agent, env, OTHERS, 16, "wide (16 addresses x 16, no cookie)")
            elif name == "nat":
                scenario_phone(agent, env, [PHONE], 16, "nat (16 from the phone's address)")
            elif name == "hammer":
                scenario_hammer(agent, env)
            elif name == "pause":
                scenario_pause(agent, env)
            else:
                sys.exit(f"unknown scenario {name}")
    finally:
        agent.stop()
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
