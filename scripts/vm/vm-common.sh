# shellcheck shell=bash
# Shared by run-vm-tests.sh and run-vm-demo.sh (sourced, not run): boots
# Debian's kernel under qemu's software emulation with an initramfs that runs
# one program of the build, and keeps what the machine printed.
#
# Settings (environment):
#   ZV_VM_TIMEOUT   seconds before the machine is stopped (default 600)
#   ZV_VM_MEMORY    memory in MiB (default 1024)
#   ZV_VM_KERNEL    kernel cache folder (default BUILD_DIR/vm/kernel)
#   ZV_VM_ARCH      x86_64 (default) or aarch64, the build's architecture
#   ZV_VM_CPUS      virtual processors (default 1)

vm_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/vm/vm-arch.sh
source "$vm_here/vm-arch.sh"
# Further programs for the image's /bin (paths), set by the caller.
vm_extras=()

vm_log() { printf '%s: %s\n' "${vm_name:-vm}" "$*" >&2; }
vm_die() { printf '%s: error: %s\n' "${vm_name:-vm}" "$*" >&2; exit 1; }

vm_need_qemu() {
    command -v "$vm_qemu" >/dev/null 2>&1 && return 0
    vm_log "installing $vm_qemu_package"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "$vm_qemu_package" >/dev/null
}

# vm_run BUILD_DIR PROGRAM_NAME CONSOLE_LOG [ARG...]
# Builds the image for BUILD_DIR/bin/PROGRAM_NAME (or PROGRAM_NAME itself
# when it is a path), with vm_extras beside it, boots it and writes the
# machine's console (carriage returns removed) to CONSOLE_LOG, streaming it
# through vm_filter (a function the caller defines) to standard output.
# Returns qemu's status (124 when the timeout stopped it).
vm_run() {
    local build=$1 program=$2 console=$3
    shift 3
    local bin=$build/bin/$program
    case $program in */*) bin=$program; program=$(basename "$program") ;; esac
    [ -x "$bin" ] || vm_die "$bin is missing: cmake --build $build --target $program"
    local kernel=${ZV_VM_KERNEL:-$build/vm/kernel}
    local image=$build/vm/$program.initrd.gz
    local extra extra_args=()
    for extra in "${vm_extras[@]}"; do extra_args+=(-b "$extra"); done

    "$vm_here/fetch-kernel.sh" "$kernel" >&2
    "$vm_here/build-initramfs.sh" -o "$image" -k "$kernel" -l "$build/lib" \
        "${extra_args[@]}" "$bin" "$@" >&2
    vm_need_qemu

    # No devices but the serial console: nothing to probe, no udev, no disk.
    local status=0
    timeout --foreground -k 10 "${ZV_VM_TIMEOUT:-600}" \
        "$vm_qemu" "${vm_qemu_machine[@]}" -m "${ZV_VM_MEMORY:-1024}" -smp "${ZV_VM_CPUS:-1}" \
        -nodefaults -no-user-config -display none -no-reboot \
        -serial stdio -monitor none \
        -kernel "$kernel/vmlinuz" -initrd "$image" \
        -append "console=$vm_console panic=-1 quiet loglevel=1 rdinit=/init" \
        </dev/null 2>&1 | tr -d '\r' | tee "$console" | vm_filter || status=${PIPESTATUS[0]}
    return "$status"
}
