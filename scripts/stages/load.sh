#!/usr/bin/env bash
# stage: needs=build cores=4 time=14
# load: the spaces under load, at full size, against the real stand-in
# services (tests/spaces/load_test.cpp):
#   - 64 processes x 500 placements over the 20 spaces, mount and pid joins
#     in turn, while two processes tear four of the spaces down and have
#     them made anew; every placement checked against the namespace inodes
#     of its space's init (/proc/<initPid>/ns/mnt or pid), the descriptors
#     of each placer capped by what the cache may hold, the table consistent
#     at the end;
#   - 160 processes placing themselves at once into all 20 spaces while
#     four of them are torn down.
# No deadlock: the test's watchdog (ZV_LOAD_WAIT_S) names any process still
# running and where it waits, and the program as a whole is bounded too.
#
# Uses the spaces tests of build/ (the build stage's; ZV_BUILD_DIR for
# another), building them there when they are missing (ZV_JOBS, default 4). ZV_LOAD_REPEAT
# (default 3) runs of each. Ends with "load: N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${ZV_JOBS:-4}
build=${ZV_BUILD_DIR:-$root/build}
repeat=${ZV_LOAD_REPEAT:-3}
start=$SECONDS
export ZV_LOAD_PROCESSES=${ZV_LOAD_PROCESSES:-64}
export ZV_LOAD_PLACEMENTS=${ZV_LOAD_PLACEMENTS:-500}
export ZV_LOAD_WAIT_S=${ZV_LOAD_WAIT_S:-240}

fail_stage() {
  echo "load: $1"
  echo "load: 0 passed, 1 failed"
  exit 1
}

# A folder the build stage made is used as it is: other stages may be
# running in it now.
if [ ! -x "$build/bin/spaces_tests" ]; then
  # A folder configured already keeps its own options.
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=OFF \
      -DZV_BUILD_TESTS=ON -DZV_BUILD_BENCHMARKS=OFF >/dev/null || fail_stage "configure failed"
  fi
  cmake --build "$build" -j"$jobs" --target spaces_tests >"$build/build.log" 2>&1 || {
    tail -30 "$build/build.log"; fail_stage "build failed"; }
fi
echo "load: built in $((SECONDS - start)) s"

log=$build/load.log
# Each run's watchdog, and then some, per run: the whole stays bounded.
bound=$(( (ZV_LOAD_WAIT_S + 120) * repeat * 2 ))
timeout --kill-after=10 "$bound" "$build/bin/spaces_tests" --gtest_repeat="$repeat" \
  --gtest_filter='SpacesTest.RepeatedPlacements*:SpacesTest.ConcurrentPlacements*' \
  >"$log" 2>&1
status=$?
grep -E '^load:|Failure|^\[  FAILED|still running|ended by|placer|churner' "$log" | grep -v '^\[  FAILED  \] [0-9]* test' || true
ok=$(grep -c '^\[       OK \]' "$log" || true)
bad=$(grep -cE '^\[  FAILED  \] [A-Za-z].*\(' "$log" || true)
expected=$((2 * repeat))
if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
  echo "load: the test program ended with status $status (killed at the bound of $bound s?)"
  bad=$((expected - ok))
  [ "$bad" -gt 0 ] || bad=1
fi
if [ $((ok + bad)) -lt "$expected" ]; then
  bad=$((expected - ok))
fi
echo "load: ${ZV_LOAD_PROCESSES} x ${ZV_LOAD_PLACEMENTS}, $repeat runs; log in $log; $((SECONDS - start)) s"
echo "load: $ok passed, $bad failed"
[ "$bad" -eq 0 ] && [ "$status" -eq 0 ]
