#!/usr/bin/env bash
# stage: cores=4 time=123
# tsan: ThreadSanitizer over the library and its thread tests, the ctest
# label "threads" (the programs whose tests drive the library from several
# threads or processes at once), built with -DZV_SANITIZE=thread into
# build-tsan. Every program is built with it: the library, the stand-in
# services and the tools.
#
# The runtime keeps a thread of its own in every process, and the kernel
# refuses a mount namespace to a multi-threaded process (setns gives
# EINVAL), so no mount join can succeed in this build. The load test joins
# pid namespaces here; the tests below, which need a mount join, are left
# out (every other stage runs them).
#
# Fails on a failed test and on every test whose output holds a
# ThreadSanitizer report, also one that a child or a service made without
# the test noticing (its exit status unread).
#
# ZV_JOBS (default 4) for the build and the tests. Ends with
# "tsan: N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${ZV_JOBS:-4}
build=$root/build-tsan
start=$SECONDS

fail_stage() {
  echo "tsan: $1"
  echo "tsan: 0 passed, 1 failed"
  exit 1
}

# Each needs a mount namespace joined, refused to every process here.
needs_mount_join=(
  JoinTest.TypeTableJoinsPidAndMountReportsTheOthersAndRefusesTheRest
  JoinTest.MountJoinLandsInTheInitsMountNamespace
  JoinTest.CacheOpensEachEntryOnceAndClosesAReplacedOne
  JoinTest.UncachedJoinClosesItsDescriptorAndLeavesTheCacheAlone
  JoinTest.FailedJoinThroughTheCacheClosesTheDescriptorAndEmptiesTheEntry
  JoinTest.InNamespaceSeesTheSpacesInitAndKeepsItsFirstAnswer
  SetNamespaceTest.FirstPlacementCreatesTheSpaceAndASecondSendsNothing
  TeardownTest.TeardownDropsThisProcessesCachedDescriptorsOfTheSpace
  SpacesTest.MountPlacementJoinsTheSpaceInitsMountNamespace
  SpacesTest.FirstPlacementCreatesTheSpaceAndASecondProcessSendsNothing
  SpacesTest.SpaceUsersGetTheirOwnSpaceAndOthersTheDefault
  SpacesTest.NetworkSetupFollowsTheFilledSlotAndItsRefusalTearsDown
  SpacesTest.PlacementWaitsForALateCreateSocket
  SpacesTest.SpacesToolListsBothSpacesWithTheirNamespacesAndProcesses
  AppStartTest.AppsLandInTheirSpacesAndSeeOnlyTheirSpacesProcesses
  AppStartTest.StorageMountedLaterReachesTheSpaceAndItsUnmountLeavesIt
)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=thread \
  -DZV_BUILD_TESTS=ON -DZV_BUILD_BENCHMARKS=OFF >/dev/null || fail_stage "configure failed"
cmake --build "$build" -j"$jobs" >"$build/build.log" 2>&1 || {
  tail -30 "$build/build.log"; fail_stage "build failed"; }
echo "tsan: built in $((SECONDS - start)) s"
# A build that quietly lost the runtime would pass everything.
ldd "$build/lib/libnamespaces.so" | grep -q libtsan ||
  fail_stage "libnamespaces.so is not linked with the ThreadSanitizer runtime"

exclude=$(IFS='|'; echo "^(${needs_mount_join[*]})\$")
# An entry that matches no test any more is a list gone stale.
listed=$(ctest --test-dir "$build" -N -L threads | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$listed" ] || fail_stage "no test carries the label threads"
stale=0
for name in "${needs_mount_join[@]}"; do
  if ! grep -qx "$name" <<<"$listed"; then
    echo "tsan: $name is no longer a thread test; update the list in $0"
    stale=$((stale + 1))
  fi
done

export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
summary_log=$build/tsan-summary.log
ctest --test-dir "$build" -L threads -E "$exclude" -j"$jobs" --timeout 300 \
  --test-output-size-passed 10000000 --test-output-size-failed 10000000 >"$summary_log" 2>&1
ctest_status=$?
# Every test's whole output, passed ones included.
log=$build/Testing/Temporary/LastTest.log
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$summary_log" | tail -1)
[ -n "$summary" ] && [ -f "$log" ] || { cat "$summary_log"; fail_stage "ctest ran no test"; }
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' <<<"$summary")
grep -E '\*\*\*' "$summary_log" || true

# Which tests' output holds a report, and every report with its test.
awk -v reports="$build/tsan-reports.txt" '
  /^[0-9]+\/[0-9]+ Test: / { test = $3 }
  /WARNING: ThreadSanitizer/ { inReport = 1; seen[test] = 1 }
  inReport { print "[" test "] " $0 > reports }
  /SUMMARY: ThreadSanitizer/ { inReport = 0 }
  END { for (t in seen) print t }' /dev/null "$log" >"$build/tsan-reporting-tests.txt"
reports=$(grep -c 'WARNING: ThreadSanitizer' "$log" || true)
failing=$( (sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' "$summary_log"
            cat "$build/tsan-reporting-tests.txt") | grep . | sort -u)
failing_count=$(grep -c . <<<"$failing" || true)
# A ctest that failed without naming a test still fails the stage.
[ "$ctest_status" -eq 0 ] || [ "$failing_count" -gt 0 ] || failing_count=1
if [ "$reports" -gt 0 ]; then
  echo
  echo "=== ThreadSanitizer reports ($reports in $(grep -c . "$build/tsan-reporting-tests.txt") tests; each distinct one once)"
  awk '
    /WARNING: ThreadSanitizer/ { block = ""; keep = 1 }
    keep { block = block $0 "\n" }
    keep && /SUMMARY: ThreadSanitizer/ {
      key = $0; sub(/^\[[^]]*\] /, "", key)
      if (!(key in seen)) { seen[key] = 1; printf "%s\n", block }
      keep = 0 }' "$build/tsan-reports.txt"
  echo "tests with a report:"; sed 's/^/  /' "$build/tsan-reporting-tests.txt"
fi
echo "tsan: $total tests run, ${#needs_mount_join[@]} left out for their mount joins," \
  "$reports reports; $((SECONDS - start)) s"
echo "tsan: $((total - failing_count)) passed, $((failing_count + stale)) failed"
[ "$failing_count" -eq 0 ] && [ "$stale" -eq 0 ]
