#!/usr/bin/env bash
# stage: needs=build cores=4 time=46
# Runs every native test program whole, one process for all of its tests:
# once in the natural order and once shuffled with each seed. ctest runs one
# test per process, so a test that depends on what an earlier test of the
# same process left behind (a per-process cache, a file, a descriptor, a
# service) fails only here. Each program enters its own sandbox, so several
# run at once.
#
# Environment:
#   ZV_BUILD_DIR  build folder (default build, the build stage's); a folder that is
#                 already configured (e.g. build) is reused with its options
#   ZV_JOBS       parallel build jobs and programs at once (default 4)
#
# Each program-run counts as one test. Ends with
# "whole-programs: N passed, N failed"; exit 0 only when nothing failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root" || exit 1

build=${ZV_BUILD_DIR:-build}
jobs=${ZV_JOBS:-4}
seeds=(1 7)
# A whole program takes seconds; this only ends one that hangs.
run_timeout_s=900
# Needs eCryptfs: it runs in the virtual machine stages.
skipped=vm_tests

summary() { echo "whole-programs: $1 passed, $2 failed"; }

if [ -f "$build/CMakeCache.txt" ]; then
  configure=(cmake -S "$root" -B "$build" -DZV_BUILD_TESTS=ON)
else
  configure=(cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DZV_BUILD_TESTS=ON -DZV_BUILD_BENCHMARKS=OFF)
fi
build_log=$build/whole-programs-build.log
# A folder the build stage made is used as it is: other stages may be
# running in it now.
if [ -x "$build/bin/service_tests" ] && [ -z "${ZV_WHOLE_REBUILD:-}" ]; then
  :
elif ! "${configure[@]}" >/dev/null || ! cmake --build "$build" -j"$jobs" >"$build_log" 2>&1; then
  tail -30 "$build_log" 2>/dev/null
  echo "whole-programs: the build in $build failed"
  summary 0 1
  exit 1
fi

programs=()
for path in "$build"/bin/*_tests; do
  [ -x "$path" ] || continue
  name=$(basename "$path")
  [ "$name" = "$skipped" ] || programs+=("$name")
done
if [ ${#programs[@]} -eq 0 ]; then
  echo "whole-programs: no test program in $build/bin"
  summary 0 1
  exit 1
fi

logs=$build/whole-programs
rm -rf "$logs"
mkdir -p "$logs"

orders=(natural)
for seed in "${seeds[@]}"; do orders+=("seed$seed"); done

# Writes the exit status and the seconds taken beside the run's log.
run_one() { # PROGRAM ORDER
  local program=$1 order=$2 args=() start=$SECONDS status
  [ "$order" = natural ] || args=(--gtest_shuffle "--gtest_random_seed=${order#seed}")
  timeout -k 10 "$run_timeout_s" "$build/bin/$program" "${args[@]}" \
    >"$logs/$program.$order.log" 2>&1
  status=$?
  echo "$status $((SECONDS - start))" >"$logs/$program.$order.result"
}

echo "whole-programs: ${#programs[@]} programs, natural order and seeds ${seeds[*]}, $jobs at once"
for program in "${programs[@]}"; do
  for order in "${orders[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    run_one "$program" "$order" &
  done
done
wait

passed=0 failed=0
for program in "${programs[@]}"; do
  for order in "${orders[@]}"; do
    label="natural order"
    [ "$order" = natural ] || label="shuffled, seed ${order#seed}"
    log=$logs/$program.$order.log
    read -r status seconds <"$logs/$program.$order.result" 2>/dev/null || status=unknown seconds="?"
    if [ "$status" = 0 ]; then
      passed=$((passed + 1))
      echo "PASS $program ($label, ${seconds} s)"
      continue
    fi
    failed=$((failed + 1))
    case $status in
      124|137) reason="did not end within ${run_timeout_s} s" ;;
      *) reason="exit status $status" ;;
    esac
    echo "FAIL $program ($label, ${seconds} s): $reason; log $log"
    tests=$(grep -E '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log" | sed 's/^\[  FAILED  \] /    failed: /')
    if [ -n "$tests" ]; then
      echo "$tests"
    else
      tail -20 "$log" | sed 's/^/    /'
    fi
  done
done

echo "whole-programs took ${SECONDS} s"
summary "$passed" "$failed"
[ "$failed" -eq 0 ]
