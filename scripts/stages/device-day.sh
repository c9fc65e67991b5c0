#!/usr/bin/env bash
# stage: needs=build,arm64-build cores=4 time=30
# A device's day in both virtual machines: builds zv-device-day and the
# stand-ins for this machine (build/) and for 64-bit ARM (build-arm64/, the
# cross build), then boots Debian's x86_64 and arm64 kernels under qemu, each
# with a fresh ext4 disk for /data, and runs the day in each
# (scripts/vm/run-vm-day.sh). The two machines run at the same time; each
# one's output follows once it has ended.
#
# Environment:
#   ZV_JOBS   parallel build jobs (default 4)
#
# Every step of the day in each machine counts as one test (a build or a
# machine that gives no summary counts as one failure). Ends with
# "device-day: N passed, N failed"; exit 0 only when nothing failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root" || exit 1

jobs=${ZV_JOBS:-4}
passed=0 failed=0
finish() { echo "device-day: $passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit; }
# LOG: adds the machine's last "N passed, N failed" line; none is a failure.
add_summary() {
  local line
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$1" | tail -1)
  if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
  passed=$((passed + $(echo "$line" | awk '{print $1}')))
  failed=$((failed + $(echo "$line" | awk '{print $3}')))
}

# BUILD_DIR LOG CONFIGURE_OPTION...: configures a missing folder as the test
# command's own scripts do (so that they reuse it as it is), then builds
# only the day and what it runs.
build_day() {
  local build=$1 log=$2
  shift 2
  # Built by the stage it needs, whose other users may be running in it
  # now: used as it is.
  [ -x "$build/bin/zv-device-day" ] && return 0
  mkdir -p "$build"
  if [ ! -f "$build/CMakeCache.txt" ] &&
     ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$log" 2>&1; then
    tail -20 "$log"; return 1
  fi
  if ! cmake -S "$root" -B "$build" >>"$log" 2>&1 ||
     ! cmake --build "$build" -j"$jobs" --target zv-device-day >>"$log" 2>&1; then
    tail -30 "$log"; return 1
  fi
}

echo "--- device-day: builds --- (at ${SECONDS} s)"
mkdir -p build build-arm64
if ! build_day build build/device-day-build.log; then
  echo "device-day: the x86_64 build failed"; failed=$((failed + 1)); finish
fi
if ! bash scripts/install-arm64-deps.sh >build-arm64/device-day-deps.log 2>&1; then
  tail -20 build-arm64/device-day-deps.log
  echo "device-day: the arm64 tools could not be installed"; failed=$((failed + 1)); finish
fi
if ! build_day build-arm64 build-arm64/device-day-build.log \
     -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64.cmake" \
     -DZV_SANITIZE=OFF -DZV_BUILD_TESTS=ON -DZV_BUILD_BENCHMARKS=ON; then
  echo "device-day: the arm64 cross build failed"; failed=$((failed + 1)); finish
fi
echo "device-day: built in ${SECONDS} s"

echo "--- device-day: the day in the x86_64 and the arm64 machine --- (at ${SECONDS} s)"
start=$SECONDS
bash scripts/vm/run-vm-day.sh build >build/device-day.log 2>&1 &
x86=$!
ZV_VM_ARCH=aarch64 bash scripts/vm/run-vm-day.sh build-arm64 >build-arm64/device-day.log 2>&1 &
arm=$!
wait "$x86"
echo "--- x86_64 (done after $((SECONDS - start)) s) ---"
grep -Ev '^(fetch-kernel|build-initramfs|Get:|Fetched) ' build/device-day.log
add_summary build/device-day.log
wait "$arm"
echo "--- arm64 (done after $((SECONDS - start)) s) ---"
grep -Ev '^(fetch-kernel|build-initramfs|Get:|Fetched) ' build-arm64/device-day.log
add_summary build-arm64/device-day.log
finish
