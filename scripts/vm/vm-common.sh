# shellcheck shell=bash
# Shared by run-vm-tests.sh, run-vm-suite.sh and run-vm-demo.sh (sourced,
# not run): boots Debian's kernel under qemu's software emulation with an
# initramfs that runs one program of the build, and keeps what the machine
# printed.
#
# Settings (environment):
#   ZV_VM_TIMEOUT   seconds before the machine is stopped (default 600)
#   ZV_VM_MEMORY    memory in MiB (default 1024)
#   ZV_VM_CPUS      processors (default 2)
#   ZV_VM_KERNEL    kernel cache folder (default BUILD_DIR/vm/kernel)
#   ZV_VM_ARCH      x86_64 (default) or aarch64, the build's architecture

vm_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/vm/vm-arch.sh
source "$vm_here/vm-arch.sh"
# Further programs for the image's /bin (paths), and the folder they live in
# inside the machine (default /bin), set by the caller.
vm_extras=()
vm_bindir=/bin
# Further qemu arguments (a disk, say), set by the caller.
vm_qemu_extra=()

vm_log() { printf '%s: %s\n' "${vm_name:-vm}" "$*" >&2; }
vm_die() { printf '%s: error: %s\n' "${vm_name:-vm}" "$*" >&2; exit 1; }

vm_need_qemu() {
    command -v "$vm_qemu" >/dev/null 2>&1 && return 0
    vm_log "installing $vm_qemu_package"
    bash "$vm_here/../install-deps.sh" "$vm_qemu_package" >/dev/null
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

    # Machines of one build may start at the same time (the test command's
    # stages): one at a time fills the kernel cache and unpacks the guest's
    # busybox into it.
    mkdir -p "$kernel"
    (
        flock 9
        "$vm_here/fetch-kernel.sh" "$kernel" >&2 &&
            "$vm_here/build-initramfs.sh" -o "$image" -k "$kernel" -l "$build/lib" \
                -d "$vm_bindir" "${extra_args[@]}" "$bin" "$@" >&2
    ) 9>"$kernel/.lock" || return 1
    vm_need_qemu

    # No devices but the serial console (and what vm_qemu_extra adds):
    # nothing to probe, no udev, no disk.
    # Two processors, so that tests of races between processes see them
    # run at the same time and not only at preemption points.
    local status=0
    timeout --foreground -k 10 "${ZV_VM_TIMEOUT:-600}" \
        "$vm_qemu" "${vm_qemu_machine[@]}" -m "${ZV_VM_MEMORY:-1024}" -smp "${ZV_VM_CPUS:-2}" \
        -nodefaults -no-user-config -display none -no-reboot \
        -serial stdio -monitor none \
        -kernel "$kernel/vmlinuz" -initrd "$image" "${vm_qemu_extra[@]}" \
        -append "console=$vm_console panic=-1 quiet loglevel=1 rdinit=/init" \
        </dev/null 2>&1 | tr -d '\r' | tee "$console" | vm_filter || status=${PIPESTATUS[0]}
    return "$status"
}

# vm_summary CONSOLE_LOG STATUS ELAPSED
# Prints the machine's own "N passed, N failed[, N skipped]" line from
# CONSOLE_LOG and returns 0 only when it shows no failure, at least one passed
# test, and the payload exited 0.
vm_summary_re='^[0-9]+ passed, [0-9]+ failed(, [0-9]+ skipped)?$'
vm_summary() {
    local console=$1 status=$2 elapsed=$3 summary result passed failed
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        vm_log "the machine did not finish within ${ZV_VM_TIMEOUT:-600} s"
    fi
    summary=$(grep -E "$vm_summary_re" "$console" | tail -n1 || true)
    result=$(sed -n 's/^ZV-VM-RESULT: exit=\([0-9]*\)$/\1/p' "$console" | tail -n1)
    vm_log "machine finished in ${elapsed} s (qemu status $status, tests exit ${result:-none}); console: $console"
    if [ -z "$summary" ]; then
        vm_log "the machine reported no test summary (see the console above)"
        return 1
    fi
    echo "$summary"
    passed=${summary%% passed*}
    failed=${summary#* passed, }
    failed=${failed%% failed*}
    [ "$failed" -eq 0 ] && [ "$passed" -ge 1 ] && [ "${result:-1}" = 0 ]
}

# vm_test_run BUILD_DIR PROGRAM_NAME CONSOLE_NAME [ARG...]
# vm_run for tests: streams the machine's output but its summary line, keeps
# the console in BUILD_DIR/vm/CONSOLE_NAME.console.log, and ends as
# vm_summary does, with that line printed once.
vm_test_run() {
    local build=$1 program=$2 console=$1/vm/$3.console.log start status=0
    shift 3
    vm_filter() { grep --line-buffered -Ev "$vm_summary_re" || true; }
    mkdir -p "$build/vm"
    start=$(date +%s)
    vm_run "$build" "$program" "$console" "$@" || status=$?
    vm_summary "$console" "$status" $(($(date +%s) - start))
}
