#!/usr/bin/env python3
"""Replays a hostile release site against a running agent, by hand.

A compromised site controls the package and the size and digest it announces,
not the release key. This serves one such package on 127.0.0.1, starts the
given agent build (a Release tavorin-agent-testbed) from a bundle, asks it to
apply the release and reports the answer, its time and the agent's memory:
peak RSS over the attempt (VmHWM, reset before it) and RSS before and after.

  hostile_update.py --agent build/release-tb/.../tavorin-agent-testbed \
      --case links4000|links16000|folders65000|files65000|entries1m [--work DIR]

The case "good" is a good update instead, signed with a fresh key by
--signer (tavorin-sign-bundle) and carrying --next (tavorin-agent-testbed-next),
with the agents run as --user and, with --undumpable, made non-dumpable by a
preloaded library; it reports when the new version answered and whether it
still answers once the helper's health window is over. With
--no-rename-flags every agent runs under a seccomp filter that refuses
renameat2 with any flag (EINVAL), as the NFS client, 9p and FUSE servers
without it do; the staging folders left after the update and after one more
start of the installed agent are listed.
"""
import argparse
import hashlib
import http.client
import http.server
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

TARGET = {"x86_64": "x86_64-unknown-linux-gnu", "aarch64": "aarch64-unknown-linux-gnu"}[
    platform.machine()]
BUNDLE = f"linux-{TARGET}/Tavorin.app"
TAG = "v0.2.0-preview.6"
# Any valid Ed25519 public key: the packages are refused before or at the signature.
KEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"


def info(name, mode):
    i = zipfile.ZipInfo(name, (2026, 1, 1, 0, 0, 0))
    i.create_system = 3
    i.external_attr = mode << 16
    i.compress_type = zipfile.ZIP_DEFLATED
    return i


def zip_folder(folder, top, path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for where, dirs, files in sorted(os.walk(folder)):
            rel = os.path.relpath(where, folder)
            name = top if rel == "." else f"{top}/{rel}"
            z.writestr(info(name + "/", 0o40755), "")
            for f in sorted(files):
                full = os.path.join(where, f)
                z.writestr(info(f"{name}/{f}", 0o100000 | (os.stat(full).st_mode & 0o777)),
                           open(full, "rb").read())


def build_good(a, work, path):
    bundle = os.path.join(work, "release", "Tavorin.app")
    shutil.rmtree(os.path.join(work, "release"), ignore_errors=True)
    os.makedirs(os.path.join(bundle, "Contents", "MacOS"))
    os.makedirs(os.path.join(bundle, "Contents", "Resources", "web"))
    open(os.path.join(bundle, "Contents", "Info.plist"), "w").write("<plist/>")
    open(os.path.join(bundle, "Contents", "Resources", "web", "index.html"), "w").write("<html>")
    shutil.copy2(a.next, os.path.join(bundle, "Contents", "MacOS", "tavorin-agent"))
    key = os.path.join(work, "release.key")
    if os.path.exists(key):
        os.unlink(key)
    public = subprocess.check_output([a.signer, "keygen", key], text=True).strip()
    subprocess.check_call([a.signer, "sign", bundle, key])
    zip_folder(bundle, BUNDLE, path)
    return public


def build_package(case, path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(info(BUNDLE + "/Contents/MacOS/tavorin-agent", 0o100755), "#!/bin/sh\n")
        z.writestr(info(BUNDLE + "/Contents/Resources/web/index.html", 0o100644), "<html>")
        z.writestr(info(BUNDLE + "/Contents/bundle.sig", 0o100644), "S" * 64)
        if case.startswith("links"):
            target = "a/" * (128 * 1024)
            for i in range(int(case[5:])):
                z.writestr(info(f"l{i:05d}", 0o120777), target)
        elif case in ("folders65000", "files65000"):
            base = BUNDLE + "/Contents/Resources/" + "/".join(c * 250 for c in "ABC")
            leaf = "L" * (1010 - len(base) - 8)
            for i in range(65000):
                if case == "folders65000":
                    z.writestr(info(f"{base}/{leaf}{i:05d}/", 0o40755), "",
                               compress_type=zipfile.ZIP_STORED)
                else:
                    z.writestr(info(f"{base}/{leaf}{i:05d}", 0o100644), "",
                               compress_type=zipfile.ZIP_STORED)
        elif case == "entries1m":
            for i in range(1000000):
                z.writestr(info(f"f{i:07d}", 0o100644), "", compress_type=zipfile.ZIP_STORED)
        else:
            raise SystemExit("unknown case " + case)


def serve(package):
    data = open(package, "rb").read()
    name = f"Tavorin-0.2.0-{TARGET}.zip"
    answers = {
        "/release.json": json.dumps({"tag": TAG}).encode(),
        f"/api/repos/tavorin/agent/releases/tags/{TAG}": json.dumps({
            "tag_name": TAG, "draft": False, "published_at": "2026-12-01T10:00:00Z",
            "assets": [{"name": name, "size": len(data), "state": "uploaded",
                        "digest": "sha256:" + hashlib.sha256(data).hexdigest()}]}).encode(),
        f"/downloads/{TAG}/{name}": data,
    }

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = answers.get(self.path)
            self.send_response(200 if body is not None else 404)
            body = body or b""
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def status_kib(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def request(port, method, target, headers, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request(method, target, body=body, headers=headers)
    r = c.getresponse()
    return r.status, r.read().decode(errors="replace")


def stop_under(work):
    """Ends what the update helper started, which runs on its own: found by its executable."""
    apps = os.path.join(work, "apps") + "/"
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe").startswith(apps):
                os.kill(int(pid), 15)
                pids.append(pid)
        except OSError:
            pass
    while any(os.path.exists(f"/proc/{pid}") for pid in pids):
        time.sleep(0.1)


def staging(work):
    return [n for n in os.listdir(os.path.join(work, "apps")) if n.startswith(".tavorin-upgrade-")]


def build_no_rename_flags(work):
    """A launcher that execs its arguments under a filter refusing renameat2 with flags."""
    source = os.path.join(work, "no-rename-flags.c")
    open(source, "w").write(r"""
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
int main(int argc, char** argv) {
  (void)argc;
  struct sock_filter f[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog p = {sizeof f / sizeof f[0], f};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &p))
    return 99;
  execv(argv[1], argv + 1);
  return 98;
}
""")
    launcher = os.path.join(work, "no-rename-flags")
    subprocess.check_call(["cc", "-o", launcher, source])
    return launcher


def watch_good(port, host, start, update_log):
    """Polls health for 40 s: when each version answered, and the last answer."""
    seen = {}
    last = ""
    while time.monotonic() - start < 40:
        try:
            _, last = request(port, "GET", "/api/v1/health", {"Host": host})
            version = json.loads(last).get("version")
            seen.setdefault(version, (time.monotonic() - start, 0))
            seen[version] = (seen[version][0], time.monotonic() - start)
        except Exception:
            last = "(no answer)"
        time.sleep(0.1)
    for version, (first, final) in seen.items():
        print(f"{version} answered from {first:.1f} s to {final:.1f} s")
    print("last answer at 40 s:", last)
    if os.path.exists(update_log):
        print("update.log:", open(update_log).read().strip())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--case", required=True)
    p.add_argument("--work")
    p.add_argument("--next")
    p.add_argument("--signer")
    p.add_argument("--user")
    p.add_argument("--undumpable", action="store_true")
    p.add_argument("--no-rename-flags", action="store_true")
    a = p.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="hostile-update-")
    os.makedirs(work, exist_ok=True)
    package = os.path.join(work, a.case + ".zip")
    key = KEY
    if a.case == "good":
        key = build_good(a, work, package)
    elif not os.path.exists(package):
        build_package(a.case, package)
    site = serve(package)
    base = f"http://127.0.0.1:{site.server_address[1]}"
    app = os.path.join(work, "apps", "Tavorin.app")
    shutil.rmtree(os.path.join(work, "apps"), ignore_errors=True)
    os.makedirs(os.path.join(app, "Contents", "MacOS"))
    web = os.path.join(app, "Contents", "Resources", "web")
    os.makedirs(web)
    open(os.path.join(web, "index.html"), "w").write("<html>")
    open(os.path.join(app, "Contents", "Info.plist"), "w").write("<plist/>")
    exe = os.path.join(app, "Contents", "MacOS", "tavorin-agent")
    shutil.copy2(a.agent, exe)
    config = os.path.join(work, "update-config.json")
    json.dump({"release_base": base, "api_base": base + "/api", "account": "tavorin",
               "repository": "agent", "public_key": key}, open(config, "w"))
    env = dict(os.environ, TAVORIN_TEST_UPDATE_CONFIG=config)
    data = os.path.join(work, "data")
    shutil.rmtree(data, ignore_errors=True)
    run_as = {}
    if a.undumpable:
        source = os.path.join(work, "undumpable.c")
        open(source, "w").write("#include <sys/prctl.h>\n__attribute__((constructor)) static "
                                "void undumpable(void) { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }\n")
        library = os.path.join(work, "undumpable.so")
        subprocess.check_call(["cc", "-shared", "-fPIC", "-o", library, source])
        env["LD_PRELOAD"] = library
    wrapper = []
    if a.no_rename_flags:
        wrapper = [build_no_rename_flags(work)]
    if a.user:
        import pwd
        user = pwd.getpwnam(a.user)
        os.chmod(work, 0o755)
        for where, dirs, files in os.walk(work):
            for n in [where] + [os.path.join(where, x) for x in dirs + files]:
                os.lchown(n, user.pw_uid, user.pw_gid)
        run_as = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
    # An installation on port 0 cannot update itself.
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        free = s.getsockname()[1]
    args = [exe, "--data-dir", data, "--no-mdns", "--http-port", str(free), "--tcp-port", "0",
            "--name", "bench", "--web-dir", web]
    agent = subprocess.Popen(wrapper + args,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True,
                             **run_as)
    try:
        line = agent.stdout.readline()
        port = int(line.split("http://127.0.0.1:")[1].split()[0])
        host = f"127.0.0.1:{port}"
        _, session = request(port, "GET", "/api/v1/session",
                             {"Host": host, "Sec-Fetch-Site": "same-origin"})
        headers = {"Host": host, "Origin": "http://" + host,
                   "X-Tavorin-Token": json.loads(session)["token"],
                   "Content-Type": "application/json"}
        print("check:", *request(port, "POST", "/api/v1/updates/check", headers))
        time.sleep(0.5)
        before = status_kib(agent.pid, "VmRSS")
        open(f"/proc/{agent.pid}/clear_refs", "w").write("5")
        start = time.monotonic()
        status, body = request(port, "POST", "/api/v1/updates/apply", headers,
                               json.dumps({"version": TAG[1:]}))
        took = time.monotonic() - start
        if a.case == "good":
            watch_good(port, host, start, os.path.join(data, "logs", "update.log"))
            if a.no_rename_flags:
                stop_under(work)
                print("staging folders after the update:", staging(work))
                again = subprocess.Popen(wrapper + args, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, env=env, text=True, **run_as)
                again.stdout.readline()
                time.sleep(1)
                print("staging folders after the next start:", staging(work))
                for name in sorted(os.listdir(os.path.join(data, "logs"))):
                    for line in open(os.path.join(data, "logs", name), errors="replace"):
                        if "leftover" in line:
                            print("log:", line.strip()[:200])
                again.terminate()
                again.wait(30)
            return
        peak = status_kib(agent.pid, "VmHWM")
        time.sleep(1)
        after = status_kib(agent.pid, "VmRSS")
        print(f"package {os.path.getsize(package) / 1e6:.1f} MB")
        print(f"apply: {status} {body[:300]}")
        print(f"answer after {took:.2f} s; peak {peak / 1024:.0f} MiB; "
              f"RSS before {before / 1024:.0f} MiB, 1 s after the answer {after / 1024:.0f} MiB")
    finally:
        agent.terminate()
        agent.wait(30)
        stop_under(work)
        site.shutdown()


if __name__ == "__main__":
    sys.exit(main())
