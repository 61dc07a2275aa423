#!/usr/bin/env python3
"""The page's list while strangers ask for it and drop it: one Release agent on
loopback whose store holds 20,000 messages of 1,000 B from one device (a list
of about 23 MiB). DROPPERS local clients without the token each ask for that
list, read the head of the answer, drop the connection and ask again. After 5 s
of that, the page asks for the same list with the token on a fresh connection
and reads it whole, PROBES times, 5 s apart. Reported: each probe's status and
time, the statuses the droppers saw, and what the agent did meanwhile (CPU and
bytes written through write(2), which is where list texts go).

    list_drop_bench.py AGENT_BINARY [DROPPERS [PROBES]]   (default 200, 4)

With TAVORIN_BENCH_TOKENLESS=1 the probes leave the token out, as a page that
never sends it on a read. With TAVORIN_BENCH_CHURN=SECONDS another connection
rewrites one row of the list every SECONDS, so that lists asked for a moment
apart are never at one state of the history. With TAVORIN_BENCH_HASTY=1 the
droppers close each connection as soon as the request is sent, before any
answer. Python 3 standard library only;
run by hand, it is not part of `make test`. The store is seeded while the
agent is stopped.
"""
import json
import os
import shutil
import socket
import sqlite3
import sys
import tempfile
import threading
import time
import uuid

from e2e_bench import Agent, log

PEER = "7" * 64
ROWS = 20_000
BODY = "w" * 1000


def seed(path):
    db = sqlite3.connect(path, isolation_level=None)
    try:
        db.execute("BEGIN")
        rows = []
        for i in range(ROWS):
            mid = str(uuid.uuid4())
            value = json.dumps({"id": mid, "peer_id": PEER, "direction": "incoming",
                                "body": BODY, "created_at": 1_700_000_000_000 + i,
                                "status": "sent"}, separators=(",", ":"))
            rows.append((mid, PEER, value))
        db.executemany("INSERT INTO messages (id, peer, value) VALUES (?, ?, ?)", rows)
        db.execute("COMMIT")
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    finally:
        db.close()


def rewrite(path, period, stop):
    """Rewrites one row of the list every `period` seconds until `stop`."""
    db = sqlite3.connect(path, isolation_level=None, timeout=30)
    try:
        n = 0
        while not stop.wait(period):
            n += 1
            db.execute("UPDATE messages SET value = replace(value, '\"created_at\":1', "
                       "'\"created_at\":1') WHERE rowid = ?", (n % ROWS + 1,))
    finally:
        db.close()


def request(agent, target, token=None):
    head = f"GET {target} HTTP/1.1\r\nHost: {agent.host}\r\nOrigin: http://{agent.host}\r\n"
    if token:
        head += f"X-Tavorin-Token: {token}\r\n"
    return (head + "\r\n").encode()


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        more = s.recv(65536)
        if not more:
            raise ConnectionError("closed before the head")
        data += more
    head, body = data.split(b"\r\n\r\n", 1)
    status = int(head.split()[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return status, length, body


class Dropper(threading.Thread):
    def __init__(self, agent, target, stop, seen, lock, hasty):
        super().__init__(daemon=True)
        self.agent, self.target, self.stop = agent, target, stop
        self.seen, self.lock, self.hasty = seen, lock, hasty

    def run(self):
        while not self.stop.is_set():
            s = socket.socket()
            try:
                s.settimeout(120)
                s.connect(("127.0.0.1", self.agent.http_port))
                s.sendall(request(self.agent, self.target))
                if self.hasty:
                    key = "dropped"
                    time.sleep(0.01)
                else:
                    key, _, _ = read_head(s)
            except OSError as e:
                key = type(e).__name__
            finally:
                s.close()
            with self.lock:
                self.seen[key] = self.seen.get(key, 0) + 1


def page_list(agent, target, token):
    """(status or failure, bytes of body read, seconds) of one list."""
    t0 = time.perf_counter()
    status, got = "no answer", 0
    s = socket.socket()
    try:
        s.settimeout(120)
        s.connect(("127.0.0.1", agent.http_port))
        s.sendall(request(agent, target, token))
        status, length, body = read_head(s)
        got = len(body)
        while got < length:
            more = s.recv(1 << 20)
            if not more:
                break
            got += len(more)
    except OSError as e:
        status = f"{status}: {e}"
    finally:
        s.close()
    return status, got, time.perf_counter() - t0


def usage(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    with open(f"/proc/{pid}/io") as f:
        io = dict(line.split(": ") for line in f.read().splitlines())
    return ticks / os.sysconf("SC_CLK_TCK"), int(io["wchar"])


def main():
    binary = os.path.abspath(sys.argv[1])
    droppers = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    probes = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    tokenless = os.environ.get("TAVORIN_BENCH_TOKENLESS") == "1"
    work = tempfile.mkdtemp(prefix="tavorin-list-drop-",
                            dir=os.environ.get("TAVORIN_BENCH_DIR", "/var/tmp"))
    agent = Agent(binary, work, "alpha")
    try:
        agent.start()
        agent.stop()
        seed(os.path.join(agent.data, "tavorin.sqlite3"))
        agent.start()
        target = f"/api/v1/messages?peer_id={PEER}"
        token = None if tokenless else agent.token
        status, size, idle = page_list(agent, target, token)
        log(f"{ROWS} messages, list {size / (1 << 20):.1f} MiB: {status} in {idle:.2f} s idle")

        stop, lock, seen = threading.Event(), threading.Lock(), {}
        hasty = os.environ.get("TAVORIN_BENCH_HASTY") == "1"
        crowd = [Dropper(agent, target, stop, seen, lock, hasty) for _ in range(droppers)]
        churn = float(os.environ.get("TAVORIN_BENCH_CHURN", "0"))
        if churn > 0:
            crowd.append(threading.Thread(target=rewrite, daemon=True,
                                          args=(os.path.join(agent.data, "tavorin.sqlite3"),
                                                churn, stop)))
        for d in crowd:
            d.start()
        time.sleep(5)
        cpu0, written0 = usage(agent.proc.pid)
        t0 = time.perf_counter()
        results = []
        for i in range(probes):
            begun = time.perf_counter()
            status, got, took = page_list(agent, target, token)
            results.append((status, got == size, took))
            log(f"page list {i + 1}: {status}, {'whole' if got == size else f'{got} bytes'}, "
                f"{took:.2f} s")
            time.sleep(max(0.0, 5 - (time.perf_counter() - begun)))
        cpu1, written1 = usage(agent.proc.pid)
        window = time.perf_counter() - t0
        stop.set()
        for d in crowd:
            d.join(130)
        within = sum(1 for status, whole, took in results if status == 200 and whole and took <= 3)
        log(f"RESULT {'hasty ' if hasty else ''}droppers {droppers}"
            f"{f', churn every {churn} s' if churn > 0 else ''}, page lists {'without' if tokenless else 'with'} the "
            f"token whole within 3 s: {within} of {probes}; slowest "
            f"{max(r[2] for r in results):.2f} s; dropper answers {dict(sorted(seen.items(), key=str))}; "
            f"agent CPU {(cpu1 - cpu0) / window:.2f} cores, written "
            f"{(written1 - written0) / window / (1 << 20):.0f} MiB/s")
    finally:
        agent.stop_quietly()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
