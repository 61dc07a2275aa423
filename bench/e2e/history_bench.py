#!/usr/bin/env python3
"""A full history against a small one: two pairs of Release agents on loopback,
one whose sender A holds a store at the limits (100,000 messages, 10,000
transfers) and one whose A holds 100 of each, measured in the same run and
alternated (see README.md next to this file).

Each A's store is seeded while A is stopped, in one SQL transaction, with
copies of a message row and a transfer row that A itself wrote a moment before
(the copies differ from them only in their ids and the message text), so the
rows are exactly what the store writes.
"""
import os
import shutil
import socket
import sqlite3
import statistics
import sys
import tempfile
import time
import uuid

from e2e_bench import MiB, Agent, env_size, log, pair, percentile

SEED_BODY = "history-bench-seed-message"
OTHER_PEER = "0" * 64


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def online(agent, other):
    return any(d["id"] == other.id and d.get("paired") and d.get("online")
               for d in agent.get("/api/v1/devices"))


def new_id(template):
    """An id shaped like `template` (a UUID, or hex of its length)."""
    try:
        uuid.UUID(template)
        return str(uuid.uuid4())
    except ValueError:
        return os.urandom(len(template) // 2 + 1).hex()[:len(template)]


def clone_rows(db, table, template, count, peer, body_token=None):
    """`count` copies of the row `template` (id, peer, value) with fresh ids;
    rows for another peer carry that peer's id in the column and the value."""
    old_id, old_peer, value = template
    rows = []
    for i in range(count):
        rid = new_id(old_id)
        text = value.replace(old_id, rid)
        if peer != old_peer:
            text = text.replace(old_peer, peer)
        if body_token:
            text = text.replace(body_token, f"seeded message {i:06d}")
        rows.append((rid, peer, text))
    db.executemany(f"INSERT INTO {table} (id, peer, value) VALUES (?, ?, ?)", rows)


def seed(path, messages, other_messages, transfers, other_transfers):
    db = sqlite3.connect(path, isolation_level=None)
    try:
        message = db.execute("SELECT id, peer, value FROM messages WHERE value LIKE ?",
                             (f"%{SEED_BODY}%",)).fetchone()
        transfer = db.execute("SELECT id, peer, value FROM transfers").fetchone()
        if not message or not transfer or '"sent"' not in message[2] or \
                '"completed"' not in transfer[2]:
            raise RuntimeError("the template rows are missing or not final")
        db.execute("BEGIN")
        # The row A wrote stays; it is one of `messages` (`transfers`).
        clone_rows(db, "messages", message, messages - 1, message[1], SEED_BODY)
        clone_rows(db, "messages", message, other_messages, OTHER_PEER, SEED_BODY)
        clone_rows(db, "transfers", transfer, transfers - 1, transfer[1])
        clone_rows(db, "transfers", transfer, other_transfers, OTHER_PEER)
        db.execute("COMMIT")
        counts = [db.execute(f"SELECT count(*) FROM {t}").fetchone()[0]
                  for t in ("messages", "transfers")]
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        return counts
    finally:
        db.close()


class Pair:
    """A (seeded) and B, paired, on fixed TCP ports so either can come back."""

    def __init__(self, binary, work, label, counts, started):
        self.label = label
        self.a = Agent(binary, work, f"alpha-{label}")
        self.b = Agent(binary, work, f"beta-{label}")
        started += [self.a, self.b]
        self.a_port, self.b_port = free_port(), free_port()
        self.a.start(tcp_port=self.a_port)
        self.b.start(["--peer", f"{self.a.id}@127.0.0.1:{self.a_port}"], tcp_port=self.b_port)
        pair(self.a, self.b)
        self._template_rows(work)
        self.a.stop()
        self.counts = counts
        sizes = self.seed(os.path.join(self.a.data, "tavorin.sqlite3"))
        log(f"{label}: A's store seeded: {sizes[0]} messages, {sizes[1]} "
            f"{'transfers' if counts else 'bytes a row'}")
        self.start_a()
        self.sent = 0

    def _template_rows(self, work):
        a, b = self.a, self.b
        a.change("POST", "/api/v1/messages", {"peer_id": b.id, "body": SEED_BODY})
        a.wait_for(lambda: any(m["body"] == SEED_BODY and m["status"] == "sent"
                               for m in a.get(f"/api/v1/messages?peer_id={b.id}")), 60)
        source = os.path.join(work, f"seed-{self.label}.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(4096))
        tid = a.upload(b.id, source)["id"]
        b.wait_for(lambda: (t := b.transfer(tid)) and t["status"] == "offered", 60)
        b.change("POST", f"/api/v1/transfers/{tid}/accept")
        a.wait_for(lambda: a.transfer(tid)["status"] == "completed", 120)
        os.unlink(source)

    def seed(self, path):
        return seed(path, *self.counts)

    def start_a(self):
        self.a.start(tcp_port=self.a_port)
        self.a.wait_for(lambda: online(self.a, self.b), 120)
        self.b.wait_for(lambda: online(self.b, self.a), 120)
        return self.a.ready_seconds

    def deliver(self, count):
        """One message at a time: POST on A until B lists it (the notice on B
        after which B's history shows it)."""
        a, b = self.a, self.b
        times = []
        for _ in range(count):
            body = f"delivery {self.label} {self.sent}"
            self.sent += 1
            t0 = time.perf_counter()
            a.change("POST", "/api/v1/messages", {"peer_id": b.id, "body": body})
            _, stamp = b.wait_for(lambda: any(m["body"] == body for m in
                                              b.get(f"/api/v1/messages?peer_id={a.id}")), 60)
            times.append(stamp - t0)
        return times

    def upload(self, source):
        """Seconds of one desktop upload on A, request to answer. The transfer
        is cancelled at once, so B never fetches it and the next upload runs
        alone."""
        t0 = time.perf_counter()
        tid = self.a.upload(self.b.id, source)["id"]
        elapsed = time.perf_counter() - t0
        self.a.change("POST", f"/api/v1/transfers/{tid}/cancel")
        return elapsed

    def history_list(self):
        """GET of A's whole history with B: seconds, RSS before (KiB), peak
        RSS during the answer (VmHWM after resetting it), answer bytes."""
        pid = self.a.proc.pid
        idle = status_kib(pid, "VmRSS")
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current RSS
        t0 = time.perf_counter()
        self.a.conn and self.a.conn.close()
        self.a.conn = None
        count = len(self.a.get(f"/api/v1/messages?peer_id={self.b.id}"))
        elapsed = time.perf_counter() - t0
        return elapsed, idle, status_kib(pid, "VmHWM"), count



ESCAPED_BODY = "\x01" * 10_900  # 10,900 bytes sent, 65,400 once stored escaped


class EscapedPair(Pair):
    """A holds 8,000 chats from B, each 10,900 x U+0001: copies of one that B
    sent through its API, so the stored row is the one A wrote."""

    def __init__(self, binary, work, label, count, started):
        self.count = count
        super().__init__(binary, work, label, None, started)

    def _template_rows(self, work):
        a, b = self.a, self.b
        b.change("POST", "/api/v1/messages", {"peer_id": a.id, "body": ESCAPED_BODY})
        a.wait_for(lambda: any(m["body"] == ESCAPED_BODY for m in
                               a.get(f"/api/v1/messages?peer_id={b.id}")), 60)

    def seed(self, path):
        db = sqlite3.connect(path, isolation_level=None)
        try:
            template = db.execute("SELECT id, peer, value FROM messages").fetchone()
            db.execute("BEGIN")
            clone_rows(db, "messages", template, self.count - 1, template[1])
            db.execute("COMMIT")
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            return [db.execute("SELECT count(*) FROM messages").fetchone()[0],
                    len(template[2])]
        finally:
            db.close()


def devices_latency(agent, count):
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        agent.get("/api/v1/devices")
        times.append(time.perf_counter() - t0)
    return times


def idle_cpu(pairs, seconds):
    """Percent of a core each A used over the same window, its peer online."""
    before = {k: cpu_ticks(p.a.proc.pid) for k, p in pairs.items()}
    t0 = time.perf_counter()
    time.sleep(seconds)
    elapsed = time.perf_counter() - t0
    hz = os.sysconf("SC_CLK_TCK")
    return elapsed, {k: (cpu_ticks(p.a.proc.pid) - before[k]) / hz / elapsed * 100
                     for k, p in pairs.items()}


def escaped_case(pairs, binary, work, started, seconds, rounds):
    """The 8,000 escaped chats against the small pair: idle CPU over the same
    window, GET /api/v1/devices alternated, and the RSS growth of the list."""
    pairs = {"small": pairs["small"],
             "escaped": EscapedPair(binary, work, "escaped", 8_000, started)}
    time.sleep(5)
    elapsed, idle = idle_cpu(pairs, seconds)
    log(f"escaped case: idle CPU over {elapsed:.0f} s: small {idle['small']:.2f} %, escaped "
        f"{idle['escaped']:.2f} % of a core")
    lat = {k: [] for k in pairs}
    for r in range(rounds):
        for k in (["small", "escaped"] if r % 2 == 0 else ["escaped", "small"]):
            lat[k] += devices_latency(pairs[k].a, 20)
    for k in pairs:
        ms = [t * 1000 for t in lat[k]]
        log(f"{k:7s} GET /api/v1/devices over {len(ms)}: p50 {percentile(ms, 50):.2f} ms, "
            f"mean {statistics.mean(ms):.2f} ms, max {max(ms):.2f} ms")
    e, idle_rss, peak, n = pairs["escaped"].history_list()
    log(f"escaped list of {n} in {e:.3f} s, RSS {idle_rss / 1024:.1f} -> peak "
        f"{peak / 1024:.1f} MiB (growth {(peak - idle_rss) / 1024:.1f} MiB, aim < 64)")
    summary(f"idle CPU {elapsed:.0f} s (aim escaped <= 1 %)", idle["small"], idle["escaped"],
            "% of a core", label="escaped")
    summary("GET devices p50 (aim escaped <= 20 ms)", percentile(lat["small"], 50),
            percentile(lat["escaped"], 50), "ms", 1000, label="escaped")
    summary("GET devices max", max(lat["small"]), max(lat["escaped"]), "ms", 1000, label="escaped")


def summary(name, small, large, unit, scale=1.0, fmt="{:.2f}", label="limits"):
    ratio = f"{large / small:.2f}" if small else "-"
    log(f"{name:38s} small {fmt.format(small * scale)} {unit}, {label} "
        f"{fmt.format(large * scale)} {unit}, ratio {ratio}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.normpath(os.path.join(here, "..", ".."))
    binary = os.environ.get("TAVORIN_AGENT",
                            os.path.join(root, "build/release/src/agent/tavorin-agent"))
    rounds = int(os.environ.get("TAVORIN_BENCH_ROUNDS", "4"))
    per_round = int(os.environ.get("TAVORIN_BENCH_MESSAGES", "25"))
    idle_seconds = float(os.environ.get("TAVORIN_BENCH_IDLE", "60"))
    restarts = int(os.environ.get("TAVORIN_BENCH_RESTARTS", "3"))
    escaped = os.environ.get("TAVORIN_BENCH_ESCAPED", "") not in ("", "0")
    upload_size = env_size("TAVORIN_BENCH_UPLOAD", 256 * MiB)
    upload_runs = int(os.environ.get("TAVORIN_BENCH_UPLOADS", "3"))
    parent = os.environ.get("TAVORIN_BENCH_DIR", "/var/tmp")
    if not os.access(binary, os.X_OK):
        sys.exit(f"no agent at {binary} (set TAVORIN_AGENT)")

    work = tempfile.mkdtemp(prefix="tavorin-history-bench-", dir=parent)
    pairs = {}
    started = []
    try:
        log(f"work folder {work}, agent {binary}")
        pairs["small"] = Pair(binary, work, "small", (100, 0, 100, 0), started)
        # At the limits from the start: each message delivered makes room by
        # deleting the oldest sent one, as a full history does in use.
        pairs["limits"] = Pair(binary, work, "limits", (99_900, 100, 9_900, 100), started)
        order = ["small", "limits"]

        # Idle CPU of both A's over the same window, the peers online.
        time.sleep(5)
        elapsed, idle = idle_cpu(pairs, idle_seconds)
        log(f"idle CPU over {elapsed:.0f} s: small {idle['small']:.2f} %, "
            f"limits {idle['limits']:.2f} % of a core")

        delivery = {k: [] for k in order}
        ready = {k: [] for k in order}
        lists = {k: [] for k in order}
        for r in range(rounds):
            for k in (order if r % 2 == 0 else order[::-1]):
                times = pairs[k].deliver(per_round)
                delivery[k] += times
                log(f"round {r + 1} {k}: delivery p50 {percentile(times, 50) * 1000:.1f} ms, "
                    f"max {max(times) * 1000:.1f} ms")
        for r in range(restarts):
            for k in (order if r % 2 == 0 else order[::-1]):
                pairs[k].a.stop()
                ready[k].append(pairs[k].start_a())
                lists[k].append(pairs[k].history_list())
                e, idle_rss, peak, n = lists[k][-1]
                log(f"restart {r + 1} {k}: ready line {ready[k][-1]:.3f} s; list of {n} in "
                    f"{e:.3f} s, RSS {idle_rss / 1024:.1f} -> peak {peak / 1024:.1f} MiB")

        uploads = {k: [] for k in order}
        if upload_size:
            source = os.path.join(work, "upload.bin")
            with open(source, "wb") as f:
                for _ in range(upload_size // MiB):
                    f.write(os.urandom(MiB))
            for r in range(upload_runs):
                for k in (order if r % 2 == 0 else order[::-1]):
                    uploads[k].append(pairs[k].upload(source))
                    log(f"upload {r + 1} {k}: {upload_size / MiB:.0f} MiB in "
                        f"{uploads[k][-1]:.3f} s")
            os.unlink(source)

        log("")
        log(f"== medians, same run ({rounds} rounds of {per_round} messages, "
            f"{restarts} restarts) ==")
        for k in order:
            ms = [t * 1000 for t in delivery[k]]
            log(f"{k:7s} delivery over {len(ms)}: p50 {percentile(ms, 50):.1f} ms, p99 "
                f"{percentile(ms, 99):.1f} ms, max {max(ms):.1f} ms")
        p50 = {k: percentile(delivery[k], 50) for k in order}
        p99 = {k: percentile(delivery[k], 99) for k in order}
        summary("delivery p50 (aim ratio <= 1.3)", p50["small"], p50["limits"], "ms", 1000)
        summary("delivery p99 (aim ratio <= 2)", p99["small"], p99["limits"], "ms", 1000)
        summary(f"idle CPU {elapsed:.0f} s (aim limits <= 1 %)", idle["small"], idle["limits"],
                "% of a core")
        med_ready = {k: statistics.median(ready[k]) for k in order}
        summary("ready line (aim limits <= 0.25 s)", med_ready["small"], med_ready["limits"],
                "s", fmt="{:.3f}")
        growth = {k: statistics.median((p - i) / 1024 for _, i, p, _ in lists[k]) for k in order}
        summary("list RSS growth (aim limits < 64 MiB)", growth["small"], growth["limits"], "MiB",
                fmt="{:.1f}")
        seconds = {k: statistics.median(e for e, _, _, _ in lists[k]) for k in order}
        summary("full history list", seconds["small"], seconds["limits"], "s", fmt="{:.3f}")
        if upload_size:
            rate = {k: upload_size / statistics.median(uploads[k]) / 1e6 for k in order}
            log(f"desktop upload {upload_size / MiB:.0f} MiB, median of {upload_runs}: small "
                f"{rate['small']:.1f} MB/s, limits {rate['limits']:.1f} MB/s, limits / small "
                f"{rate['limits'] / rate['small']:.2f} (aim >= 0.7)")
        if escaped:
            log("")
            escaped_case(pairs, binary, work, started, idle_seconds, rounds)
    finally:
        for agent in started:
            if agent.proc and agent.proc.poll() is None:
                agent.proc.terminate()
                agent.proc.wait(60)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
