#!/usr/bin/env bash
# Upload and download throughput of the agent's local API, in one Release
# build, against two yardsticks measured in the same run: cp plus a sync of the
# copy, and curl to the minimal file server (http_serve_bench files). Runs are
# alternated and the median of RUNS (3) is reported, in MB/s and as ratios; the
# aims are upload >= 0.5 and download >= 0.8 of the minimal server. Then the
# agent's peak RSS (VmHWM) against its idle RSS, and the upload again with the
# transfer table nearly full (every 1 MiB reservation step reads all rows).
# The phone session's upload (POST /mobile/files) and download (GET
# /mobile/files/{id}) are measured in the same runs against the same minimal
# server, on the private address 10.77.0.1 of a network namespace that the
# script makes for the whole run (root needed).
#
#   bench/agent/http/run_transfer.sh [build-dir]
#   SIZE_MIB=1024 RUNS=3 EXTRA_ROWS=9990 BENCH_TMP=/var/tmp
set -euo pipefail

# The phone listener binds a private IPv4 address only: run in a network
# namespace of our own whose loopback carries one.
phone_address=10.77.0.1
if [ -z "${TAVORIN_BENCH_NETNS:-}" ]; then
  exec unshare --net env TAVORIN_BENCH_NETNS=1 "$0" "$@"
fi
ip link set lo up
ip addr add "$phone_address/32" dev lo

root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build/bench-transfer}
size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}
# The store keeps at most 10,000 transfer rows; leave room for the runs' own.
extra_rows=${EXTRA_ROWS:-9990}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVORIN_TESTS=OFF \
  -DTAVORIN_BENCH=ON >/dev/null
cmake --build "$build" --target tavorin-agent http_serve_bench http_seed_bench >/dev/null
agent_bin=$build/src/agent/tavorin-agent
serve_bin=$(find "$build" -name http_serve_bench -type f -perm -u+x | head -n1)
seed_bin=$(find "$build" -name http_seed_bench -type f -perm -u+x | head -n1)

work=$(mktemp -d -p "${BENCH_TMP:-/var/tmp}" tavorin-transfer-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bytes=$((size_mib * 1048576))
head -c "$bytes" /dev/urandom >"$work/source.bin"
mkdir -p "$work/plain" "$work/web/mobile"
for page in index.html main.js style.css; do echo "$page" >"$work/web/mobile/$page"; done
ln "$work/source.bin" "$work/plain/download.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ns() { date +%s%N; }
mbps() { echo "scale=1; $bytes * 1000 / $1" | bc -l; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }

agent_pid=
agent_port=
token=
start_agent() {
  local data=$1
  "$agent_bin" --data-dir "$data" --no-mdns --http-port 0 --tcp-port 0 --web-dir "$work/web" \
    >"$work/agent.out" 2>&1 &
  agent_pid=$!
  pids+=("$agent_pid")
  for _ in $(seq 100); do
    if grep -q 'ready at' "$work/agent.out"; then break; fi
    sleep 0.1
  done
  agent_port=$(sed -n 's/.*ready at http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/agent.out")
  token=$(curl -sS -H "sec-fetch-site: same-origin" "http://127.0.0.1:$agent_port/api/v1/session" |
    sed 's/.*"token":"\([0-9a-f]*\)".*/\1/')
}
stop_agent() {
  kill -TERM "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
}
api() {
  curl -sS -H "Origin: http://127.0.0.1:$agent_port" -H "x-tavorin-token: $token" "$@"
}

agent_upload() {
  local peer=$1 start end answer id
  start=$(now_ns)
  answer=$(api -F "file=@$work/source.bin" "http://127.0.0.1:$agent_port/api/v1/transfers?peer_id=$peer")
  end=$(now_ns)
  id=$(echo "$answer" | sed -n 's/^{"id":"\([0-9a-f-]*\)".*/\1/p')
  [ -n "$id" ] || { echo "upload failed: $answer" >&2; exit 1; }
  api -X POST "http://127.0.0.1:$agent_port/api/v1/transfers/$id/cancel" >/dev/null
  echo $((end - start))
}

# One phone session per run: opened on the private address, claimed by "the
# phone" (curl with the invite), approved with its code, closed after the run.
phone_origin= phone_cookie=
mobile_open() {
  local answer url invite claim code
  answer=$(api -H 'Content-Type: application/json' -d "{\"address\":\"$phone_address\"}" \
    "http://127.0.0.1:$agent_port/api/v1/mobile")
  url=$(echo "$answer" | sed -n 's/.*"url":"\([^"]*\)".*/\1/p')
  [ -n "$url" ] || { echo "open failed: $answer" >&2; exit 1; }
  phone_origin=${url%%/mobile/*}
  invite=${url##*#}
  claim=$(curl -sS -D "$work/claim.head" -H "Origin: $phone_origin" \
    -H 'Content-Type: application/json' -d "{\"invite\":\"$invite\"}" "$phone_origin/mobile/claim")
  phone_cookie=$(tr -d '\r' <"$work/claim.head" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\);.*/\1/p')
  code=$(echo "$claim" | sed -n 's/.*"code":"\([0-9]*\)".*/\1/p')
  api -H 'Content-Type: application/json' -d "{\"code\":\"$code\",\"remember\":false}" \
    "http://127.0.0.1:$agent_port/api/v1/mobile/approve" >/dev/null
}
mobile_close() {
  api -X DELETE "http://127.0.0.1:$agent_port/api/v1/mobile" >/dev/null
  rm -f "$work/data/downloads/"*-source.bin
}
file_id() { echo "$1" | sed -n 's/^{"id":"\([0-9a-f-]*\)".*/\1/p'; }

read -r peer transfer < <("$seed_bin" "$work/data" "$work/source.bin" | paste -sd' ')
start_agent "$work/data"
idle_kib=$(awk '/^VmRSS/ {print $2}' "/proc/$agent_pid/status")
plain_port=$(free_port)
"$serve_bin" files "$plain_port" "$work/plain/" 4 >/dev/null &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$plain_port") 2>/dev/null && break; sleep 0.1; done

cp_t=() plain_up=() agent_up=() plain_down=() agent_down=() phone_up=() phone_down=()
for run in $(seq "$runs"); do
  rm -f "$work/copy.bin" "$work/plain/upload.bin"
  s=$(now_ns); cp "$work/source.bin" "$work/copy.bin"; sync "$work/copy.bin"; e=$(now_ns)
  cp_t+=($((e - s)))
  s=$(now_ns)
  curl -sS -o /dev/null -X POST -T "$work/source.bin" -H "Content-Type: application/octet-stream" \
    "http://127.0.0.1:$plain_port/upload.bin"
  e=$(now_ns); plain_up+=($((e - s)))
  agent_up+=("$(agent_upload "$peer")")
  s=$(now_ns); curl -sS -o /dev/null "http://127.0.0.1:$plain_port/download.bin"; e=$(now_ns)
  plain_down+=($((e - s)))
  s=$(now_ns)
  curl -sS -o /dev/null "http://127.0.0.1:$agent_port/api/v1/transfers/$transfer/download"
  e=$(now_ns); agent_down+=($((e - s)))
  mobile_open
  staged=$(file_id "$(api -F "file=@$work/source.bin" "http://127.0.0.1:$agent_port/api/v1/mobile/files")")
  [ -n "$staged" ] || { echo "staging failed" >&2; exit 1; }
  s=$(now_ns)
  sent=$(curl -sS -H "Origin: $phone_origin" -H "Cookie: $phone_cookie" \
    -F "file=@$work/source.bin" "$phone_origin/mobile/files")
  e=$(now_ns); phone_up+=($((e - s)))
  [ -n "$(file_id "$sent")" ] || { echo "phone upload failed: $sent" >&2; exit 1; }
  s=$(now_ns)
  got=$(curl -sS -o /dev/null -w '%{size_download}' -H "Cookie: $phone_cookie" \
    "$phone_origin/mobile/files/$staged")
  e=$(now_ns); phone_down+=($((e - s)))
  [ "$got" = "$bytes" ] || { echo "phone download gave $got bytes" >&2; exit 1; }
  mobile_close
  echo "run $run of $runs done" >&2
done
peak_kib=$(awk '/^VmHWM/ {print $2}' "/proc/$agent_pid/status")
stop_agent

cp_mbps=$(mbps "$(median "${cp_t[@]}")")
pu=$(mbps "$(median "${plain_up[@]}")")
au=$(mbps "$(median "${agent_up[@]}")")
pd=$(mbps "$(median "${plain_down[@]}")")
ad=$(mbps "$(median "${agent_down[@]}")")
echo "file: $size_mib MiB, median of $runs alternated runs"
echo "cp + sync:            $cp_mbps MB/s"
echo "upload   minimal: $pu MB/s  agent: $au MB/s  ratio $(ratio "$au" "$pu") (aim >= 0.5), vs cp $(ratio "$au" "$cp_mbps")"
echo "download minimal: $pd MB/s  agent: $ad MB/s  ratio $(ratio "$ad" "$pd") (aim >= 0.8)"
mu=$(mbps "$(median "${phone_up[@]}")")
md=$(mbps "$(median "${phone_down[@]}")")
echo "phone upload:   $mu MB/s  ratio $(ratio "$mu" "$pu") (aim >= 0.5)"
echo "phone download: $md MB/s  ratio $(ratio "$md" "$pd") (aim >= 0.8)"
echo "agent RSS: idle $((idle_kib / 1024)) MiB, peak $((peak_kib / 1024)) MiB, growth $(((peak_kib - idle_kib) / 1024)) MiB (aim <= 32)"

# The same upload with the transfer table nearly full.
rm -rf "$work/data"
read -r peer transfer < <("$seed_bin" "$work/data" "$work/source.bin" "$extra_rows" | paste -sd' ')
start_agent "$work/data"
full_up=()
for run in $(seq "$runs"); do full_up+=("$(agent_upload "$peer")"); done
stop_agent
fu=$(mbps "$(median "${full_up[@]}")")
echo "upload with $((extra_rows + 1)) transfer rows stored: $fu MB/s, ratio to minimal $(ratio "$fu" "$pu")"
