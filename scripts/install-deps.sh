#!/usr/bin/env bash
# The one install step of every script: installs the Debian packages that are
# missing. Must run as root when anything is missing.
#
# Usage: install-deps.sh               everything the build, tests and demo need
#        install-deps.sh PACKAGE...    just these (the VM scripts' and the
#                                      checks' own tools; NAME:ARCH for a
#                                      foreign architecture's package)
#        install-deps.sh --lists       only make sure the package lists are
#                                      fresh (for apt-cache and apt-get download)
#
# The package lists are refreshed at most once per run: a script that starts
# a run (test.sh, demo.sh) exports ZV_APT_STAMP, a file that the first
# refresh creates; every later call of the same run sees it and skips the
# refresh. Without ZV_APT_STAMP each call is a run of its own.
set -euo pipefail

# clang and libclang-rt-dev both come from Debian's default LLVM version, so
# the fuzzer's runtime always matches the compiler that builds it.
packages=(
  build-essential cmake pkg-config binutils
  libssl-dev libtinyxml-dev
  android-libboringssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  util-linux strace
  qemu-system-x86 busybox-static cpio xz-utils zstd gzip
  blueprint-tools mini-soong dpkg-dev android-liblog-dev android-libcutils-dev
)

refresh_lists() {
  if [ -n "${ZV_APT_STAMP:-}" ] && [ -e "$ZV_APT_STAMP" ]; then
    return 0
  fi
  apt-get "${apt_wait[@]}" update -qq 9>&-
  if [ -n "${ZV_APT_STAMP:-}" ]; then : >"$ZV_APT_STAMP"; fi
}

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: $1; run as root" >&2
    exit 1
  fi
}

# The test command's stages run at the same time and may each install what
# they miss: one install at a time, and each looks again once it is its turn.
# Another apt on this machine (an upgrade) is waited for too.
lock=/tmp/zv-install-deps.lock
if [ -w "$lock" ] || [ ! -e "$lock" ]; then exec 9>>"$lock"; else exec 9<"$lock"; fi
flock 9
apt_wait=(-o DPkg::Lock::Timeout=600)

if [ "${1:-}" = --lists ]; then
  need_root "cannot refresh the package lists"
  refresh_lists
  exit 0
fi
[ $# -gt 0 ] && packages=("$@")

# Installed for the architecture the name asks for ("libssl-dev:arm64"), or
# else for this machine's (or for all): with a foreign architecture added, a
# package may also be there for another one.
native=$(dpkg --print-architecture)
missing=()
for package in "${packages[@]}"; do
  arch=$native
  case $package in *:*) arch=${package##*:} ;; esac
  status=$(dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "${package%%:*}" 2>/dev/null || true)
  grep -qx -e "installed $arch" -e "installed all" <<<"$status" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

need_root "missing packages (${missing[*]})"
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
refresh_lists
apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" 9>&-
