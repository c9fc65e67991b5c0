#!/bin/bash
# The storage tests on the real kernel: boots Debian's kernel with eCryptfs
# under qemu (software emulation) and runs BUILD_DIR/bin/vm_tests inside it.
# Streams the tests' output, ends with the machine's own summary line
#     N passed, N failed, N skipped
# and exits 0 only when the machine reported no failure and at least one
# passed test.
#
# Usage: run-vm-tests.sh BUILD_DIR [GTEST_ARG...]
#   (build first: cmake --build BUILD_DIR --target namespaces vm_tests)
set -euo pipefail

vm_name=run-vm-tests
# shellcheck source=scripts/vm/vm-common.sh disable=SC2034
source "$(dirname "$0")/vm-common.sh"

[ $# -ge 1 ] || vm_die "usage: $0 BUILD_DIR [GTEST_ARG...]"
build=$(cd "$1" && pwd)
shift

vm_test_run "$build" vm_tests vm_tests --gtest_color=no "$@"
