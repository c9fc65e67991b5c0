#!/usr/bin/env bash
# 64-bit ARM, in four steps (all four by default, in this order):
#   build   installs the cross compiler, the arm64 libraries and qemu when
#           missing, cross-builds everything (tests and benchmarks too) into
#           BUILD_DIR and checks the arm64 library's exports;
#   layout  compares the record layouts of both architectures
#           (HOST_BUILD_DIR holds this machine's build);
#   vm      boots Debian's arm64 kernel under qemu and runs the real-eCryptfs
#           tests there (vm_tests);
#   suite   the same, running the suite's test programs
#           (scripts/vm/run-vm-suite.sh: ZV_VM_SUITE_MODE and
#           ZV_VM_SUITE_PER_TEST choose whole programs or one process a test,
#           ZV_VM_SUITE_WORKERS how many programs run at a time).
# The test command runs them as the stages arm64-build, layout, arm64-vm and
# arm64-suite (scripts/stages/). Ends with "NAME: N passed, N failed" over
# the steps run (NAME: arm64, or --name).
# Usage: test-arm64.sh [--step STEP]... [--name NAME] [BUILD_DIR] [HOST_BUILD_DIR]
#        (build-arm64, build)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1
steps=() name=arm64
while [ $# -gt 0 ]; do
  case $1 in
  --step) steps+=("$2"); shift 2 ;;
  --name) name=$2; shift 2 ;;
  *) break ;;
  esac
done
[ ${#steps[@]} -gt 0 ] || steps=(build layout vm suite)
build=${1:-build-arm64}
host_build=${2:-build}
passed=0 failed=0
step() { echo; echo "--- arm64: $* --- (at ${SECONDS} s)"; }
tally() { if [ "$1" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi; }
add_summary() { # LOG: adds the last "N passed, N failed" line of a log
  local line
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$1" | tail -1)
  if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
  passed=$((passed + $(echo "$line" | awk '{print $1}')))
  failed=$((failed + $(echo "$line" | awk '{print $3}')))
}
finish() { echo; echo "$name: $passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit; }

build_step() {
  bash scripts/install-arm64-deps.sh || { failed=$((failed + 1)); finish; }

  step "cross build"
  local start
  start=$(date +%s)
  if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64.cmake" \
       -DZV_SANITIZE=OFF -DZV_BUILD_TESTS=ON -DZV_BUILD_BENCHMARKS=ON >/dev/null ||
     ! cmake --build "$build" -j"${ZV_JOBS:-$(nproc)}"; then
    echo "arm64: cross build failed"; failed=$((failed + 1)); finish
  fi
  echo "arm64: cross build took $(($(date +%s) - start)) s"

  step "exports of the arm64 library"
  ctest --test-dir "$build" -R '^exports$' --output-on-failure 2>&1 | tail -n 3
  tally "${PIPESTATUS[0]}"
}

layout_step() {
  step "record layouts, x86_64 against aarch64"
  mkdir -p "$build/layout"
  if qemu-aarch64 "$build/bin/layout_list" >"$build/layout/aarch64.txt" &&
     "$host_build/bin/layout_list" >"$build/layout/x86_64.txt"; then
    tests/layout/check_layout.sh "$build/layout/x86_64.txt" "$build/layout/aarch64.txt" \
      | tee "$build/layout/compare.txt" |
      grep -Ev '^(size |NamespaceTable|NamespaceData\.|ServiceMsg\.|InitCmd\.|HelperMsg\.)'
    tally "${PIPESTATUS[0]}"
  else
    echo "arm64: layout_list did not run (is $host_build built?)"; failed=$((failed + 1))
  fi
}

vm_step() {
  step "real eCryptfs in an arm64 virtual machine"
  ZV_VM_ARCH=aarch64 bash scripts/vm/run-vm-tests.sh "$build" 2>&1 | tee "$build/vm-tests.log"
  add_summary "$build/vm-tests.log"
}

suite_step() {
  step "the suite's tests in an arm64 virtual machine"
  local start
  start=$(date +%s)
  ZV_VM_ARCH=aarch64 ZV_VM_TIMEOUT="${ZV_VM_SUITE_TIMEOUT:-1500}" \
    bash scripts/vm/run-vm-suite.sh "$build" 2>&1 | tee "$build/vm-suite.log" |
    grep -Ev '^(passed|skipped): '
  add_summary "$build/vm-suite.log"
  echo "arm64: suite in the machine took $(($(date +%s) - start)) s"
}

for s in "${steps[@]}"; do
  case $s in
  build) build_step ;;
  layout) layout_step ;;
  vm) vm_step ;;
  suite) suite_step ;;
  *) echo "test-arm64: unknown step $s (build, layout, vm or suite)"; failed=$((failed + 1)) ;;
  esac
done
finish
