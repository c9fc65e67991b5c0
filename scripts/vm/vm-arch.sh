# shellcheck shell=bash disable=SC2034
# Sourced by the virtual-machine scripts: what differs between the guest
# architectures, chosen by ZV_VM_ARCH (x86_64, the default, or aarch64).
#   vm_arch            the guest architecture (uname -m inside it)
#   vm_deb_arch        Debian's name for it, also the kernel flavour
#   vm_deb_qualifier   ":arm64" when it is foreign to this machine, else empty
#   vm_tool_prefix     prefix of the binutils that read its ELF files
#   vm_strip, vm_objcopy
#   vm_qemu, vm_qemu_package, vm_qemu_machine (array), vm_console
#   vm_list_libraries ELF [LIBDIR]   prints the libraries ELF loads, like ldd

vm_arch=${ZV_VM_ARCH:-x86_64}
case $vm_arch in
x86_64)
    vm_deb_arch=amd64
    vm_tool_prefix=
    vm_qemu=qemu-system-x86_64
    vm_qemu_package=qemu-system-x86
    vm_qemu_machine=(-accel tcg -cpu max)
    vm_console=ttyS0
    vm_loader=
    ;;
aarch64)
    vm_deb_arch=arm64
    vm_tool_prefix=aarch64-linux-gnu-
    vm_qemu=qemu-system-aarch64
    vm_qemu_package=qemu-system-arm
    vm_qemu_machine=(-M virt -cpu max -accel tcg)
    vm_console=ttyAMA0
    # Multiarch puts the arm64 loader at the path the programs name.
    vm_loader=/lib/ld-linux-aarch64.so.1
    ;;
*)
    printf 'vm-arch: unknown ZV_VM_ARCH %s (x86_64 or aarch64)\n' "$vm_arch" >&2
    exit 1
    ;;
esac
vm_deb_qualifier=
[ "$(dpkg --print-architecture 2>/dev/null)" = "$vm_deb_arch" ] || vm_deb_qualifier=:$vm_deb_arch
vm_strip=${vm_tool_prefix}strip
vm_objcopy=${vm_tool_prefix}objcopy

# The host's ldd cannot trace a foreign program: its own loader does it,
# under qemu's user mode.
vm_list_libraries() {
    local elf=$1 libdir=${2:-}
    if [ -z "$vm_loader" ]; then
        LD_LIBRARY_PATH=$libdir ldd "$elf" 2>/dev/null
    else
        qemu-"$vm_arch" -E LD_LIBRARY_PATH="$libdir" "$vm_loader" --list "$elf" 2>/dev/null
    fi
}
