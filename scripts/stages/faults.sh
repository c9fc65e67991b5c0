#!/usr/bin/env bash
# stage: cores=4 time=50
# Fault injection over the storage operations that write key and salt
# files (tests/ecryptfs/fault_sweep.cpp): the n-th call of each kind of
# system call the operation makes fails, for every n, during a first mount
# (with and without renameat2), an update of authid 0 and of a new authid,
# and the creation of a card's salt. Each scenario is a process of its own,
# ZV_JOBS (default 4) at a time, each inside its own sandbox.
#
# Run from the repository root, as root. Ends with one line
# "faults: N passed, N failed", counting injected faults (a scenario that
# fails outside its cases counts as one more failure).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${ZV_JOBS:-4}
build=build-faults

if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=OFF \
       -DZV_BUILD_TESTS=ON -DZV_BUILD_BENCHMARKS=OFF >/dev/null ||
   ! cmake --build "$build" -j"$jobs" --target storage_fault_sweep >"$build/build.log" 2>&1; then
  tail -20 "$build/build.log" 2>/dev/null
  echo "faults: 0 passed, 1 failed"
  exit 1
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
scenarios="StorageFaultTest.FirstMount UpdateFaultTest.UpdateOfAuthid0
UpdateFaultTest.UpdateOfANewAuthid SaltFaultTest.SaltCreation"
# Each scenario writes its output to its own file; a non-zero exit is kept
# beside it.
printf '%s\n' $scenarios | xargs -P "$jobs" -I{} sh -c \
  '"$1" --gtest_filter="$2" >"$3/$2.log" 2>&1 || echo "$?" >"$3/$2.failed"' \
  sh "$build/bin/storage_fault_sweep" {} "$logs"

passed=0 failed=0
for scenario in $scenarios; do
  log=$logs/$scenario.log
  line=$(grep -E '^fault sweep: [0-9]+ cases passed, [0-9]+ failed$' "$log" | tail -1)
  if [ -n "$line" ]; then
    line=${line#fault sweep: }
    passed=$((passed + ${line%% cases passed*}))
    line=${line#* passed, }
    failed=$((failed + ${line%% failed}))
  fi
  grep -E ' faults \(' "$log"
  if [ -f "$logs/$scenario.failed" ] || [ -z "$line" ]; then
    echo "--- $scenario failed:"
    grep -E 'Failure|Failed|FAILED|Expected|Which is|Actual|descriptors|left in|reported' "$log" | head -40
    # A failure outside the counted cases (set-up, a run without a fault).
    if ! grep -qE 'cases passed, [1-9][0-9]* failed' "$log"; then failed=$((failed + 1)); fi
  fi
done
echo "faults: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
