#!/usr/bin/env bash
# Runs the already-built ASan and TSan suites (build/asan and build/tsan, as
# `make test` builds them) the way a busy shared machine runs them: one CPU-bound
# process per core beside the tests, and each test repeated until it fails, at
# most three times (ctest --repeat until-fail:3). A test that passes only on a
# quiet machine fails here. Builds nothing; not part of `make test`.
# Usage: scripts/suite-under-load.sh [CTEST_ARGS...]   e.g. -R 'engine_|state_'
#   BURNERS  CPU-bound processes beside the tests (default: the number of cores)
#   JOBS     tests run at once, as `make test` runs them (default: the number of cores)
# Prints the tests that failed, by pass, with the log of each pass; exits 1 when
# any failed, 2 when a suite is not built, 0 when every test passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=$(nproc)
burners=${BURNERS:-$cores}
jobs=${JOBS:-$cores}

for pass in asan tsan; do
  [[ -f $root/build/$pass/CTestTestfile.cmake ]] || {
    echo "suite-under-load: build/$pass is not built; run make test first" >&2
    exit 2
  }
done

pids=()
stop_burners() {
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
}
trap stop_burners EXIT
for ((i = 0; i < burners; i++)); do
  bash -c 'while :; do :; done' &
  pids+=($!)
done

# A narrowed run may select nothing in one of the suites; the whole run must not.
no_tests=error
(($#)) && no_tests=ignore

failed=()
# run PASS ENV... -- CTEST_ARGS...: one suite; its failures go to `failed`.
run() {
  local pass=$1 env=() log
  shift
  while [[ $1 != -- ]]; do env+=("$1"); shift; done
  shift
  log=$root/build/$pass/suite-under-load.log
  rm -f "$root/build/$pass/Testing/Temporary/LastTestsFailed.log"
  echo "== $pass: $burners CPU-bound processes beside, each test up to 3 times (log: $log)"
  local rc=0
  (cd "$root/build/$pass" && env "${env[@]}" ctest --output-on-failure -j "$jobs" \
    --repeat until-fail:3 "$@" >"$log" 2>&1) || rc=$?
  local list=$root/build/$pass/Testing/Temporary/LastTestsFailed.log
  if [[ -s $list ]]; then
    while IFS= read -r line; do failed+=("$pass: ${line#*:}"); done <"$list"
  elif ((rc)); then
    failed+=("$pass: ctest itself failed with status $rc (see its log)")
  fi
}

run asan ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 -- --no-tests=$no_tests "$@"
run tsan TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 -- \
  --no-tests=ignore -L tsan "$@"
stop_burners

if ((${#failed[@]})); then
  echo "Failed under load:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "Every test passed under load."
