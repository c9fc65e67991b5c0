#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need,
# when any of them is missing. Must run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config binutils
  libssl-dev libtinyxml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  util-linux strace
  qemu-system-x86 busybox-static cpio xz-utils zstd gzip
)

missing=()
native=$(dpkg --print-architecture)
for package in "${packages[@]}"; do
  # With a foreign architecture added, an unqualified name can match both.
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package:$native" 2>/dev/null ||
    dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
