#!/bin/bash
# Builds the test virtual machine's initramfs: busybox-static, the kernel
# modules eCryptfs needs, one payload program with the project's shared
# libraries and every library they load, and an /init that prepares the
# device's layout (/data and /tmp on tmpfs), runs the payload once, prints
#     ZV-VM-RESULT: exit=<status>
# and powers the machine off.
#
# Usage: build-initramfs.sh -o OUTPUT -k KERNEL_CACHE [-l LIBDIR] PROGRAM [ARG...]
#   KERNEL_CACHE  folder filled by fetch-kernel.sh (modules/, modules.order)
#   LIBDIR        folder of the project's shared libraries (build/lib)
#   PROGRAM       run as /bin/<name> ARG... inside the machine
set -euo pipefail

log() { printf 'build-initramfs: %s\n' "$*"; }
die() { printf 'build-initramfs: error: %s\n' "$*" >&2; exit 1; }
usage() { die "usage: $0 -o OUTPUT -k KERNEL_CACHE [-l LIBDIR] PROGRAM [ARG...]"; }

output='' kernel='' libdir=''
while getopts "o:k:l:" opt; do
    case $opt in
    o) output=$OPTARG ;;
    k) kernel=$OPTARG ;;
    l) libdir=$OPTARG ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
if [ -z "$output" ] || [ -z "$kernel" ] || [ $# -lt 1 ]; then usage; fi
program=$1
shift
[ -x "$program" ] || die "$program is not an executable file"
[ -f "$kernel/modules.order" ] || die "$kernel has no modules.order (run fetch-kernel.sh)"
if [ -n "$libdir" ]; then
    [ -d "$libdir" ] || die "$libdir is not a folder"
    libdir=$(cd "$libdir" && pwd)
fi

# Tools this script needs, from Debian, installed when missing.
missing=()
busybox=/bin/busybox
if ! [ -x "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
    missing+=(busybox-static)
fi
command -v cpio >/dev/null 2>&1 || missing+=(cpio)
command -v strip >/dev/null 2>&1 || missing+=(binutils)
if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    bash "$(dirname "$0")/../install-deps.sh" "${missing[@]}" >/dev/null
fi
ldd "$busybox" >/dev/null 2>&1 && die "$busybox is not statically linked"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage"/{bin,sbin,dev,proc,sys,tmp,data,system,etc/zv,lib/zv-modules,usr/lib/zv}
cp "$busybox" "$stage/bin/busybox"
for applet in $("$busybox" --list); do
    [ "$applet" = busybox ] && continue
    ln -sf busybox "$stage/bin/$applet"
done
# An initial console before devtmpfs is mounted; the kernel's built-in
# initramfs usually has one, this makes sure.
mknod -m 600 "$stage/dev/console" c 5 1 2>/dev/null || true

while read -r m; do
    [ -n "$m" ] || continue
    cp "$kernel/modules/$m" "$stage/lib/zv-modules/$m"
    strip --strip-debug "$stage/lib/zv-modules/$m" 2>/dev/null || true
done <"$kernel/modules.order"
cp "$kernel/modules.order" "$stage/etc/zv/modules.order"

# Copies an ELF file to $2 and strips what the machine does not need.
copy_elf() {
    cp -L "$1" "$2"
    chmod u+w "$2"
    strip --strip-unneeded "$2" 2>/dev/null || true
}

name=$(basename "$program")
copy_elf "$program" "$stage/bin/$name"
elves=("$program")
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
    done < <(LD_LIBRARY_PATH=${libdir:-} ldd "$elf" 2>/dev/null |
        sed -n -e 's/.*=> \(\/[^ ]*\) (0x.*/\1/p' -e 's/^[[:space:]]*\(\/[^ ]*\) (0x.*/\1/p')
done

args=
for a in "$@"; do args+=" '${a//\'/\'\\\'\'}'"; done

cat >"$stage/init" <<EOF
#!/bin/sh
export PATH=/bin:/sbin
mount -t proc -o nosuid,nodev,noexec proc /proc
mount -t sysfs -o nosuid,nodev,noexec sysfs /sys
mount -t devtmpfs -o nosuid devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t tmpfs -o mode=0771 tmpfs /data
mount -t tmpfs -o mode=1777 tmpfs /tmp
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
