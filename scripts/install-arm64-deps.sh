#!/usr/bin/env bash
# Installs what the aarch64 cross build and the arm64 virtual machine need,
# when any of it is missing: Debian's cross compiler, the arm64 builds of the
# libraries the project links (through multiarch), and qemu for 64-bit ARM.
# Must run as root. The package lists are refreshed only when the arm64
# lists are not there yet.
set -euo pipefail

packages=(
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
  qemu-system-arm qemu-user
  # The runtime BoringSSL only: its -dev package cannot sit beside the
  # build machine's, whose headers are the same.
  libssl-dev:arm64 android-libboringssl:arm64 libtinyxml-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-arm64-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
if ! ls /var/lib/apt/lists/*_binary-arm64_Packages* >/dev/null 2>&1; then
  apt-get update -qq
fi
echo "install-arm64-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends "${missing[@]}"
