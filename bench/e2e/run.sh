#!/usr/bin/env bash
# The end-to-end transfer benchmark: see README.md in this folder.
# Installs Debian's openssh-server for the scp baseline without letting the
# package start the system's sshd, builds what is missing, then runs the driver.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
jobs=${JOBS:-2}

if [ ! -x /usr/sbin/sshd ]; then
  # policy-rc.d answering 101 keeps the package's service from starting (port
  # 22 stays untouched); ours is removed again only if we put it there.
  own_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    own_policy=1
  fi
  trap '[ -n "$own_policy" ] && rm -f /usr/sbin/policy-rc.d' EXIT
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends openssh-server
  [ -n "$own_policy" ] && rm -f /usr/sbin/policy-rc.d
  trap - EXIT
fi

# Both builds are incremental: a stale binary would measure old code.
if [ -z "${TAVORIN_AGENT:-}" ]; then
  make -C "$root" build JOBS="$jobs"
fi

# The protocol's ceiling comes from the peer-network benchmark (Release).
if [ -z "${TAVORIN_BENCH_NETWORK:-}" ]; then
  [ -f "$root/build/bench/build.ninja" ] ||
    cmake -S "$root" -B "$root/build/bench" -G Ninja -DTAVORIN_WERROR=ON \
      -DCMAKE_BUILD_TYPE=Release -DTAVORIN_TESTS=OFF -DTAVORIN_BENCH=ON >/dev/null
  cmake --build "$root/build/bench" -j "$jobs" --target network_bench
fi

exec python3 "$here/e2e_bench.py"
