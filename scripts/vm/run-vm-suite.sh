#!/bin/bash
# The build machine's test suite on the machine's own kernel: boots Debian's
# kernel under qemu (software emulation, ZV_VM_ARCH picks the architecture)
# and runs each test of the suite's programs there, one process per test in
# the programs' own sandbox (scripts/vm/guest-suite.sh). Every program of
# BUILD_DIR/bin goes into the image at that same path (the tests name the
# stand-in service and the sandbox tool by it). Ends with the machine's own line
#     N passed, N failed, N skipped
#
# Usage: run-vm-suite.sh BUILD_DIR [PROGRAM...]
#   PROGRAM   test programs of BUILD_DIR/bin (default: every *_tests program
#             that ctest runs in BUILD_DIR, also behind a cross build's
#             emulator, but vm_tests, which boots its own VM)
set -euo pipefail

vm_name=run-vm-suite
# shellcheck source=scripts/vm/vm-common.sh disable=SC2034
source "$(dirname "$0")/vm-common.sh"

[ $# -ge 1 ] || vm_die "usage: $0 BUILD_DIR [PROGRAM...]"
build=$(cd "$1" && pwd)
shift
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
    mapfile -t programs < <(ctest --test-dir "$build" --show-only=json-v1 |
        jq -r '.tests[].command // [] | map(select(endswith("_tests"))) | .[0] // empty' |
        xargs -r -n1 basename | grep -vx vm_tests | sort -u)
    [ ${#programs[@]} -gt 0 ] || vm_die "no test programs registered with ctest in $build"
fi

vm_bindir=$build/bin
for f in "$build"/bin/*; do
    [ -f "$f" ] && [ -x "$f" ] && vm_extras+=("$f")
done

vm_test_run "$build" "$vm_here/guest-suite.sh" suite "${programs[@]}"
