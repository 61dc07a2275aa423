#!/usr/bin/env bash
# Load of the agent's HTTP layer against a plain Beast hello-world, both built
# now in one Release build: requests per second and p99 latency from wrk for a
# static file and for a 404 that passes the guard, and their ratio to the
# hello-world.
#
#   bench/agent/http/run_wrk.sh [build-dir] [seconds] [connections]
set -euo pipefail

root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build/bench-http}
seconds=${2:-5}
connections=${3:-32}
threads=${WRK_SERVER_THREADS:-4}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVORIN_TESTS=OFF >/dev/null
cmake --build "$build" --target http_serve_bench >/dev/null
bin=$(find "$build" -name http_serve_bench -type f -perm -u+x | head -n1)

web=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$web"
}
trap cleanup EXIT
# A page of the size of a small bundled asset.
head -c 2048 /dev/zero | tr '\0' 'x' >"$web/index.html"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start() {
  local port=$1
  shift
  "$bin" "$@" >/dev/null &
  pids+=($!)
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server on port $port did not start" >&2
  exit 1
}

# Prints "requests/s p99-ms" for one wrk run.
load() {
  local out
  out=$(wrk -t2 -c"$connections" -d"${seconds}s" --latency "$1")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  # wrk prints latencies with a unit; convert to milliseconds.
  p99=$(python3 -c "
import re,sys
v,u=re.match(r'([0-9.]+)(us|ms|s)', '$p99').groups()
print(round(float(v)*{'us':0.001,'ms':1,'s':1000}[u],3))")
  echo "$rps $p99"
}

plain_port=$(free_port)
start "$plain_port" plain "$plain_port" "$threads"
tavorin_port=$(free_port)
start "$tavorin_port" tavorin "$tavorin_port" "$web" "$threads"

read -r hello_rps hello_p99 < <(load "http://127.0.0.1:$plain_port/")
read -r file_rps file_p99 < <(load "http://127.0.0.1:$tavorin_port/index.html")
read -r miss_rps miss_p99 < <(load "http://127.0.0.1:$tavorin_port/no-such-file")

printf '%-22s %12s %10s %8s\n' "case" "requests/s" "p99 ms" "ratio"
printf '%-22s %12s %10s %8s\n' "plain Beast hello" "$hello_rps" "$hello_p99" "1.00"
for row in "static file:$file_rps:$file_p99" "guarded 404:$miss_rps:$miss_p99"; do
  IFS=: read -r name rps p99 <<<"$row"
  ratio=$(python3 -c "print(f'{$rps/$hello_rps:.2f}')")
  printf '%-22s %12s %10s %8s\n' "$name" "$rps" "$p99" "$ratio"
done
