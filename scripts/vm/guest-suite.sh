#!/bin/sh
# Runs inside the test virtual machine (busybox sh): the tests of each Google
# Test program named, in the programs' own sandbox, then one summary line:
#     N passed, N failed, N skipped
# counted per test. Each argument is MODE:PROGRAM (a bare PROGRAM is
# each:PROGRAM):
#     whole:PROGRAM   the program runs once, all its tests in one process
#     each:PROGRAM    one process per test, as ctest runs them
# With -j N, N programs run at a time (each worker takes the next program
# when it is done with one); each program's lines are shown together once it
# ends: one line a test, and a failing program's (or test's) output.
# Usage: guest-suite.sh [-j N] [MODE:]PROGRAM...   (programs in /bin)
# ZV_VM_TEST_TIMEOUT: seconds one process may take (default 300 a test, and
# that many a test, at least 600, for a whole program).

# The suite's programs enter their own sandbox, as on the build machine.
unset ZV_NO_SANDBOX
# Under software emulation every process is some twenty times slower: the
# load tests, whose hundreds of processes there outlast the stand-ins' own
# start-up waits, run natively only (the native suite and the load stage).
filter=-SpacesTest.ConcurrentPlacements*:SpacesTest.RepeatedPlacements*
workers=1
if [ "${1:-}" = -j ]; then workers=$2; shift 2; fi
work=/tmp/guest-suite
rm -rf "$work"
mkdir -p "$work"

# One test in its own process; OUT is the worker's scratch file.
run_test() { # PROGRAM NAME OUT
    timeout "${ZV_VM_TEST_TIMEOUT:-300}" /bin/"$1" --gtest_color=no \
        --gtest_filter="$2" >"$3" 2>&1
    rc=$?
    if [ "$rc" -eq 0 ] && grep -q '^\[  SKIPPED \]' "$3"; then
        skipped=$((skipped + 1)); echo "skipped: $1 $2"
    elif [ "$rc" -eq 0 ]; then
        passed=$((passed + 1)); echo "passed: $1 $2"
    else
        failed=$((failed + 1)); echo "FAILED: $1 $2 (exit $rc)"
        cat "$3"
    fi
}

# Every test of the program in one process. Each listed test counts by the
# line Google Test ends it with; one that has none (the program died or hung
# before it ended) counts as failed, and so does a program that fails with
# every test passed.
run_whole() { # PROGRAM COUNT NAMES OUT
    program=$1 count=$2 names=$3 out=$4
    limit=${ZV_VM_TEST_TIMEOUT:-300}
    limit=$((limit * count)); [ "$limit" -ge 600 ] || limit=600
    timeout "$limit" /bin/"$program" --gtest_color=no --gtest_filter="$filter" >"$out" 2>&1
    rc=$?
    ok=0 skip=0
    for name in $names; do
        # The line ends in the test's time, "(N ms)".
        if line=$(grep -F "[       OK ] $name (" "$out"); then
            ok=$((ok + 1)); echo "passed: $program $name (${line##* (}"
        elif line=$(grep -F "[  SKIPPED ] $name (" "$out"); then
            skip=$((skip + 1)); echo "skipped: $program $name (${line##* (}"
        else
            echo "FAILED: $program $name"
        fi
    done
    bad=$((count - ok - skip))
    [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ] && bad=1
    passed=$((passed + ok)) skipped=$((skipped + skip)) failed=$((failed + bad))
    if [ "$bad" -ne 0 ]; then
        echo "FAILED: $program run whole (exit $rc):"
        cat "$out"
    fi
}

# One argument; its tally goes to the line "PASSED FAILED SKIPPED" of TALLY.
run_program() { # ARG OUT TALLY
    passed=0 failed=0 skipped=0
    case $1 in
    whole:*) mode=whole program=${1#whole:} ;;
    each:*) mode=each program=${1#each:} ;;
    *) mode=each program=$1 ;;
    esac
    start=$(date +%s)
    if ! list=$(/bin/"$program" --gtest_list_tests --gtest_filter="$filter" 2>&1); then
        echo "ZV-SUITE: $program cannot list its tests:"
        echo "$list"
        echo "0 1 0" >"$3"
        return
    fi
    # Suite lines end in "."; test lines are indented, maybe with a comment.
    names=$(echo "$list" | awk '
        /^[^ ]/ { suite = $1; next }
        /^  / { print suite $1 }')
    count=$(echo "$names" | grep -c .)
    if [ "$mode" = whole ]; then
        run_whole "$program" "$count" "$names" "$2"
    else
        for name in $names; do run_test "$program" "$name" "$2"; done
    fi
    echo "ZV-SUITE: $program: $count tests ($mode, $(($(date +%s) - start)) s)"
    echo "$passed $failed $skipped" >"$3"
}

# A directory made is a lock taken: mkdir is atomic.
lock() { while ! mkdir "$work/$1.lock" 2>/dev/null; do sleep 0.05; done; }
unlock() { rmdir "$work/$1.lock"; }

total=0
for arg in "$@"; do
    total=$((total + 1))
    echo "$arg" >"$work/item.$total"
done
echo 0 >"$work/next"

worker() { # K
    while :; do
        lock queue
        n=$(($(cat "$work/next") + 1))
        echo "$n" >"$work/next"
        unlock queue
        [ "$n" -le "$total" ] || return 0
        run_program "$(cat "$work/item.$n")" "$work/scratch.$1" "$work/tally.$n" \
            >"$work/lines.$n" 2>&1
        lock print
        cat "$work/lines.$n"
        unlock print
    done
}

k=1
while [ "$k" -lt "$workers" ]; do
    worker "$k" &
    k=$((k + 1))
done
worker 0
wait

passed=0 failed=0 skipped=0
n=1
while [ "$n" -le "$total" ]; do
    # A program whose worker died left no tally: one failure.
    p=0 f=1 s=0
    [ -f "$work/tally.$n" ] && read -r p f s <"$work/tally.$n"
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
    n=$((n + 1))
done
rm -rf "$work"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
