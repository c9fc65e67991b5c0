#!/bin/bash
# Unpacks Debian's own kernel (the package that linux-image-amd64, or
# linux-image-arm64 for ZV_VM_ARCH=aarch64, depends on) into a cache folder,
# for the test virtual machine. The package is only downloaded and unpacked
# with dpkg -x, never installed on this machine.
#
# Usage: fetch-kernel.sh [CACHE_DIR]   (default: build-vm/vm/kernel)
#   ZV_VM_ARCH   x86_64 (default) or aarch64
#   ZV_VM_EXTRA_MODULES  further modules (paths below kernel/), see below
#
# Afterwards CACHE_DIR holds:
#   vmlinuz        the kernel image
#   modules/       eCryptfs, ecb, bridge and their dependencies, uncompressed
#   modules.order  those modules, one file name a line, in load order
#   version        the kernel release (uname -r inside the VM)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache=${1:-$root/build-vm/vm/kernel}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# Modules the storage tests need: the file system itself and the ECB mode of
# AES it asks for (without ecb.ko the mount fails with EINVAL); and the
# network tests' interfaces: bridges.
wanted=(fs/ecryptfs/ecryptfs.ko crypto/ecb.ko net/bridge/bridge.ko)
# Further modules a caller needs, space separated, as paths below kernel/
# (the device day: a virtio disk with ext4 on it). A cache made for another
# list is made again, so such a caller keeps a cache folder of its own.
if [ -n "${ZV_VM_EXTRA_MODULES:-}" ]; then
    read -r -a extra_modules <<<"$ZV_VM_EXTRA_MODULES"
    wanted+=("${extra_modules[@]}")
fi

log() { printf 'fetch-kernel: %s\n' "$*"; }
die() { printf 'fetch-kernel: error: %s\n' "$*" >&2; exit 1; }

install_deps=$root/scripts/install-deps.sh
# shellcheck source=scripts/vm/vm-arch.sh
source "$here/vm-arch.sh"

need_tool() {
    local tool=$1 package=$2
    command -v "$tool" >/dev/null 2>&1 && return 0
    log "installing $package"
    bash "$install_deps" "$package" >/dev/null
}

# The versioned kernel package: what linux-image-<flavour> depends on, else
# the newest linux-image-<abi>-<flavour> or -unsigned the archive has. For a
# foreign architecture apt names it with its ":arm64" qualifier.
kernel_package() {
    local name f=$vm_deb_arch
    name=$(apt-cache depends "linux-image-$f$vm_deb_qualifier" 2>/dev/null |
        sed -n "s/^ *Depends: \(linux-image-[0-9][^ :]*-$f\(-unsigned\)\?\)\(:$f\)\?\$/\1/p" | head -n1)
    if [ -z "$name" ]; then
        name=$(apt-cache pkgnames linux-image- 2>/dev/null |
            grep -E "^linux-image-[0-9][0-9.]*-[0-9]+-$f(-unsigned)?\$" |
            sort -V | tail -n1)
    fi
    printf '%s' "$name"
}

stamp=$cache/.complete
# A cache made for another module list is made again.
if [ -f "$stamp" ] && [ -f "$cache/vmlinuz" ] && [ -f "$cache/modules.order" ] &&
    [ "$(cat "$cache/arch" 2>/dev/null || echo x86_64)" = "$vm_arch" ] &&
    [ "$(cat "$cache/wanted" 2>/dev/null)" = "${wanted[*]}" ]; then
    log "cached: $(cat "$cache/package") (kernel $(cat "$cache/version"))"
    log "vmlinuz: $cache/vmlinuz"
    while read -r m; do log "module: $cache/modules/$m"; done <"$cache/modules.order"
    exit 0
fi

need_tool dpkg-deb dpkg
need_tool apt-get apt

package=$(kernel_package)
if [ -z "$package" ]; then
    log "no kernel package known yet; refreshing the package lists"
    bash "$install_deps" --lists
    package=$(kernel_package)
fi
[ -n "$package" ] || die "no linux-image-*-$vm_deb_arch package in the archive"
log "kernel package: $package"

debdir=$cache/deb
mkdir -p "$debdir"
# apt fetches as its own user when it can write the target folder.
if id _apt >/dev/null 2>&1; then chown _apt "$debdir" 2>/dev/null || true; fi
deb=$(ls "$debdir"/"${package}"_*.deb 2>/dev/null | head -n1 || true)
if [ -z "$deb" ]; then
    (cd "$debdir" && apt-get download -q "$package$vm_deb_qualifier") || {
        bash "$install_deps" --lists
        (cd "$debdir" && apt-get download -q "$package$vm_deb_qualifier")
    } || die "apt-get download $package failed"
    deb=$(ls "$debdir"/"${package}"_*.deb | head -n1)
else
    log "package already downloaded: $(basename "$deb")"
fi

tree=$cache/tree
rm -rf "$tree"
mkdir -p "$tree"
dpkg -x "$deb" "$tree"

vmlinuz=$(ls "$tree"/boot/vmlinuz-* 2>/dev/null | head -n1)
[ -n "$vmlinuz" ] || die "no boot/vmlinuz-* in $package"
version=${vmlinuz##*/vmlinuz-}
moddir=$tree/lib/modules/$version
[ -d "$moddir" ] || die "no lib/modules/$version in $package"

# The package ships no modules.dep (depmod writes it at install time), so the
# dependencies come from each module's own .modinfo section ("depends=a,b").
declare -A index=()
while IFS= read -r f; do
    n=${f##*/}
    n=${n%%.ko*}
    index[${n//-/_}]=$f
done < <(cd "$moddir" && find kernel -name '*.ko' -o -name '*.ko.xz' -o -name '*.ko.zst' -o -name '*.ko.gz')

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Writes the uncompressed module at $1 (relative to moddir) to $2.
unpack_module() {
    local src=$moddir/$1 dst=$2
    case $1 in
    *.ko.xz) need_tool xz xz-utils; xz -dc "$src" >"$dst" ;;
    *.ko.zst) need_tool zstd zstd; zstd -qdc "$src" >"$dst" ;;
    *.ko.gz) gzip -dc "$src" >"$dst" ;;
    *.ko) cp "$src" "$dst" ;;
    *) die "unexpected module file $1" ;;
    esac
}

module_depends() {
    local ko=$1
    if command -v "$vm_objcopy" >/dev/null 2>&1; then
        "$vm_objcopy" -O binary --only-section=.modinfo "$ko" "$ko.modinfo"
    else
        cp "$ko" "$ko.modinfo"
    fi
    tr '\0' '\n' <"$ko.modinfo" | sed -n 's/^depends=//p' | head -n1 | tr ',' ' '
}

declare -A seen=()
order=()
# Depth first, dependencies before the module that needs them.
visit() {
    local name=$1 path ko d
    [ -n "${seen[$name]:-}" ] && return 0
    seen[$name]=1
    path=${index[$name]:-}
    [ -n "$path" ] || die "module $name is not in kernel $version"
    ko=$scratch/$name.ko
    unpack_module "$path" "$ko"
    for d in $(module_depends "$ko"); do visit "${d//-/_}"; done
    order+=("$name")
}

for w in "${wanted[@]}"; do
    n=${w##*/}
    n=${n%.ko}
    n=${n//-/_}
    if [ -z "${index[$n]:-}" ]; then
        # Built into this kernel: nothing to load.
        if grep -qE "^kernel/${w}$" "$moddir/modules.builtin" 2>/dev/null; then
            log "built in: $w"
            continue
        fi
        die "$w is neither a module nor built into kernel $version"
    fi
    visit "$n"
done

rm -rf "$cache/modules"
mkdir -p "$cache/modules"
: >"$cache/modules.order.tmp"
for name in "${order[@]}"; do
    cp "$scratch/$name.ko" "$cache/modules/$name.ko"
    printf '%s\n' "$name.ko" >>"$cache/modules.order.tmp"
done
mv "$cache/modules.order.tmp" "$cache/modules.order"

cp "$vmlinuz" "$cache/vmlinuz"
printf '%s\n' "$version" >"$cache/version"
printf '%s\n' "$package" >"$cache/package"
printf '%s\n' "$vm_arch" >"$cache/arch"
printf '%s\n' "${wanted[*]}" >"$cache/wanted"
# The unpacked tree is large (all modules and firmware lists); only what the
# image needs is kept.
rm -rf "$tree"
touch "$stamp"

log "kernel $version from $(basename "$deb")"
log "vmlinuz: $cache/vmlinuz"
while read -r m; do log "module: $cache/modules/$m"; done <"$cache/modules.order"
