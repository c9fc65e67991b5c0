#!/bin/bash
# The storage demo on the real kernel: boots Debian's kernel with eCryptfs
# under qemu (software emulation) and runs BUILD_DIR/bin/zv-storage-demo
# inside it: a user's storage mounted with a password, a file written, the
# ciphertext shown after the unmount, a wrong password refused.
#
# Usage: run-vm-demo.sh BUILD_DIR
#   (build first: cmake --build BUILD_DIR --target namespaces zv-storage-demo)
set -euo pipefail

vm_name=run-vm-demo
# shellcheck source=scripts/vm/vm-common.sh disable=SC2034
source "$(dirname "$0")/vm-common.sh"

[ $# -eq 1 ] || vm_die "usage: $0 BUILD_DIR"
build=$(cd "$1" && pwd)

# Only the demo's own lines; the machine's boot and power-off stay in the log.
vm_filter() { grep --line-buffered -Ev '^(ZV-VM|\[ *[0-9]+\.[0-9]+\] )' || true; }

console=$build/vm/zv-storage-demo.console.log
mkdir -p "$build/vm"
status=0
vm_run "$build" zv-storage-demo "$console" || status=$?
[ "$status" -eq 0 ] || vm_log "qemu ended with status $status (124: timeout)"
vm_log "console: $console"
grep -qx 'ZV-DEMO: storage demo passed' "$console" && grep -qx 'ZV-VM-RESULT: exit=0' "$console"
