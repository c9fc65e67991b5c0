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
#   PROGRAM   test programs of BUILD_DIR/bin (default: the ctest suite's)
set -euo pipefail

vm_name=run-vm-suite
# shellcheck source=scripts/vm/vm-common.sh disable=SC2034
source "$(dirname "$0")/vm-common.sh"

[ $# -ge 1 ] || vm_die "usage: $0 BUILD_DIR [PROGRAM...]"
build=$(cd "$1" && pwd)
shift
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
    programs=(platform_tests service_tests namespaces_tests ecryptfs_tests infra_tests)
fi

vm_bindir=$build/bin
for f in "$build"/bin/*; do
    [ -f "$f" ] && [ -x "$f" ] && vm_extras+=("$f")
done

vm_filter() { grep --line-buffered -Ev "$vm_summary_re" || true; }

console=$build/vm/suite.console.log
mkdir -p "$build/vm"
start=$(date +%s)
status=0
vm_run "$build" "$vm_here/guest-suite.sh" "$console" "${programs[@]}" || status=$?
vm_summary "$console" "$status" $(($(date +%s) - start))
