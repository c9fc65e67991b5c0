#!/bin/sh
# Runs inside the test virtual machine (busybox sh): every test of each
# Google Test program named, one process per test as ctest runs them, in the
# programs' own sandbox, then one summary line:
#     N passed, N failed, N skipped
# A failing test's output is shown; the others print one line each.
# Usage: guest-suite.sh PROGRAM...   (programs in /bin)
# ZV_VM_TEST_TIMEOUT: seconds one test may take (default 300).

# The suite's programs enter their own sandbox, as on the build machine.
unset ZV_NO_SANDBOX
passed=0 failed=0 skipped=0
out=/tmp/guest-suite.out
for program in "$@"; do
    list=$(/bin/"$program" --gtest_list_tests 2>&1) || {
        echo "ZV-SUITE: $program cannot list its tests:"
        echo "$list"
        failed=$((failed + 1))
        continue
    }
    # Suite lines end in "."; test lines are indented, maybe with a comment.
    names=$(echo "$list" | awk '
        /^[^ ]/ { suite = $1; next }
        /^  / { print suite $1 }')
    count=0
    for name in $names; do
        count=$((count + 1))
        timeout "${ZV_VM_TEST_TIMEOUT:-300}" /bin/"$program" --gtest_color=no \
            --gtest_filter="$name" >"$out" 2>&1
        rc=$?
        if [ "$rc" -eq 0 ] && grep -q '^\[  SKIPPED \]' "$out"; then
            skipped=$((skipped + 1)); echo "skipped: $program $name"
        elif [ "$rc" -eq 0 ]; then
            passed=$((passed + 1)); echo "passed: $program $name"
        else
            failed=$((failed + 1)); echo "FAILED: $program $name (exit $rc)"
            cat "$out"
        fi
    done
    echo "ZV-SUITE: $program: $count tests"
done
rm -f "$out"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
