#!/usr/bin/env python3
"""Replays a hostile release site against a running agent, by hand.

A compromised site controls the package and the size and digest it announces,
not the release key. This serves one such package on 127.0.0.1, starts the
given agent build (a Release tavorin-agent-testbed) from a bundle, asks it to
apply the release and reports the answer, its time and the agent's memory:
peak RSS over the attempt (VmHWM, reset before it) and RSS before and after.

  hostile_update.py --agent build/release-tb/.../tavorin-agent-testbed \
      --case links4000|links16000|folders65000|files65000 [--work DIR]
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--case", required=True)
    p.add_argument("--work")
    a = p.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="hostile-update-")
    os.makedirs(work, exist_ok=True)
    package = os.path.join(work, a.case + ".zip")
    if not os.path.exists(package):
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
               "repository": "agent", "public_key": KEY}, open(config, "w"))
    env = dict(os.environ, TAVORIN_TEST_UPDATE_CONFIG=config)
    data = os.path.join(work, "data")
    shutil.rmtree(data, ignore_errors=True)
    # An installation on port 0 cannot update itself.
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        free = s.getsockname()[1]
    agent = subprocess.Popen([exe, "--data-dir", data, "--no-mdns", "--http-port", str(free),
                              "--tcp-port", "0", "--name", "bench", "--web-dir", web],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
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
        site.shutdown()


if __name__ == "__main__":
    sys.exit(main())
