#!/usr/bin/env python3
"""A receiving agent on filesystems that are elsewhere or full: the download
folder on another filesystem, and the database's filesystem filling up during
a transfer (see README.md next to this file). Two real agents on loopback,
driven through their local API; the filesystems are tmpfs mounts in a mount
namespace of the script's own, so it needs root and the host sees none of them.
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from e2e_bench import MiB, Agent, env_size, log, make_random_file, pair, sha256_of

FINAL = ("completed", "failed", "cancelled", "rejected")


def in_own_mount_namespace():
    """Runs the script again in a private mount namespace, once."""
    if os.environ.get("TAVORIN_BENCH_MOUNTNS") == str(os.getpid()):
        return
    if os.geteuid() != 0:
        sys.exit("full_disk_bench.py mounts filesystems: run it as root")
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                          'TAVORIN_BENCH_MOUNTNS=$$ exec "$0" "$@"', sys.executable,
                          os.path.abspath(__file__)])


def mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tavorin-bench", path],
                   check=True)


def fill(folder, leave=0):
    """Writes a filler file until only `leave` bytes are free."""
    path = os.path.join(folder, ".filler")
    st = os.statvfs(folder)
    want = max(0, st.f_bavail * st.f_frsize - leave)
    with open(path, "ab") as f:
        block = b"f" * MiB
        try:
            while want > 0:
                want -= f.write(block[:min(want, MiB)])
            if leave == 0:
                for size in (4096, 1):
                    while True:
                        f.write(b"f" * size)
                        f.flush()
        except OSError:
            pass
    return path


def final_state(agent, tid, timeout=120):
    t, _ = agent.wait_for(lambda: (t := agent.transfer(tid)) and t["status"] in FINAL and t,
                          timeout)
    return t


def spool_entries(agent):
    return sorted(os.listdir(os.path.join(agent.data, "spool")))


def start_pair(binary, work, setup_beta):
    a = Agent(binary, work, "alpha")
    b = Agent(binary, work, "beta")
    setup_beta(b)
    a.start()
    b.start(["--peer", f"{a.id}@127.0.0.1:{a.tcp_port}"])
    pair(a, b)
    return a, b


def send(a, b, source):
    tid = a.upload(b.id, source)["id"]
    b.wait_for(lambda: (t := b.transfer(tid)) and t["status"] == "offered")
    b.change("POST", f"/api/v1/transfers/{tid}/accept")
    return tid


# --------------------------------------------------------------------------
# The download folder on another filesystem


def published_files(b, tid):
    return [n for n in os.listdir(os.path.join(b.data, "downloads")) if n.startswith(tid)]


def drafts(b):
    return glob.glob(os.path.join(b.data, "downloads", ".tavorin-transfer-*"))


def other_filesystem(binary, work, source, digest, kills):
    a, b = start_pair(binary, work,
                      lambda b: mount_tmpfs(os.path.join(b.data, "downloads"), "1g"))
    try:
        t0 = time.perf_counter()
        tid = send(a, b, source)
        done = final_state(b, tid)
        files = published_files(b, tid)
        right = len(files) == 1 and sha256_of(os.path.join(b.data, "downloads", files[0])) == digest
        log(f"other filesystem: transfer {done['status']}"
            f"{' (' + done['error'] + ')' if done.get('error') else ''} in "
            f"{time.perf_counter() - t0:.2f} s; published files {len(files)}, SHA-256 "
            f"{'right' if right else 'wrong or missing'}; spool {spool_entries(b) or 'empty'}")
        if done["status"] != "completed":
            log("other filesystem: kills skipped, nothing is ever published")
            return
        outcomes = {}
        whole = 0
        for k in range(kills):
            tid = send(a, b, source)
            partial = os.path.join(b.data, "spool", tid + ".part")
            # Alternately the moment the copy starts and the moment it has its name.
            seen = (lambda: drafts(b)) if k % 2 == 0 else (lambda: published_files(b, tid))
            deadline = time.perf_counter() + 120
            while not seen() and time.perf_counter() < deadline:
                time.sleep(0.0005)
            b.proc.send_signal(signal.SIGKILL)
            b.proc.wait()
            b.notices.close()
            b.conn = None
            where = ("copy cut short" if drafts(b) else
                     "renamed, partial not yet removed" if os.path.exists(partial) and
                     published_files(b, tid) else "after the partial was removed")
            outcomes[where] = outcomes.get(where, 0) + 1
            b.start(["--peer", f"{a.id}@127.0.0.1:{a.tcp_port}"])
            done = final_state(b, tid)
            files = published_files(b, tid)
            if (done["status"] == "completed" and len(files) == 1 and not drafts(b) and
                    not os.path.exists(partial) and
                    sha256_of(os.path.join(b.data, "downloads", files[0])) == digest):
                whole += 1
        log(f"other filesystem: {kills} kills ({', '.join(f'{v} {k}' for k, v in outcomes.items())})"
            f": {whole} ended with one correct file and a clean spool")
    finally:
        a.stop()
        b.stop()


# --------------------------------------------------------------------------
# The database's filesystem full during a transfer


def log_lines(b, *parts):
    out = []
    for path in sorted(glob.glob(os.path.join(b.data, "logs", "agent.*"))):
        with open(path, errors="replace") as f:
            out += [line for line in f if all(p in line for p in parts)]
    return out


def full_database(binary, work, source, headroom, outage):
    def setup(b):
        # The database alone fills: the spool and the log have room of their own.
        mount_tmpfs(b.data, "64m")
        mount_tmpfs(os.path.join(b.data, "spool"), "1g")
        mount_tmpfs(os.path.join(b.data, "logs"), "64m")

    a, b = start_pair(binary, work, setup)
    try:
        filler = fill(b.data, headroom)
        tid = send(a, b, source)
        # Once a save is refused the transfer stops moving; the sender's stop
        # ends whatever is left of the session, and nothing reconnects: what B
        # shows from then on is B's own doing.
        last, since = None, time.perf_counter()
        while time.perf_counter() - since < 2:
            t = b.transfer(tid)
            if t["status"] in FINAL:
                break
            if t["offset"] != last:
                last, since = t["offset"], time.perf_counter()
            time.sleep(0.05)
        a.stop()
        time.sleep(1)
        t = b.transfer(tid)
        partial = os.path.join(b.data, "spool", tid + ".part")
        size = os.path.getsize(partial) if os.path.exists(partial) else None
        log(f"full database: the session ended with the transfer {t['status']} at offset "
            f"{t['offset']}, partial file {size} bytes "
            f"({'' if size is None else size - t['offset']} past the offset)")
        time.sleep(outage)
        t = b.transfer(tid)
        size = os.path.getsize(partial) if os.path.exists(partial) else None
        log(f"full database: after {outage} s still full: {t['status']}, partial "
            f"{'' if size is None else size - t['offset']} bytes past the offset")
        os.unlink(filler)
        t0 = time.perf_counter()
        seen = None
        while time.perf_counter() - t0 < 40:
            t = b.transfer(tid)
            size = os.path.getsize(partial) if os.path.exists(partial) else None
            if t["status"] != "transferring" and size == t["offset"]:
                seen = time.perf_counter() - t0
                break
            time.sleep(0.05)
        log(f"full database: space back; {t['status']} with the partial at its offset after "
            + (f"{seen:.2f} s" if seen is not None else f"more than 40 s (still {t['status']}, "
               f"partial {'' if size is None else size - t['offset']} bytes past the offset)"))
        b.stop()  # the log's end writes what is pending
        warn = log_lines(b, "WARN", "history could not be saved")
        info = log_lines(b, "INFO", "history can be saved again")
        log(f"full database: log at the default level: {len(warn)} WARN \"history could not be "
            f"saved\", {len(info)} INFO \"history can be saved again\"")
        for line in warn + info:
            log("  " + line.rstrip())
    finally:
        for agent in (a, b):
            if agent.proc.poll() is None:
                agent.stop()


def main():
    in_own_mount_namespace()
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.normpath(os.path.join(here, "..", ".."))
    binary = os.environ.get("TAVORIN_AGENT",
                            os.path.join(root, "build/release/src/agent/tavorin-agent"))
    if not os.access(binary, os.X_OK):
        sys.exit(f"no agent at {binary}: build it with `make build` (or set TAVORIN_AGENT)")
    size = env_size("TAVORIN_BENCH_SIZE", 64 * MiB)
    kills = int(os.environ.get("TAVORIN_BENCH_KILLS", "6"))
    headroom = env_size("TAVORIN_BENCH_HEADROOM", 256 * 1024)
    outage = float(os.environ.get("TAVORIN_BENCH_OUTAGE", "3"))
    parent = os.environ.get("TAVORIN_BENCH_DIR", "/var/tmp")
    work = tempfile.mkdtemp(prefix="tavorin-full-disk-", dir=parent)
    try:
        log(f"agent {binary}, file {size} bytes, work folder {work}")
        source = os.path.join(work, "random.bin")
        make_random_file(source, size)
        digest = sha256_of(source)
        other_filesystem(binary, os.path.join(work, "elsewhere"), source, digest, kills)
        full_database(binary, os.path.join(work, "full"), source, headroom, outage)
    finally:
        subprocess.run(f"grep -o ' {work}[^ ]*' /proc/self/mounts | sort -r | "
                       "xargs -r -n1 umount -l", shell=True, check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
