#!/usr/bin/env bash
# Runs every test of a GoogleTest binary split into <shards> processes, at
# most <jobs> at once, each running its share of the tests one after the
# other (GoogleTest's GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX), and says how
# it went.
#   scripts/gtest_shards.sh <binary> <shards> <jobs> <log-dir>
# For the sanitizer suites (test.sh): under a sanitizer the test binary
# takes a seventh of a second of CPU to start and end, and one process per
# test (as ctest runs them) spent more on that than many tests take. The
# tests mostly wait on sockets and child processes, so more jobs than cores
# keep the cores busy; more shards than jobs even out the shards' lengths.
#
# Each shard's output goes to <log-dir>/shard-<i>.log. Prints the output
# of each failed test (the whole log of a shard that ended without its
# results, a crash say), then "N passed, N failed, N skipped"; exits 1 on any failure.
set -euo pipefail
[[ $# -eq 4 ]] || { echo "usage: $0 <binary> <shards> <jobs> <log-dir>" >&2; exit 2; }
binary=$1 shards=$2 jobs=$3 logs=$4
mkdir -p "$logs"
rm -f "$logs"/shard-*.log "$logs"/shard-*.status

run_shard() {  # run_shard <i>: its log, and its exit status in a file beside it
  local status=0
  # A shard that hangs is ended: ctest gave each test 300 s.
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$1 \
    timeout -k 10 1200 "$binary" --gtest_also_run_disabled_tests --gtest_color=no \
    >"$logs/shard-$1.log" 2>&1 || status=$?
  echo "$status" >"$logs/shard-$1.status"
}

running=0
for ((i = 0; i < shards; i++)); do
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_shard "$i" &
  running=$((running + 1))
done
wait

passed=0 failed=0 skipped=0 broken=0
for ((i = 0; i < shards; i++)); do
  log=$logs/shard-$i.log
  status=$(cat "$logs/shard-$i.status")
  ok=$(grep -c '^\[       OK \] .* ([0-9]* ms)$' "$log" || true)
  bad=$(grep -c '^\[  FAILED  \] .* ([0-9]* ms)$' "$log" || true)
  skip=$(grep -c '^\[  SKIPPED \] .* ([0-9]* ms)$' "$log" || true)
  passed=$((passed + ok)) failed=$((failed + bad)) skipped=$((skipped + skip))
  if [[ $bad -gt 0 ]]; then
    # Each failed test from its start to its result.
    awk '/^\[ RUN      \]/ { text = "" }
         { text = text $0 "\n" }
         /^\[  FAILED  \] .* \([0-9]* ms\)$/ { printf "%s\n", text }' "$log" >&2
  fi
  if [[ $status -ne 0 && $bad -eq 0 ]] || ! grep -q '^\[==========\] .* ran\.' "$log"; then
    echo "shard $i of $binary ended without its results (status $status):" >&2
    cat "$log" >&2
    broken=1
  fi
done
echo "$passed passed, $failed failed, $skipped skipped"
[[ $failed -eq 0 && $broken -eq 0 ]]
