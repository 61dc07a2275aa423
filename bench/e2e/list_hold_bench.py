#!/usr/bin/env python3
"""Lists that a local reader holds: two Release agents on loopback, paired; A
holds a 10 MB history of another device. Four local readers ask A for that
list and read it 1 MiB every 20 s, while B sends A 100 chats a second of
16 KB each. Meanwhile the page's lists (that history and the transfers) are
asked for every 5 s on fresh connections. Reported: how many page lists were
answered 200 and the slowest, and the size of A's write-ahead log, at most
during the load and a minute after it.

    list_hold_bench.py AGENT_BINARY [SECONDS [PERIOD]]   (default 125 s, 20 s)

PERIOD is the readers' time between two mebibytes. At 20 s the server's own
bound on a write without progress (30 s) may still cut a reader when the
kernel's send buffer has grown past what one mebibyte frees; the reader then
asks again at once.

Python 3 standard library only; run by hand as root, it is not part of
`make test`. A's store is seeded while A is stopped, with copies of a message
row A itself wrote (see history_bench.py).
"""
import os
import shutil
import socket
import sqlite3
import sys
import tempfile
import threading
import time

from e2e_bench import MiB, Agent, log, pair
from history_bench import OTHER_PEER, SEED_BODY, clone_rows, free_port, online

LIST_BYTES = 10 * 1000 * 1000
ROW_BODY = 2000
CHAT = "c" * 16384


def seed_history(path):
    """About LIST_BYTES of OTHER_PEER's messages, copies of A's own row."""
    db = sqlite3.connect(path, isolation_level=None)
    try:
        row = db.execute("SELECT id, peer, value FROM messages WHERE value LIKE ?",
                         (f"%{SEED_BODY}%",)).fetchone()
        template = (row[0], row[1], row[2].replace(SEED_BODY, SEED_BODY + "w" * ROW_BODY))
        count = LIST_BYTES // len(template[2])
        db.execute("BEGIN")
        clone_rows(db, "messages", template, count, OTHER_PEER, SEED_BODY)
        db.execute("COMMIT")
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        return count
    finally:
        db.close()


def request(agent, target):
    return (f"GET {target} HTTP/1.1\r\nHost: {agent.host}\r\n"
            f"Origin: http://{agent.host}\r\n\r\n").encode()


class SlowReader(threading.Thread):
    """Asks for the list and reads 1 MiB every 20 s, again when it ends."""

    def __init__(self, agent, target, stop, period):
        super().__init__(daemon=True)
        self.agent, self.target, self.stop, self.period = agent, target, stop, period

    def run(self):
        while not self.stop.is_set():
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            t0, total = time.perf_counter(), 0
            try:
                s.connect(("127.0.0.1", self.agent.http_port))
                s.sendall(request(self.agent, self.target))
                while not self.stop.is_set():
                    got = 0
                    while got < MiB:
                        data = s.recv(min(65536, MiB - got))
                        if not data:
                            raise ConnectionError("ended")
                        got += len(data)
                        total += len(data)
                    self.stop.wait(self.period)
            except OSError as e:
                log(f"slow reader: {e} after {total} bytes in {time.perf_counter() - t0:.1f} s")
            finally:
                s.close()


def page_list(agent, target):
    """(status, seconds) of one list on a fresh connection, read at once."""
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", agent.http_port), timeout=120)
    try:
        s.sendall(request(agent, target))
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        head, body = data.split(b"\r\n\r\n", 1)
        status = int(head.split()[1])
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            more = s.recv(MiB)
            if not more:
                break
            body += more
        return status, time.perf_counter() - t0
    finally:
        s.close()


def main():
    binary = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 125
    period = float(sys.argv[3]) if len(sys.argv) > 3 else 20
    work = tempfile.mkdtemp(prefix="tavorin-list-hold-", dir=os.environ.get("TAVORIN_BENCH_DIR",
                                                                              "/var/tmp"))
    started = []
    try:
        a, b = Agent(binary, work, "alpha"), Agent(binary, work, "beta")
        started += [a, b]
        a_port = free_port()
        a.start(tcp_port=a_port)
        b.start(["--peer", f"{a.id}@127.0.0.1:{a_port}"], tcp_port=free_port())
        pair(a, b)
        a.change("POST", "/api/v1/messages", {"peer_id": b.id, "body": SEED_BODY})
        a.wait_for(lambda: any(m["body"] == SEED_BODY and m["status"] == "sent"
                               for m in a.get(f"/api/v1/messages?peer_id={b.id}")), 60)
        a.stop()
        db_path = os.path.join(a.data, "tavorin.sqlite3")
        rows = seed_history(db_path)
        a.start(tcp_port=a_port)
        a.wait_for(lambda: online(a, b), 120)
        held = f"/api/v1/messages?peer_id={OTHER_PEER}"
        size = page_list(a, held)
        log(f"seeded {rows} rows; the held list answers in {size[1]:.2f} s")

        wal = db_path + "-wal"
        wal_size = lambda: os.path.getsize(wal) if os.path.exists(wal) else 0
        stop = threading.Event()
        peak = [wal_size()]

        def sample():
            while not stop.wait(0.5):
                peak[0] = max(peak[0], wal_size())

        sent = [0]

        def write():
            t0 = time.perf_counter()
            while not stop.is_set():
                b.change("POST", "/api/v1/messages", {"peer_id": a.id, "body": CHAT})
                sent[0] += 1
                ahead = sent[0] / 100 - (time.perf_counter() - t0)
                if ahead > 0:
                    time.sleep(ahead)

        threads = [threading.Thread(target=sample, daemon=True),
                   threading.Thread(target=write, daemon=True)]
        readers = [SlowReader(a, held, stop, period) for _ in range(4)]
        for t in threads + readers:
            t.start()
        time.sleep(3)  # the readers hold their answers

        results = []
        end = time.perf_counter() + seconds
        turn = 0
        while time.perf_counter() < end:
            t0 = time.perf_counter()
            target = held if turn % 2 == 0 else "/api/v1/transfers"
            status, took = page_list(a, target)
            results.append((target, status, took))
            log(f"page list {target[:24]}: {status} in {took:.2f} s; WAL {wal_size() / MiB:.1f} MiB")
            turn += 1
            time.sleep(max(0, 5 - (time.perf_counter() - t0)))
        stop.set()
        for t in threads:
            t.join()
        during = peak[0]
        time.sleep(60)
        after = wal_size()
        ok = sum(1 for _, status, took in results if status == 200 and took <= 2)
        log(f"RESULT page lists answered 200 within 2 s: {ok} of {len(results)}; slowest "
            f"{max(t for _, _, t in results):.2f} s; chats sent {sent[0]} in {seconds:.0f} s; "
            f"WAL peak {during / MiB:.1f} MiB, a minute after {after / MiB:.1f} MiB; "
            f"A peak RSS {a.peak_rss_kib() / 1024:.0f} MiB")
    finally:
        for agent in started:
            agent.stop_quietly()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
