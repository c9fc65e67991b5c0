#!/bin/bash
# The build machine's test suite on the machine's own kernel: boots Debian's
# kernel under qemu (software emulation, ZV_VM_ARCH picks the architecture)
# and runs the suite's programs there in their own sandbox
# (scripts/vm/guest-suite.sh), each program as one process, or one process
# per test. Every program of BUILD_DIR/bin goes into the image at that same
# path (the tests name the stand-in service and the sandbox tool by it). Ends
# with the machine's own line, counted per test:
#     N passed, N failed, N skipped
#
# Usage: run-vm-suite.sh BUILD_DIR [PROGRAM...]
#   PROGRAM   test programs of BUILD_DIR/bin (default: every *_tests program
#             that ctest runs in BUILD_DIR, also behind a cross build's
#             emulator, but vm_tests, which boots its own VM)
#   ZV_VM_SUITE_MODE       per-program (default): each program runs whole, but
#                          those of ZV_VM_SUITE_PER_TEST; per-test: one
#                          process per test for every program
#   ZV_VM_SUITE_PER_TEST   programs that run one process per test even in
#                          per-program mode (default: none)
#   ZV_VM_SUITE_WORKERS    programs run at a time, each worker with two
#                          processors and 1 GiB of its own in the machine
#                          (default: half of ZV_JOBS, at least 1; the machine
#                          has ZV_VM_CPUS and ZV_VM_MEMORY, when set, instead)
set -euo pipefail

vm_name=run-vm-suite
# shellcheck source=scripts/vm/vm-common.sh disable=SC2034
source "$(dirname "$0")/vm-common.sh"

[ $# -ge 1 ] || vm_die "usage: $0 BUILD_DIR [PROGRAM...]"
build=$(cd "$1" && pwd)
shift
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
    # The first word of each test's command that names a *_tests program
    # (after the emulator, in a cross build).
    mapfile -t programs < <(ctest --test-dir "$build" -N -V |
        sed -n 's/^[0-9]*: Test command: //p' |
        awk '{ for (i = 1; i <= NF; i++) { w = $i; gsub(/"/, "", w)
                 if (w ~ /_tests$/) { sub(/.*\//, "", w); print w; break } } }' |
        grep -vx vm_tests | sort -u)
    [ ${#programs[@]} -gt 0 ] || vm_die "no test programs registered with ctest in $build"
fi

mode=${ZV_VM_SUITE_MODE:-per-program}
case $mode in
per-program | per-test) ;;
*) vm_die "ZV_VM_SUITE_MODE is per-program or per-test, not $mode" ;;
esac
per_test=" ${ZV_VM_SUITE_PER_TEST-} "
args=()
for program in "${programs[@]}"; do
    if [ "$mode" = per-test ] || [[ $per_test == *" $program "* ]]; then
        args+=("each:$program")
    else
        args+=("whole:$program")
    fi
done
workers=${ZV_VM_SUITE_WORKERS:-$((${ZV_JOBS:-2} / 2))}
[ "$workers" -ge 1 ] 2>/dev/null || workers=1
export ZV_VM_CPUS=${ZV_VM_CPUS:-$((2 * workers))}
export ZV_VM_MEMORY=${ZV_VM_MEMORY:-$((1024 * workers))}
vm_log "$workers at a time, on $ZV_VM_CPUS processors: ${args[*]}"

vm_bindir=$build/bin
for f in "$build"/bin/*; do
    [ -f "$f" ] && [ -x "$f" ] && vm_extras+=("$f")
done

vm_test_run "$build" "$vm_here/guest-suite.sh" suite -j "$workers" "${args[@]}"
