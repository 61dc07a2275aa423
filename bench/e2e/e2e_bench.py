#!/usr/bin/env python3
"""Two real agents on loopback, driven as the web page drives them, timed
against baselines measured in the same run (see README.md next to this file).

Only the standard library: HTTP through http.client, and a minimal WebSocket
client for the change notices (the agent sends unmasked text frames; this
client only reads them and answers pings).
"""
import base64
import copy
import hashlib
import http.client
import json
import os
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1 << 20
GiB = 1 << 30


def env_size(name, default):
    text = os.environ.get(name, "").strip()
    if not text:
        return default
    m = re.fullmatch(r"(\d+)\s*([KMG]?)i?B?", text, re.IGNORECASE)
    if not m:
        sys.exit(f"{name}: expected a size such as 64M or 1G, got {text!r}")
    return int(m.group(1)) * {"": 1, "K": 1 << 10, "M": MiB, "G": GiB}[m.group(2).upper()]


def log(text):
    print(text, flush=True)


# --------------------------------------------------------------------------
# The change WebSocket


class Notices:
    """Reads the agent's change stream on a thread and keeps the arrival time
    of every notice, so a waiter can tell exactly when a change became visible."""

    def __init__(self, port, token):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        host = f"127.0.0.1:{port}"
        request = (
            f"GET /api/v1/ws HTTP/1.1\r\nHost: {host}\r\nOrigin: http://{host}\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
            f"Sec-WebSocket-Protocol: tavorin, {token}\r\n\r\n"
        )
        self.sock.sendall(request.encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            data = self.sock.recv(4096)
            if not data:
                raise RuntimeError("WebSocket closed during the handshake")
            self.buffer += data
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("WebSocket refused: " + head.decode(errors="replace"))
        self.times = []
        self.cond = threading.Condition()
        self.ended = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _exact(self, n):
        while len(self.buffer) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buffer += data
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _send(self, opcode, payload):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked)

    def _read(self):
        try:
            while True:
                b0, b1 = self._exact(2)
                length = b1 & 0x7F
                if length == 126:
                    length = int.from_bytes(self._exact(2), "big")
                elif length == 127:
                    length = int.from_bytes(self._exact(8), "big")
                payload = self._exact(length)
                opcode = b0 & 0x0F
                if opcode == 0x9:
                    self._send(0xA, payload)
                elif opcode == 0x8:
                    break
                elif opcode in (0x1, 0x2):
                    now = time.perf_counter()
                    with self.cond:
                        self.times.append(now)
                        self.cond.notify_all()
        except (EOFError, OSError):
            pass
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def count(self):
        with self.cond:
            return len(self.times)

    def wait_past(self, seen, timeout):
        """Waits until more than `seen` notices arrived; returns the count."""
        with self.cond:
            self.cond.wait_for(lambda: len(self.times) > seen or self.ended, timeout)
            if self.ended:
                raise RuntimeError("change stream ended")
            return len(self.times)

    def time_of(self, index):
        with self.cond:
            return self.times[index]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(5)
        self.sock.close()


# --------------------------------------------------------------------------
# One agent process


class Agent:
    def __init__(self, binary, root, name):
        self.binary = binary
        self.data = os.path.join(root, name)
        self.web = os.path.join(root, "web")
        os.makedirs(self.data, exist_ok=True)
        os.makedirs(self.web, exist_ok=True)
        self.name = name
        self.proc = None
        self.conn = None

    def start(self, extra=(), tcp_port=0):
        """Starts the agent; `ready_seconds` is the time from the process's
        start until its ready line."""
        args = [self.binary, "--data-dir", self.data, "--no-mdns", "--http-port", "0",
                "--tcp-port", str(tcp_port), "--name", self.name, "--web-dir", self.web, *extra]
        t0 = time.perf_counter()
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        self.ready_seconds = time.perf_counter() - t0
        m = re.search(r"http://127\.0\.0\.1:(\d+).*\(TCP (\d+)", line)
        if not m:
            raise RuntimeError(f"{self.name} did not start: {line!r}")
        self.http_port, self.tcp_port = int(m.group(1)), int(m.group(2))
        self.host = f"127.0.0.1:{self.http_port}"
        session = self._exchange("GET", "/api/v1/session", {"Sec-Fetch-Site": "same-origin"})
        self.token = session["token"]
        self.id = self.get("/api/v1/device")["id"]
        self.notices = Notices(self.http_port, self.token)

    def stop(self):
        self.notices.close()
        if self.conn:
            self.conn.close()
            self.conn = None
        self.proc.terminate()
        self.proc.wait(60)

    def stop_quietly(self):
        """stop(), for a clean-up: an agent that does not stop is killed."""
        try:
            self.stop()
        except Exception:
            if self.proc:
                self.proc.kill()

    def peak_rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    # A kept-alive connection, as a page's browser keeps one.
    def _exchange(self, method, target, headers=None, body=None):
        headers = {"Host": self.host, **(headers or {})}
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=600)
                self.conn.connect()
                self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                self.conn.request(method, target, body=body, headers=headers)
                response = self.conn.getresponse()
                data = response.read()
                break
            except (http.client.HTTPException, ConnectionError):
                self.conn.close()
                self.conn = None
                if attempt or hasattr(body, "read") or callable(getattr(body, "__next__", None)):
                    raise
        if response.getheader("Connection", "").lower() == "close":
            self.conn.close()
            self.conn = None
        if response.status != 200:
            raise RuntimeError(f"{self.name} {method} {target}: {response.status} {data[:300]!r}")
        return json.loads(data) if data else None

    def get(self, target):
        return self._exchange("GET", target, {"Origin": f"http://{self.host}"})

    def change(self, method, target, payload=None):
        headers = {"Origin": f"http://{self.host}", "X-Tavorin-Token": self.token}
        body = None
        if payload is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(payload).encode()
        return self._exchange(method, target, headers, body)

    def upload(self, peer_id, path):
        """The page's file picker: one multipart part, streamed from disk."""
        boundary = "----tavorin-bench-" + os.urandom(8).hex()
        head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                f"filename=\"{os.path.basename(path)}\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n").encode()
        tail = f"\r\n--{boundary}--\r\n".encode()
        size = os.path.getsize(path)

        def body():
            yield head
            with open(path, "rb") as f:
                while block := f.read(MiB):
                    yield block
            yield tail

        headers = {"Origin": f"http://{self.host}", "X-Tavorin-Token": self.token,
                   "Content-Type": f"multipart/form-data; boundary={boundary}",
                   "Content-Length": str(len(head) + size + len(tail))}
        return self._exchange("POST", f"/api/v1/transfers?peer_id={peer_id}", headers, body())

    def transfer(self, transfer_id):
        for t in self.get("/api/v1/transfers"):
            if t["id"] == transfer_id:
                return t
        return None

    def wait_for(self, ready, timeout=120):
        """Re-checks `ready` at every notice until it returns a value; returns
        the value and the arrival time of the notice that preceded the check
        that saw it (or the check's own start when no notice came)."""
        deadline = time.perf_counter() + timeout
        seen = self.notices.count()
        stamp = time.perf_counter()
        while True:
            value = ready()
            if value:
                self.last_seen = seen
                return value, stamp
            left = deadline - time.perf_counter()
            if left <= 0:
                raise TimeoutError(f"{self.name}: condition not reached in {timeout} s")
            now_seen = self.notices.wait_past(seen, min(left, 0.25))
            if now_seen > seen:
                seen = now_seen
                stamp = self.notices.time_of(seen - 1)
            else:
                stamp = time.perf_counter()


def pair(a, b):
    """B reaches A through --peer; B asks, both show a code, both approve."""
    b.change("POST", f"/api/v1/devices/{a.id}/pair")
    attempt_a, _ = a.wait_for(lambda: next(iter(a.get("/api/v1/pairings")), None))
    attempt_b, _ = b.wait_for(lambda: next(iter(b.get("/api/v1/pairings")), None))
    if attempt_a["code"] != attempt_b["code"]:
        raise RuntimeError("security codes differ")
    a.change("POST", f"/api/v1/pairings/{attempt_a['id']}/confirm", {"accept": True})
    b.change("POST", f"/api/v1/pairings/{attempt_b['id']}/confirm", {"accept": True})

    def online(agent, other):
        for d in agent.get("/api/v1/devices"):
            if d["id"] == other.id and d.get("paired") and d.get("online"):
                return True
        return False

    a.wait_for(lambda: online(a, b))
    b.wait_for(lambda: online(b, a))


# --------------------------------------------------------------------------
# The measured runs


def transfer_run(a, b, source, size, digest):
    """From the upload request on A until B shows the transfer completed."""
    t0 = time.perf_counter()
    sent = a.upload(b.id, source)
    t_uploaded = time.perf_counter()
    tid = sent["id"]
    b.wait_for(lambda: (t := b.transfer(tid)) and t["status"] == "offered")
    t_accept = time.perf_counter()
    b.change("POST", f"/api/v1/transfers/{tid}/accept")

    # No reads of B's API while the bytes move (they would share B's store
    # worker with the offsets it saves): the partial file's size tells when the
    # last fragment was written. B raises one notice per durable chunk and one
    # for the publication, so the notice before the completion's is the end of
    # the last chunk.
    notices_at_accept = b.notices.count()
    partial = os.path.join(b.data, "spool", tid + ".part")
    while True:
        try:
            if os.path.getsize(partial) >= size:
                break
        except FileNotFoundError:
            if (t := b.transfer(tid)) and t["status"] not in ("offered", "transferring"):
                break
        time.sleep(0.002)
    done, t_end = b.wait_for(lambda: (t := b.transfer(tid)) and t["status"] in
                             ("completed", "failed", "cancelled", "rejected") and t, 600)
    if done["status"] != "completed":
        raise RuntimeError(f"transfer ended {done['status']}: {done.get('error')}")
    last_chunk = b.last_seen - 2
    t_wire_end = b.notices.time_of(last_chunk) if last_chunk >= notices_at_accept else t_end
    a.wait_for(lambda: a.transfer(tid)["status"] == "completed", 120)

    received = os.path.join(b.data, "downloads", f"{tid}-{done['name']}")
    if os.path.getsize(received) != size:
        raise RuntimeError("received file has the wrong size")
    if digest and sha256_of(received) != digest:
        raise RuntimeError("received file differs from the source")
    os.unlink(received)
    return {"total": t_end - t0, "upload": t_uploaded - t0, "offer": t_accept - t_uploaded,
            "wire": t_wire_end - t_accept, "verify": t_end - t_wire_end}


def message_round_trips(a, b, count, warmup=10):
    """Each message sent when the one before was acknowledged: POST on A until
    the notice on A's WebSocket after which A's history shows it sent."""
    def status_of(mid):
        for m in a.get(f"/api/v1/messages?peer_id={b.id}"):
            if m["id"] == mid:
                return m["status"]
        return None

    # Notices one message raises on A (its own store, the ack); learnt while
    # warming up, then used so that no read of A's history competes with the
    # message in flight. Every timed message is still checked afterwards.
    per_message = []
    rtts = []
    for i in range(warmup + count):
        before = a.notices.count()
        t0 = time.perf_counter()
        sent = a.change("POST", "/api/v1/messages", {"peer_id": b.id, "body": f"bench message {i}"})
        if i < warmup:
            _, stamp = a.wait_for(lambda: status_of(sent["id"]) == "sent", 30)
            per_message.append(a.notices.count() - before)
            continue
        expected = min(per_message)
        seen = before
        while True:
            while seen < before + expected:
                seen = a.notices.wait_past(seen, 30)
            stamp = a.notices.time_of(seen - 1)
            if status_of(sent["id"]) == "sent":
                break
            expected = seen - before + 1
        rtts.append(stamp - t0)
    return rtts


def message_burst(a, b, count):
    """Messages posted back to back without waiting, while a second connection
    re-reads A's history at every notice: the delay of each message until the
    notice after which A shows it sent. A wake that comes while the engine is
    busy is kept and answered once the chats in flight are acknowledged, so no
    message should wait for the engine's tick (2 s); a delay over 1 s says one
    did."""
    started = {}
    lock = threading.Lock()
    posting = threading.Event()
    delays = {}
    reader = copy.copy(a)
    reader.conn = None

    def watch():
        seen = a.notices.count()
        stamp = time.perf_counter()
        deadline = stamp + 120
        while True:
            history = reader.get(f"/api/v1/messages?peer_id={b.id}")
            with lock:
                for m in history:
                    if m["id"] in started and m["id"] not in delays and m["status"] == "sent":
                        delays[m["id"]] = stamp - started[m["id"]]
                if not posting.is_set() and len(delays) == len(started):
                    return
            if time.perf_counter() > deadline:
                return
            now_seen = a.notices.wait_past(seen, 0.25)
            stamp = a.notices.time_of(now_seen - 1) if now_seen > seen else time.perf_counter()
            seen = now_seen

    posting.set()
    watcher = threading.Thread(target=watch)
    watcher.start()
    for i in range(count):
        t0 = time.perf_counter()
        sent = a.change("POST", "/api/v1/messages", {"peer_id": b.id, "body": f"burst {i}"})
        with lock:
            started[sent["id"]] = t0
    posting.clear()
    watcher.join()
    reader.conn and reader.conn.close()
    if len(delays) != count:
        raise TimeoutError("burst messages not all acknowledged")
    return list(delays.values())


def percentile(values, p):
    ordered = sorted(values)
    k = (len(ordered) - 1) * p / 100
    lo = int(k)
    hi = min(lo + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(4 * MiB):
            h.update(block)
    return h.hexdigest()


def make_random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MiB)
            f.write(os.urandom(n))
            left -= n
        f.flush()
        os.fsync(f.fileno())


# --------------------------------------------------------------------------
# Baselines


class Sshd:
    """sshd on 127.0.0.1 with its own configuration and throw-away keys in `folder`."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, mode=0o700)
        for kind in ("host", "client"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            os.path.join(folder, kind)], check=True)
        shutil.copy(os.path.join(folder, "client.pub"), os.path.join(folder, "authorized_keys"))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        config = os.path.join(folder, "sshd_config")
        sftp = next((p for p in ("/usr/lib/openssh/sftp-server", "/usr/lib/sftp-server")
                     if os.path.exists(p)), "internal-sftp")
        with open(config, "w") as f:
            f.write(f"""Port {self.port}
ListenAddress 127.0.0.1
HostKey {folder}/host
PidFile {folder}/sshd.pid
AuthorizedKeysFile {folder}/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
Subsystem sftp {sftp}
""")
        os.makedirs("/run/sshd", exist_ok=True)  # the privilege separation folder
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                     stdout=subprocess.DEVNULL, stderr=open(
                                         os.path.join(folder, "sshd.log"), "w"))
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("sshd did not start")
        self.ssh_opts = ["-i", os.path.join(folder, "client"), "-P", str(self.port),
                         "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                         "-o", f"UserKnownHostsFile={folder}/known_hosts", "-q"]
        user = os.environ.get("USER") or "root"
        self.target = f"{user}@127.0.0.1"
        probe = subprocess.run(["ssh", *[o if o != "-P" else "-p" for o in self.ssh_opts],
                                "-v", self.target, "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            raise RuntimeError("ssh to the benchmark sshd failed: " + probe.stderr[-800:])
        m = re.search(r"kex: server->client cipher: (\S+)", probe.stderr)
        self.cipher = m.group(1) if m else "?"

    def copy(self, source, destination):
        t0 = time.perf_counter()
        subprocess.run(["scp", *self.ssh_opts, source, f"{self.target}:{destination}"],
                       check=True)
        elapsed = time.perf_counter() - t0
        os.unlink(destination)
        return elapsed

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def cp_sync(source, destination):
    t0 = time.perf_counter()
    subprocess.run(["cp", source, destination], check=True)
    subprocess.run(["sync", destination], check=True)
    elapsed = time.perf_counter() - t0
    os.unlink(destination)
    return elapsed


def ceiling(network_bench, folder, size):
    """Seconds for `size` bytes at the protocol's ceiling, as the peer-network
    benchmark measures it: two raw connections, 61,440-byte data frames, one
    acknowledged round trip and one fsync per MiB on the receiver."""
    if not network_bench:
        return None
    env = dict(os.environ, TAVORIN_BENCH_BYTES=str(size), TAVORIN_BENCH_DIR=folder)
    out = subprocess.run([network_bench, "--benchmark_filter=^BM_ProtocolCeiling(/|$)",
                          "--benchmark_format=json"], env=env, check=True,
                         capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    if not runs or "error_message" in runs[0]:
        raise RuntimeError("the ceiling benchmark did not run: " + out[-1000:])
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[runs[0]["time_unit"]]
    return runs[0]["real_time"] * scale


# --------------------------------------------------------------------------


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.normpath(os.path.join(here, "..", ".."))
    binary = os.environ.get("TAVORIN_AGENT",
                            os.path.join(root, "build/release/src/agent/tavorin-agent"))
    size = env_size("TAVORIN_BENCH_SIZE", GiB)
    runs = int(os.environ.get("TAVORIN_BENCH_RUNS", "3"))
    messages = int(os.environ.get("TAVORIN_BENCH_MESSAGES", "1000"))
    burst_count = int(os.environ.get("TAVORIN_BENCH_BURST", "200"))
    network_bench = os.environ.get(
        "TAVORIN_BENCH_NETWORK", os.path.join(root, "build/bench/bench/agent/network/network_bench"))
    if not os.access(network_bench, os.X_OK):
        log(f"no peer-network benchmark at {network_bench}: the protocol ceiling is left out")
        network_bench = ""
    parent = os.environ.get("TAVORIN_BENCH_DIR", "/var/tmp")
    if not os.access(binary, os.X_OK):
        sys.exit(f"no agent at {binary}: build it with `make build` (or set TAVORIN_AGENT)")
    fstype = subprocess.run(["stat", "-f", "-c", "%T", parent], capture_output=True,
                            text=True).stdout.strip()
    if fstype in ("tmpfs", "ramfs"):
        sys.exit(f"{parent} is {fstype}: set TAVORIN_BENCH_DIR to a folder on a disk")

    work = tempfile.mkdtemp(prefix="tavorin-e2e-bench-", dir=parent)
    source = os.path.join(work, "random.bin")
    a = Agent(binary, work, "alpha")
    b = Agent(binary, work, "beta")
    sshd = None
    perf_dir = os.environ.get("TAVORIN_BENCH_PERF", "")
    profilers = []
    results = {"e2e": [], "scp": [], "ceiling": [], "cp_sync": []}
    phases = []
    try:
        log(f"work folder {work} ({fstype}), file {size} bytes, {runs} runs")
        make_random_file(source, size)
        digest = sha256_of(source)
        sshd = Sshd(os.path.join(work, "ssh"))
        log(f"sshd on 127.0.0.1:{sshd.port}, scp cipher {sshd.cipher}")
        a.start()
        b.start(["--peer", f"{a.id}@127.0.0.1:{a.tcp_port}"])
        pair(a, b)
        log(f"agents paired: alpha pid {a.proc.pid}, beta pid {b.proc.pid}")
        if perf_dir:
            os.makedirs(perf_dir, exist_ok=True)
            for agent in (a, b):
                # An on-CPU profile by default; TAVORIN_BENCH_PERF_TOOL="trace -e
                # fsync,fdatasync" (say) shows where a mostly waiting process waits.
                tool = shlex.split(os.environ.get("TAVORIN_BENCH_PERF_TOOL", "")) or [
                    "record", "-q", "-F", "499", "-g"]
                profilers.append(subprocess.Popen(
                    ["perf", *tool, "-p", str(agent.proc.pid), "-o",
                     os.path.join(perf_dir, f"{agent.name}.{tool[0]}")],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        for run in range(1, runs + 1):
            p = transfer_run(a, b, source, size, digest)
            phases.append(p)
            results["e2e"].append(p["total"])
            log(f"run {run}: end to end {p['total']:.3f} s (upload {p['upload']:.3f}, offer "
                f"{p['offer']:.3f}, wire {p['wire']:.3f}, verify+publish {p['verify']:.3f})")
            results["scp"].append(sshd.copy(source, os.path.join(work, "scp.bin")))
            log(f"run {run}: scp {results['scp'][-1]:.3f} s")
            c = ceiling(network_bench, work, size)
            if c is not None:
                results["ceiling"].append(c)
                log(f"run {run}: protocol ceiling {c:.3f} s")
            results["cp_sync"].append(cp_sync(source, os.path.join(work, "cp.bin")))
            log(f"run {run}: cp+sync {results['cp_sync'][-1]:.3f} s")

        rss_after_files = (a.peak_rss_kib(), b.peak_rss_kib())
        rtts = message_round_trips(a, b, messages) if messages else []
        burst = message_burst(a, b, burst_count) if burst_count else []
        rss = (a.peak_rss_kib(), b.peak_rss_kib())
    finally:
        for profiler in profilers:
            profiler.send_signal(signal.SIGINT)
            profiler.wait(60)
        for agent in (a, b):
            if agent.proc and agent.proc.poll() is None:
                agent.stop()
        if sshd:
            sshd.stop()
        for name in ("random.bin", "scp.bin", "cp.bin"):
            try:
                os.unlink(os.path.join(work, name))
            except FileNotFoundError:
                pass
        shutil.rmtree(work, ignore_errors=True)

    med = {k: statistics.median(v) for k, v in results.items() if v}
    mp = {k: statistics.median(p[k] for p in phases) for k in phases[0]}
    mb = size / MiB
    log("")
    log(f"== {size} bytes, median of {runs} ==")
    for k, v in med.items():
        log(f"{k:10s} {v:8.3f} s  {mb / v:8.1f} MiB/s   runs " +
            ", ".join(f"{x:.3f}" for x in results[k]))
    log("e2e phases (median): " + ", ".join(f"{k} {v:.3f} s" for k, v in mp.items()))
    log(f"ratio e2e / scp      = {med['scp'] / med['e2e']:.3f}   (aim >= 0.8)")
    if "ceiling" in med:
        log(f"ratio wire / ceiling = {med['ceiling'] / mp['wire']:.3f}   (aim >= 0.9)")
    log(f"ratio e2e / cp+sync  = {med['cp_sync'] / med['e2e']:.3f}")
    log(f"peak RSS (VmHWM) alpha {rss[0] / 1024:.1f} MiB, beta {rss[1] / 1024:.1f} MiB "
        f"(after the files: {rss_after_files[0] / 1024:.1f}, {rss_after_files[1] / 1024:.1f}; "
        "aim < 64)")
    if rtts:
        ms = [r * 1000 for r in rtts]
        slow = [m for m in ms if m > 100]
        log(f"message round trip over {len(ms)}: p50 {percentile(ms, 50):.2f} ms, p90 "
            f"{percentile(ms, 90):.2f} ms, p99 {percentile(ms, 99):.2f} ms, max {max(ms):.1f} ms"
            " (aim p50 <= 2, p99 <= 10)")
        log(f"  over 100 ms: {len(slow)}" +
            (f" (mean {statistics.mean(slow):.0f} ms)" if slow else ""))
    if burst:
        ms = [r * 1000 for r in burst]
        late = [m for m in ms if m > 1000]
        log(f"burst of {len(ms)} posted back to back, until sent: p50 {percentile(ms, 50):.1f} ms,"
            f" p90 {percentile(ms, 90):.1f} ms, max {max(ms):.0f} ms; over 1 s: {len(late)}"
            " (a message that waited for the engine's tick)")


if __name__ == "__main__":
    main()
