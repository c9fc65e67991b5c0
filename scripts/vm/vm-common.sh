# shellcheck shell=bash
# Shared by run-vm-tests.sh and run-vm-demo.sh (sourced, not run): boots
# Debian's kernel under qemu's software emulation with an initramfs that runs
# one program of the build, and keeps what the machine printed.
#
# Settings (environment):
#   ZV_VM_TIMEOUT   seconds before the machine is stopped (default 600)
#   ZV_VM_MEMORY    memory in MiB (default 1024)
#   ZV_VM_CPUS      processors (default 2)
#   ZV_VM_KERNEL    kernel cache folder (default BUILD_DIR/vm/kernel)

vm_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

vm_log() { printf '%s: %s\n' "${vm_name:-vm}" "$*" >&2; }
vm_die() { printf '%s: error: %s\n' "${vm_name:-vm}" "$*" >&2; exit 1; }

vm_need_qemu() {
    command -v qemu-system-x86_64 >/dev/null 2>&1 && return 0
    vm_log "installing qemu-system-x86"
    bash "$vm_here/../install-deps.sh" qemu-system-x86 >/dev/null
}

# vm_run BUILD_DIR PROGRAM_NAME CONSOLE_LOG [ARG...]
# Builds the image for BUILD_DIR/bin/PROGRAM_NAME, boots it and writes the
# machine's console (carriage returns removed) to CONSOLE_LOG, streaming it
# through vm_filter (a function the caller defines) to standard output.
# Returns qemu's status (124 when the timeout stopped it).
vm_run() {
    local build=$1 program=$2 console=$3
    shift 3
    local bin=$build/bin/$program
    [ -x "$bin" ] || vm_die "$bin is missing: cmake --build $build --target $program"
    local kernel=${ZV_VM_KERNEL:-$build/vm/kernel}
    local image=$build/vm/$program.initrd.gz

    "$vm_here/fetch-kernel.sh" "$kernel" >&2
    "$vm_here/build-initramfs.sh" -o "$image" -k "$kernel" -l "$build/lib" "$bin" "$@" >&2
    vm_need_qemu

    # No devices but the serial console: nothing to probe, no udev, no disk.
    # Two processors, so that tests of races between processes see them
    # run at the same time and not only at preemption points.
    local status=0
    timeout --foreground -k 10 "${ZV_VM_TIMEOUT:-600}" \
        qemu-system-x86_64 -accel tcg -cpu max -m "${ZV_VM_MEMORY:-1024}" -smp "${ZV_VM_CPUS:-2}" \
        -nodefaults -no-user-config -display none -no-reboot \
        -serial stdio -monitor none \
        -kernel "$kernel/vmlinuz" -initrd "$image" \
        -append "console=ttyS0 panic=-1 quiet loglevel=1 rdinit=/init" \
        </dev/null 2>&1 | tr -d '\r' | tee "$console" | vm_filter || status=${PIPESTATUS[0]}
    return "$status"
}
