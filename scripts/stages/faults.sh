#!/usr/bin/env bash
# stage: cores=4 time=37
# Fault injection, in two programs:
#  - the storage operations that write key and salt files
#    (tests/ecryptfs/fault_sweep.cpp): the n-th call of each kind of system
#    call the operation makes fails, for every n, during a first mount (with
#    and without renameat2), an update of authid 0 and of a new authid, and
#    the creation of a card's salt;
#  - the service exchanges (tests/faults/service_fault_sweep.cpp): the same
#    over sendmsg, recvmsg, poll, socket, bind, connect, mmap, open and
#    openat, during obtaining the region, pid lookups, placements that
#    create a space or join one, a teardown, init commands, the subnet check
#    and a storage helper request, against the stand-in services.
# Each scenario is a process of its own, ZV_JOBS (default 4) at a time, each
# inside its own sandbox.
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
   ! cmake --build "$build" -j"$jobs" --target storage_fault_sweep service_fault_sweep \
       >"$build/build.log" 2>&1; then
  tail -20 "$build/build.log" 2>/dev/null
  echo "faults: 0 passed, 1 failed"
  exit 1
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# program:scenario, the longest first so that the slots fill evenly.
scenarios="storage_fault_sweep:StorageFaultTest.FirstMount
storage_fault_sweep:UpdateFaultTest.UpdateOfAuthid0
storage_fault_sweep:UpdateFaultTest.UpdateOfANewAuthid
storage_fault_sweep:SaltFaultTest.SaltCreation
service_fault_sweep:SpaceFaultTest.PlacementThatCreatesTheSpace
service_fault_sweep:SpaceFaultTest.Teardown
service_fault_sweep:SpaceFaultTest.PlacementIntoAnExistingSpace
service_fault_sweep:InitCommandFaultTest.MultiRecordCommand
service_fault_sweep:InitCommandFaultTest.SingleRecordCommand
service_fault_sweep:ServiceFaultTest.ObtainingTheRegion
service_fault_sweep:ServiceFaultTest.PidLookupThatMissesTheTable
service_fault_sweep:ServiceFaultTest.PidLookupInAChildOfAProcessThatHoldsTheSockets
service_fault_sweep:ServiceFaultTest.SubnetCheckWithACollision
service_fault_sweep:ServiceFaultTest.StorageHelperRequest"
# Each scenario writes its output to its own file; a non-zero exit is kept
# beside it.
printf '%s\n' $scenarios | xargs -P "$jobs" -I{} sh -c \
  'program=${2%%:*} filter=${2#*:}
   "$1/$program" --gtest_filter="$filter" >"$3/$filter.log" 2>&1 || echo "$?" >"$3/$filter.failed"' \
  sh "$build/bin" {} "$logs"

passed=0 failed=0
for run in $scenarios; do
  scenario=${run#*:}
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
    grep -E 'Failure|Failed|FAILED|Expected|Which is|Actual|descriptors|left in|reported|HUNG|gave|held' "$log" | head -40
    # A failure outside the counted cases (set-up, a run without a fault).
    if ! grep -qE 'cases passed, [1-9][0-9]* failed' "$log"; then failed=$((failed + 1)); fi
  fi
done
echo "faults: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
