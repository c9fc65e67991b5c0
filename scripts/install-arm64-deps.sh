#!/usr/bin/env bash
# Installs what the aarch64 cross build and the arm64 virtual machine need,
# when any of it is missing: Debian's cross compiler, the arm64 builds of the
# libraries the project links (through multiarch), and qemu for 64-bit ARM.
# Must run as root when anything is missing; installs through the project's
# one install step (scripts/install-deps.sh).
set -euo pipefail

packages=(
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
  qemu-system-arm qemu-user
  # The runtime BoringSSL only: its -dev package cannot sit beside the
  # build machine's, whose headers are the same.
  libssl-dev:arm64 android-libboringssl:arm64 libtinyxml-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64
)

if [ "$(id -u)" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
# The arm64 lists come only with a refresh after the architecture was added
# (once per machine), so this one refresh ignores the run's stamp.
if ! ls /var/lib/apt/lists/*_binary-arm64_Packages* >/dev/null 2>&1; then
  ZV_APT_STAMP= bash "$(dirname "$0")/install-deps.sh" --lists
fi
exec bash "$(dirname "$0")/install-deps.sh" "${packages[@]}"
