#!/usr/bin/env bash
# Compiles every source of the library (syntax only) against the device's
# own liblog and libcutils headers, as Debian ships them (android-liblog-dev,
# android-libcutils-dev), instead of the stand-ins' headers, so that a call
# whose signature drifted from the platform's fails here. The maker's
# utility library has no platform headers: its stand-in's stay.
# Usage: check-device-headers.sh
#   ZV_DEVICE_HEADERS   another header root (default /usr/include/android)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1
bash scripts/install-deps.sh android-liblog-dev android-libcutils-dev >/dev/null || exit 1

# Only the two libraries' folders of Debian's Android headers: the rest of
# /usr/include/android (its crypto headers among them) is not what this
# check is about.
platform=${ZV_DEVICE_HEADERS:-/usr/include/android}
headers=$(mktemp -d)
trap 'rm -rf "$headers"' EXIT
for dir in android log cutils; do
  [ -d "$platform/$dir" ] || { echo "device-headers: $platform/$dir is missing"; exit 1; }
  ln -s "$platform/$dir" "$headers/$dir"
done
# cutils/properties.h takes its two limits from the device's C library
# (bionic), which this machine does not have; these are bionic's values.
mkdir -p "$headers/sys"
cat >"$headers/sys/system_properties.h" <<'LIMITS'
#pragma once
#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92
LIMITS

flags=(-std=c++17 -fsyntax-only -Wall -Wextra -Werror -Wformat=2 -Wshadow
       -Iinclude -Isrc -Iconfig -I"$headers" -Iplatform/libzvutil/include)
mapfile -t sources < <(find src -name '*.cpp' | sort)
printf '%s\n' "${sources[@]}" | xargs -P "${ZV_JOBS:-8}" -I{} sh -c \
  'c++ "$@" {} 2>&1 || { echo "device-headers: {} does not compile against the device headers"; exit 1; }' \
  sh "${flags[@]}"
status=$?
if [ $status -eq 0 ]; then
  echo "device-headers: ${#sources[@]} sources compile against Debian's Android liblog and libcutils headers"
fi
exit $status
