#!/usr/bin/env python3
"""Floods that fill a listener's places and its queue, against a real agent.

Re-runs itself inside a network namespace of its own (tests/support/netns-run.sh,
through polite_bench.py's set-up), adds the source addresses it needs there and
runs each scenario named on the command line (all by default) on a fresh agent:

  nat-churn   CHURNERS (64) sockets from the phone's own address on the phone
              listener, each connecting, sending nothing, closed after LIFE_MS
              (200) and opened again at once (with REOPEN_CUT=1 also as soon
              as the agent closes it); the approved phone then asks
              GET /mobile/state on a new connection TRIES (12) times.
  lan-flood   20 LAN addresses keeping SOCKETS (8,000) sockets on the phone
              listener: each connects, sends nothing and is closed (reset)
              after HOLD_S (2) seconds, about SOCKETS / HOLD_S connects a
              second in all; the phone asks as above.
  api-flood   a local process without the token keeping SOCKETS sockets on
              the loopback API likewise; the page asks GET /api/v1/health on
              a new connection TRIES times.
  api-wide    WIDE (1,500) silent sockets on the loopback API, each from a
              loopback address of its own (127.0.1.1 and up), kept open and
              opened again WIDE_REOPEN_MS (0: at once) after the agent
              ends it; the page asks from 127.0.0.1 as above, WIDE_TRIES (30)
              times.
  phone-wide  254 LAN addresses x WIDE_PER (8) silent sockets on the phone
              listener, each opened again WIDE_REOPEN_MS after the agent ends
              it; the phone asks as above.

A try counts when its answer comes within 1 s of its connect (it waits up to
LIMIT (8) seconds, for the slowest). Each scenario
reports the tries answered, the slowest, the kernel's listen overflows
(TcpExtListenOverflows of the namespace), the agent's CPU over the flood, its
most descriptors and RSS, the flood's rate, and the agent's WARN lines per kind
in lines a minute (the agent is stopped at the end, so summed lines pending
are written too).

Settings (environment): TAVORIN_AGENT (default build/bench/src/agent/tavorin-agent),
TRIES (12), PAUSE (4: seconds between tries), LIMIT (8), CHURNERS (64), LIFE_MS (200),
REOPEN_CUT (0), SOCKETS (8000), HOLD_S (2), WORKERS (4: flood processes), WIDE (1500),
WIDE_TRIES (30), WIDE_REOPEN_MS (0), WIDE_PER (8). Only the standard
library.
"""
import collections
import multiprocessing
import os
import re
import resource
import selectors
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import polite_bench as polite  # noqa: E402  (the namespace and agent set-up)

ROOT = polite.ROOT
PHONE = polite.PHONE
LAN_WIDE = [f"10.77.2.{i}" for i in range(1, 255)]
LAN = LAN_WIDE[:20]
RESET = struct.pack("ii", 1, 0)  # SO_LINGER on, 0 s: close with a reset


def log(text):
    print(text, flush=True)


def listen_overflows():
    """The namespace's TcpExt ListenOverflows counter."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], values.split()[1:]))
            return int(table["ListenOverflows"])
    return 0


def opened(source, address, port):
    """A socket from `source` whose connect to `address`:`port` has begun; None
    when the system refused it one."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
        sock.bind((source, 0))
        sock.setblocking(False)
        sock.connect((address, port))
    except BlockingIOError:
        pass
    except OSError:
        sock.close()
        return None
    return sock


def flood_worker(sources, address, port, count, hold, stop, counter):
    """Keeps `count` silent sockets open from `sources`, each reset after
    `hold` seconds and replaced at once, until `stop` is set."""
    alive = collections.deque()
    rate = count / hold
    start = time.monotonic()
    made = 0
    i = 0
    while not stop.is_set():
        now = time.monotonic()
        while alive and alive[0][0] <= now:
            alive.popleft()[1].close()
        due = int((now - start) * rate) - made
        for _ in range(min(due, count - len(alive))):
            sock = opened(sources[i % len(sources)], address, port)
            i += 1
            made += 1
            if sock is not None:
                alive.append((now + hold, sock))
        with counter.get_lock():
            counter.value = made
        time.sleep(0.002)
    for _, sock in alive:
        sock.close()


class Flood:
    def __init__(self, sources, address, port, total, hold, workers):
        self.stop = multiprocessing.Event()
        self.counters = []
        self.procs = []
        share = [sources[i::workers] or sources for i in range(workers)]
        for w in range(workers):
            counter = multiprocessing.Value("q", 0)
            proc = multiprocessing.Process(
                target=flood_worker,
                args=(share[w], address, port, total // workers, hold, self.stop, counter),
                daemon=True)
            proc.start()
            self.procs.append(proc)
            self.counters.append(counter)
        self.start = time.monotonic()

    def made(self):
        return sum(c.value for c in self.counters)

    def finish(self):
        self.stop.set()
        for proc in self.procs:
            proc.join(10)
        return self.made() / (time.monotonic() - self.start)


def ended(sock):
    """Whether the agent has ended `sock` (readable: it never writes to a
    silent client)."""
    try:
        return sock.recv(1) == b""
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        return True


def churn_worker(source, address, port, count, life, reopen_cut, stop, made, cut):
    """`count` silent sockets from `source`, each closed after `life` seconds
    (with `reopen_cut`, also as soon as the agent ends it) and opened again at
    once, until `stop` is set."""
    selector = selectors.DefaultSelector()
    deadline = {}
    watched = set()

    def open_one():
        sock = None
        while sock is None:
            sock = opened(source, address, port)
        made.value += 1
        deadline[sock] = time.monotonic() + life
        selector.register(sock, selectors.EVENT_READ)
        watched.add(sock)

    def close(sock):
        if sock in watched:
            selector.unregister(sock)
            watched.discard(sock)
        del deadline[sock]
        sock.close()
        open_one()

    for _ in range(count):
        open_one()
    while not stop.is_set():
        for key, _ in selector.select(0.01):
            sock = key.fileobj
            gone = ended(sock)
            if gone and sock in deadline:
                cut.value += 1
                if reopen_cut:
                    close(sock)
                else:
                    # Kept until its time is up, as a client that does not look.
                    selector.unregister(sock)
                    watched.discard(sock)
        now = time.monotonic()
        for sock in [s for s, d in deadline.items() if d <= now]:
            close(sock)
    for sock in deadline:
        sock.close()


class Churn:
    """churn_worker in a process of its own: the client that is measured never
    waits for the churners' turn."""

    def __init__(self, source, address, port, count, life, reopen_cut):
        self.stop = multiprocessing.Event()
        self.made = multiprocessing.Value("q", 0, lock=False)
        self.cut = multiprocessing.Value("q", 0, lock=False)
        self.proc = multiprocessing.Process(
            target=churn_worker,
            args=(source, address, port, count, life, reopen_cut, self.stop, self.made, self.cut),
            daemon=True)
        self.proc.start()

    def finish(self):
        self.stop.set()
        self.proc.join(10)


def wide_worker(sources, address, port, reopen, stop, made, cut):
    """A silent socket for each entry of `sources` (a source listed n times
    keeps n), opened again `reopen` seconds after the agent ends it, until
    `stop` is set."""
    selector = selectors.DefaultSelector()
    source_of = {}
    due = collections.deque()  # (when, source) of the sockets the agent ended

    def open_from(source):
        sock = opened(source, address, port)
        if sock is None:
            return
        made.value += 1
        source_of[sock] = source
        selector.register(sock, selectors.EVENT_READ)

    for source in sources:
        open_from(source)
    while not stop.is_set():
        for key, _ in selector.select(0.01):
            sock = key.fileobj
            gone = ended(sock)
            if gone:
                cut.value += 1
                selector.unregister(sock)
                sock.close()
                due.append((time.monotonic() + reopen, source_of.pop(sock)))
        now = time.monotonic()
        while due and due[0][0] <= now:
            open_from(due.popleft()[1])
        # A source the system refused a socket once tries again.
        if len(source_of) + len(due) < len(sources):
            missing = (collections.Counter(sources) - collections.Counter(source_of.values())
                       - collections.Counter(s for _, s in due))
            for source in missing.elements():
                open_from(source)
    for sock in source_of:
        sock.close()


class Wide:
    """wide_worker over `workers` processes, the sources shared out."""

    def __init__(self, sources, address, port, reopen, workers):
        self.stop = multiprocessing.Event()
        self.made = [multiprocessing.Value("q", 0, lock=False) for _ in range(workers)]
        self.cut = [multiprocessing.Value("q", 0, lock=False) for _ in range(workers)]
        self.procs = [
            multiprocessing.Process(
                target=wide_worker,
                args=(sources[w::workers], address, port, reopen, self.stop, self.made[w],
                      self.cut[w]),
                daemon=True)
            for w in range(workers)]
        for proc in self.procs:
            proc.start()

    def finish(self):
        self.stop.set()
        for proc in self.procs:
            proc.join(10)
        return sum(m.value for m in self.made), sum(c.value for c in self.cut)


def loopback_sources(count):
    """`count` loopback addresses of their own, 127.0.1.1 and up."""
    return [f"127.0.{1 + i // 254}.{1 + i % 254}" for i in range(count)]


class Watch:
    """Samples the agent's descriptors and RSS every 0.2 s; its CPU over the run."""

    def __init__(self, pid):
        self.pid = pid
        self.fds = 0
        self.rss = 0
        self.stopping = False
        self.cpu0, self.t0 = self.cpu(), time.monotonic()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def cpu(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def run(self):
        while not self.stopping:
            try:
                self.fds = max(self.fds, len(os.listdir(f"/proc/{self.pid}/fd")))
                with open(f"/proc/{self.pid}/status") as f:
                    rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
                self.rss = max(self.rss, rss)
            except (OSError, AttributeError):
                pass
            time.sleep(0.2)

    def finish(self):
        self.stopping = True
        self.thread.join()
        return 100.0 * (self.cpu() - self.cpu0) / (time.monotonic() - self.t0)


def tries(ask, count, pause):
    """(answered within 1 s, refused at once, the slowest answer or refusal)."""
    answered, refused, worst = 0, 0, 0.0
    for _ in range(count):
        start = time.monotonic()
        try:
            ok = ask()
        except OSError:
            ok = False
        took = time.monotonic() - start
        answered += ok and took <= 1.0
        refused += not ok and took < 1.0
        worst = max(worst, took)
        time.sleep(pause)
    return answered, refused, worst


def phone_ask(phone, limit):
    return lambda: phone.exchange("GET", "/mobile/state", limit=limit)[0] == 200


def page_ask(agent, limit):
    def ask():
        start = time.monotonic()
        with polite.connect("127.0.0.1", agent.port, None, limit) as sock:
            sock.sendall(polite.request("GET", "/api/v1/health", agent.host))
            return polite.read_answer(sock, start + limit)[0] == 200
    return ask


def warn_kinds(agent):
    kinds = collections.Counter()
    for line in agent.log_lines(" WARN "):
        m = re.search(r" WARN (\S+): (.*?)(?= \w+=|$)", line.strip())
        if m:
            kinds[m.group(2)] += 1
    return kinds


def scenario(name, binary, env, label):
    root = tempfile.mkdtemp(prefix="tavorin-queue-", dir="/var/tmp")
    agent = polite.Agent(binary, root)
    try:
        phone = agent.phone_session() if not name.startswith("api-") else None
        overflows = listen_overflows()
        watch = Watch(agent.proc.pid)
        start = time.monotonic()
        if name == "nat-churn":
            load = Churn(PHONE, phone.address, phone.port, env["CHURNERS"], env["LIFE_MS"] / 1000,
                         env["REOPEN_CUT"])
        elif name == "lan-flood":
            load = Flood(LAN, phone.address, phone.port, env["SOCKETS"], env["HOLD_S"],
                         env["WORKERS"])
        elif name == "api-wide":
            load = Wide(loopback_sources(env["WIDE"]), "127.0.0.1", agent.port,
                        env["WIDE_REOPEN_MS"] / 1000, env["WORKERS"])
        elif name == "phone-wide":
            load = Wide(LAN_WIDE * env["WIDE_PER"], phone.address, phone.port,
                        env["WIDE_REOPEN_MS"] / 1000, env["WORKERS"])
        else:
            load = Flood(["127.0.0.1"], "127.0.0.1", agent.port, env["SOCKETS"], env["HOLD_S"],
                         env["WORKERS"])
        time.sleep(3)
        ask = page_ask(agent, env["LIMIT"]) if phone is None else phone_ask(phone, env["LIMIT"])
        count = env["WIDE_TRIES"] if name == "api-wide" else env["TRIES"]
        answered, refused, worst = tries(ask, count, env["PAUSE"])
        if isinstance(load, Churn):
            load.finish()
            rate = load.made.value / (time.monotonic() - start)
            extra = f", {load.cut.value} cut by the agent"
        elif isinstance(load, Wide):
            made, cut = load.finish()
            rate = made / (time.monotonic() - start)
            extra = f", {cut} cut by the agent"
        else:
            rate = load.finish()
            extra = ""
        cpu = watch.finish()
        minutes = (time.monotonic() - start) / 60
        overflows = listen_overflows() - overflows
    finally:
        agent.stop()
    kinds = warn_kinds(agent)
    shutil.rmtree(root)
    log(f"{label}: {answered} of {count} within 1 s, {refused} refused at once "
        f"(slowest {worst:.3f} s); "
        f"listen overflows {overflows}; agent CPU {cpu:.0f} %, most descriptors {watch.fds}, "
        f"most RSS {watch.rss / 1024:.1f} MiB; flood {rate:.0f} connects/s{extra}")
    for kind, lines in sorted(kinds.items()):
        log(f"  WARN {kind!r}: {lines} lines in {minutes * 60:.0f} s, "
            f"{lines / minutes:.1f} a minute")
    return answered


def main():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    polite.enter_netns(__file__, [PHONE, *LAN_WIDE], hard)
    env = {name: int(os.environ.get(name, default)) for name, default in
           (("TRIES", 12), ("PAUSE", 4), ("LIMIT", 8), ("CHURNERS", 64), ("LIFE_MS", 200),
            ("REOPEN_CUT", 0),
            ("SOCKETS", 8000), ("HOLD_S", 2), ("WORKERS", 4), ("WIDE", 1500),
            ("WIDE_TRIES", 30), ("WIDE_REOPEN_MS", 0), ("WIDE_PER", 8))}
    binary = os.environ.get("TAVORIN_AGENT",
                            os.path.join(ROOT, "build", "bench", "src", "agent", "tavorin-agent"))
    labels = {
        "nat-churn": f"nat-churn ({env['CHURNERS']} from the phone's address, "
                     f"each {env['LIFE_MS']} ms): the phone",
        "lan-flood": f"lan-flood (20 addresses keeping {env['SOCKETS']} on the phone port, "
                     f"each {env['HOLD_S']} s): the phone",
        "api-flood": f"api-flood (127.0.0.1 keeping {env['SOCKETS']} on the loopback API, "
                     f"each {env['HOLD_S']} s): the page's health",
        "api-wide": f"api-wide ({env['WIDE']} silent from loopback addresses of their own on the "
                    f"loopback API, each opened again {env['WIDE_REOPEN_MS']} ms after "
                    f"the agent ends it): the page's health from 127.0.0.1",
        "phone-wide": f"phone-wide ({len(LAN_WIDE)} LAN addresses x {env['WIDE_PER']} silent on "
                      f"the phone port, each opened again {env['WIDE_REOPEN_MS']} ms after the "
                      f"agent ends it): the phone",
    }
    for name in sys.argv[1:] or list(labels):
        if name not in labels:
            sys.exit(f"unknown scenario {name}")
        scenario(name, binary, env, labels[name])


if __name__ == "__main__":
    main()
