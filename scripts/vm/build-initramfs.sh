#!/bin/bash
# Builds the test virtual machine's initramfs: busybox-static, the kernel
# modules eCryptfs and the network tests need, one payload program with the project's shared
# libraries and every library they load, and an /init that prepares the
# device's layout (/data and /tmp on tmpfs), runs the payload once, prints
#     ZV-VM-RESULT: exit=<status>
# and powers the machine off.
#
# Usage: build-initramfs.sh -o OUTPUT -k KERNEL_CACHE [-l LIBDIR] [-b EXTRA]...
#                           [-d BINDIR] PROGRAM [ARG...]
#   KERNEL_CACHE  folder filled by fetch-kernel.sh (modules/, modules.order)
#   LIBDIR        folder of the project's shared libraries (build/lib)
#   EXTRA         another program (or script) placed in /bin beside PROGRAM
#   BINDIR        where the programs live inside the machine, linked from /bin
#                 (the build's own bin folder, which test programs name)
#   PROGRAM       run as /bin/<name> ARG... inside the machine
#   ZV_VM_ARCH    the machine's architecture (x86_64, default, or aarch64)
set -euo pipefail

# shellcheck source=scripts/vm/vm-arch.sh
source "$(dirname "$0")/vm-arch.sh"

log() { printf 'build-initramfs: %s\n' "$*"; }
die() { printf 'build-initramfs: error: %s\n' "$*" >&2; exit 1; }
usage() { die "usage: $0 -o OUTPUT -k KERNEL_CACHE [-l LIBDIR] PROGRAM [ARG...]"; }

output='' kernel='' libdir='' bindir=/bin
extras=()
while getopts "o:k:l:b:d:" opt; do
    case $opt in
    o) output=$OPTARG ;;
    k) kernel=$OPTARG ;;
    l) libdir=$OPTARG ;;
    b) extras+=("$OPTARG") ;;
    d) bindir=$OPTARG ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
if [ -z "$output" ] || [ -z "$kernel" ] || [ $# -lt 1 ]; then usage; fi
program=$1
shift
[ -x "$program" ] || die "$program is not an executable file"
for extra in "${extras[@]}"; do
    [ -x "$extra" ] || die "$extra is not an executable file"
done
[ -f "$kernel/modules.order" ] || die "$kernel has no modules.order (run fetch-kernel.sh)"
if [ -n "$libdir" ]; then
    [ -d "$libdir" ] || die "$libdir is not a folder"
    libdir=$(cd "$libdir" && pwd)
fi

# Tools this script needs, from Debian, installed when missing.
missing=()
busybox=/bin/busybox
if [ -n "$vm_deb_qualifier" ]; then
    # A foreign machine's busybox comes from its own package, unpacked only.
    busybox=$kernel/busybox/bin/busybox
elif ! [ -x "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
    missing+=(busybox-static)
fi
command -v cpio >/dev/null 2>&1 || missing+=(cpio)
command -v "$vm_strip" >/dev/null 2>&1 || missing+=("binutils${vm_tool_prefix:+-${vm_tool_prefix%-}}")
if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    bash "$(dirname "$0")/../install-deps.sh" "${missing[@]}" >/dev/null
fi
if [ -n "$vm_deb_qualifier" ] && ! [ -x "$busybox" ]; then
    debs=$(mktemp -d)
    if id _apt >/dev/null 2>&1; then chown _apt "$debs" 2>/dev/null || true; fi
    (cd "$debs" && apt-get download -q "busybox-static$vm_deb_qualifier") >&2 ||
        die "apt-get download busybox-static$vm_deb_qualifier failed"
    rm -rf "$kernel/busybox"
    dpkg -x "$debs"/busybox-static_*.deb "$kernel/busybox"
    rm -rf "$debs"
    [ -x "$busybox" ] || die "busybox-static$vm_deb_qualifier has no bin/busybox"
fi
readelf -l "$busybox" 2>/dev/null | grep -q INTERP && die "$busybox is not statically linked"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage"/{bin,sbin,dev,proc,sys,tmp,data,system,etc/zv,lib/zv-modules,usr/lib/zv}
cp "$busybox" "$stage/bin/busybox"
applets=$("$busybox" --list 2>/dev/null ||
    qemu-"$vm_arch" "$busybox" --list) || die "cannot list the applets of $busybox"
for applet in $applets; do
    [ "$applet" = busybox ] && continue
    ln -sf busybox "$stage/bin/$applet"
done
# The network tests call ip where the host keeps it.
ln -sf ../bin/busybox "$stage/sbin/ip"
# An initial console before devtmpfs is mounted; the kernel's built-in
# initramfs usually has one, this makes sure.
mknod -m 600 "$stage/dev/console" c 5 1 2>/dev/null || true

while read -r m; do
    [ -n "$m" ] || continue
    cp "$kernel/modules/$m" "$stage/lib/zv-modules/$m"
    "$vm_strip" --strip-debug "$stage/lib/zv-modules/$m" 2>/dev/null || true
done <"$kernel/modules.order"
cp "$kernel/modules.order" "$stage/etc/zv/modules.order"

# Copies an ELF file to $2 and strips what the machine does not need.
copy_elf() {
    cp -L "$1" "$2"
    chmod u+w "$2"
    "$vm_strip" --strip-unneeded "$2" 2>/dev/null || true
}

# Copies a program to BINDIR, linked from /bin when that is elsewhere.
copy_program() {
    local n
    n=$(basename "$1")
    mkdir -p "$stage$bindir"
    copy_elf "$1" "$stage$bindir/$n"
    [ "$bindir" = /bin ] || ln -sf "$bindir/$n" "$stage/bin/$n"
}
name=$(basename "$program")
copy_program "$program"
elves=("$program")
for extra in "${extras[@]}"; do
    copy_program "$extra"
    elves+=("$extra")
done
if [ -n "$libdir" ]; then
    for lib in "$libdir"/*.so "$libdir"/*.so.*; do
        [ -e "$lib" ] || continue
        copy_elf "$lib" "$stage/usr/lib/zv/$(basename "$lib")"
        elves+=("$lib")
    done
fi

# Every library the payload and the project's libraries load (the device's
# libcrypto under /usr/lib/<triplet>/android among them), at the same
# path as here, with the dynamic loader. The project's own libraries are
# resolved from LIBDIR first, as inside the machine.
declare -A copied=()
for elf in "${elves[@]}"; do
    while read -r path; do
        [ -n "$path" ] || continue
        [ -n "$libdir" ] && case $path in "$libdir"/*) continue ;; esac
        [ -n "${copied[$path]:-}" ] && continue
        copied[$path]=1
        mkdir -p "$stage$(dirname "$path")"
        copy_elf "$path" "$stage$path"
    done < <(vm_list_libraries "$elf" "${libdir:-}" |
        sed -n -e 's/.*=> \(\/[^ ]*\) (0x.*/\1/p' -e 's/^[[:space:]]*\(\/[^ ]*\) (0x.*/\1/p')
done

args=
for a in "$@"; do args+=" '${a//\'/\'\\\'\'}'"; done

cat >"$stage/init" <<EOF
#!/bin/sh
export PATH=/bin:/sbin
# The initramfs is the kernel's rootfs, which pivot_root cannot leave: the
# sandbox would fall back to chroot, and a process that joins a mount
# namespace by setns would land at the namespace's real root, outside the
# sandbox. So the image first moves to a tmpfs root, as a device's init does.
if [ ! -e /.zv-tmpfs-root ]; then
    mkdir /zv-newroot
    mount -t tmpfs -o mode=0755 tmpfs /zv-newroot
    for entry in /*; do
        [ "\$entry" = /zv-newroot ] || cp -a "\$entry" /zv-newroot/
    done
    : >/zv-newroot/.zv-tmpfs-root
    exec switch_root /zv-newroot /init
fi
mount -t proc -o nosuid,nodev,noexec proc /proc
mount -t sysfs -o nosuid,nodev,noexec sysfs /sys
mount -t devtmpfs -o nosuid devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t tmpfs -o mode=0771 tmpfs /data
# /tmp is a folder of the tmpfs root, not a mount of its own: a build folder
# below /tmp, whose programs the image carries at their own paths, stays seen.
mkdir -p /tmp && chmod 1777 /tmp
mkdir -p /dev/socket/zv /system /data/system/users
echo 1 >/proc/sys/kernel/printk 2>/dev/null
while read -r m; do
    [ -n "\$m" ] || continue
    insmod /lib/zv-modules/\$m || echo "ZV-VM: insmod \$m failed"
done </etc/zv/modules.order
export ZV_NO_SANDBOX=1 ZV_LOG_FILE=/tmp/zv.log LD_LIBRARY_PATH=/usr/lib/zv ZV_VM_GUEST=1
export HOME=/ TERM=dumb
cd /
echo "ZV-VM: kernel \$(uname -r), running $name"
/bin/$name$args
rc=\$?
echo "ZV-VM-RESULT: exit=\$rc"
sync
poweroff -f
echo o >/proc/sysrq-trigger
EOF
chmod 755 "$stage/init"

mkdir -p "$(dirname "$output")"
(cd "$stage" && find . -print0 | LC_ALL=C sort -z |
    cpio --null -o -H newc -R 0:0 --quiet) | gzip -6 >"$output.tmp"
mv "$output.tmp" "$output"
log "$output: $(du -h "$output" | cut -f1) ($name, $(wc -l <"$kernel/modules.order") modules)"
