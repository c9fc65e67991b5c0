#!/bin/bash
# A device's day on the real kernel: boots Debian's kernel (ZV_VM_ARCH picks
# the architecture) under qemu's software emulation with a fresh ext4 disk
# for /data, made here with mkfs.ext4, and runs BUILD_DIR/bin/zv-device-day
# there beside the stand-in services it starts as a device's boot would.
# Streams the day's step lines and ends with the machine's own line
#     N passed, N failed
# exit 0 only when no step failed.
#
# Usage: run-vm-day.sh BUILD_DIR
#   (build first: cmake --build BUILD_DIR --target zv-device-day)
#   ZV_DAY_DISK_MB   size of the /data disk (default 64)
set -euo pipefail

vm_name=run-vm-day
# shellcheck source=scripts/vm/vm-common.sh disable=SC2034
source "$(dirname "$0")/vm-common.sh"

[ $# -eq 1 ] || vm_die "usage: $0 BUILD_DIR"
build=$(cd "$1" && pwd)

# The day's disk and its file system, the virtio transports it comes by
# (PCI on both machines) and the checksum ext4 asks the crypto API for.
export ZV_VM_EXTRA_MODULES="drivers/virtio/virtio_pci.ko drivers/block/virtio_blk.ko \
fs/ext4/ext4.ko crypto/crc32c_generic.ko"
kernel=${ZV_VM_KERNEL:-$build/vm/kernel-day}
# The other VM scripts keep a cache for the shorter module list: its
# package is reused rather than downloaded again.
mkdir -p "$kernel/deb"
for deb in "$build"/vm/kernel/deb/*.deb; do
    [ -e "$deb" ] || continue
    [ -e "$kernel/deb/$(basename "$deb")" ] || ln "$deb" "$kernel/deb/" 2>/dev/null ||
        cp "$deb" "$kernel/deb/"
done
export ZV_VM_KERNEL=$kernel

if ! command -v mkfs.ext4 >/dev/null 2>&1; then
    vm_log "installing e2fsprogs"
    bash "$vm_here/../install-deps.sh" e2fsprogs >/dev/null
fi
disk=$build/vm/device-day-data.img
mkdir -p "$build/vm"
rm -f "$disk"
# A factory-fresh /data every run; root's directory is root's, as on a device.
truncate -s "${ZV_DAY_DISK_MB:-64}M" "$disk"
mkfs.ext4 -q -F -L data -E root_owner=0:0 "$disk"
vm_qemu_extra=(-drive "file=$disk,format=raw,if=none,id=data"
    -device virtio-blk-pci,drive=data)

# The day finds the stand-ins beside itself, as the tests name them.
vm_bindir=$build/bin
for program in zv-namespace-service zv-create-service zv-init-service zv-namespace-init \
    zv-app-start zv-app-check zv-spaces; do
    [ -x "$build/bin/$program" ] || vm_die "$build/bin/$program is missing"
    vm_extras+=("$build/bin/$program")
done

vm_test_run "$build" zv-device-day "device-day-$vm_arch"
