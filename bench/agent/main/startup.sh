#!/usr/bin/env bash
# Time from process start to the ready line, and resident memory of the idle
# agent one second after start; medians over RUNS runs (default 11).
#   bench/agent/main/startup.sh build/release/src/agent/tavorin-agent
set -euo pipefail
agent=${1:?usage: startup.sh <tavorin-agent binary>}
runs=${RUNS:-11}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

ready_ms=()
rss_kb=()
for i in $(seq "$runs"); do
  data="$work/data"  # the same directory each run: a warm start, as after a restart
  fifo="$work/out.$i"
  mkfifo "$fifo"
  start=$(date +%s%N)
  "$agent" --data-dir "$data" --no-mdns --http-port 0 --tcp-port 0 >"$fifo" 2>/dev/null &
  pid=$!
  read -r line <"$fifo"
  end=$(date +%s%N)
  ready_ms+=($(( (end - start) / 1000000 )))
  sleep 1
  rss_kb+=($(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"))
  kill -TERM "$pid"
  wait "$pid" || true
  rm -f "$fifo"
done
echo "ready line: median $(printf '%s\n' "${ready_ms[@]}" | median) ms over $runs runs (all: ${ready_ms[*]})"
echo "idle RSS:   median $(printf '%s\n' "${rss_kb[@]}" | median) KiB (all: ${rss_kb[*]})"
