#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test stage:
#   1. the test suite on this machine's kernel (in private sandboxes),
#   2. the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
#   3. real eCryptfs end to end in a virtual machine,
#   4. 64-bit ARM (scripts/test-arm64.sh): the cross build, its layouts
#      against this machine's, and the suite in an arm64 virtual machine,
#   5. the device build files: Android.bp formatted and building the same
#      library, the sources compiling against the platform's own headers,
#   6. the fuzzers (payload loader, exception list, salt reader) for a
#      bounded time each.
# Ends with one "tests: N passed, N failed" line over all stages.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# One refresh of the package lists for the whole run (see install-deps.sh).
apt_run_dir=$(mktemp -d)
export ZV_APT_STAMP=$apt_run_dir/lists-fresh
trap 'rm -rf "$apt_run_dir"' EXIT
bash scripts/install-deps.sh || exit 1

passed=0 failed=0
stage() { echo; echo "=== $* === (at ${SECONDS} s)"; }
count_ctest() { # adds a ctest summary to the totals
  local log=$1 total fails
  total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$log" | tail -1)
  fails=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
  if [ -z "$total" ]; then failed=$((failed + 1)); return; fi
  passed=$((passed + total - fails)); failed=$((failed + fails))
}
count_line() { # LOG PATTERN: adds the last "[WORD: ]N passed, N failed..." line matching PATTERN
  local line
  line=$(grep -E "$2" "$1" | tail -1)
  if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
  line=${line#*: }
  passed=$((passed + ${line%% passed*}))
  line=${line#* passed, }
  failed=$((failed + ${line%% failed*}))
}
run_suite() { # BUILD_DIR LABEL [cmake options]
  local build=$1 label=$2; shift 2
  stage "$label"
  if ! bash scripts/build.sh "$build" "$@"; then
    echo "$label: build failed"; failed=$((failed + 1)); return
  fi
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600 2>&1 | tee "$build/ctest.log"
  count_ctest "$build/ctest.log"
}

run_suite build "tests" -DZV_SANITIZE=OFF -DZV_BUILD_TESTS=ON -DZV_BUILD_BENCHMARKS=ON
run_suite build-asan "tests under AddressSanitizer and UndefinedBehaviorSanitizer" -DZV_SANITIZE=ON -DZV_BUILD_TESTS=ON -DZV_BUILD_BENCHMARKS=OFF

stage "real eCryptfs in a virtual machine"
vm_log=build/vm-tests.log
bash scripts/vm/run-vm-tests.sh build 2>&1 | tee "$vm_log"
count_line "$vm_log" '^[0-9]+ passed, [0-9]+ failed'

stage "64-bit ARM: cross build, layouts, the suite in an arm64 virtual machine"
bash scripts/test-arm64.sh build-arm64 build 2>&1 | tee build/arm64.log
count_line build/arm64.log '^arm64: [0-9]+ passed, [0-9]+ failed$'

stage "device build files: Android.bp and the platform's own headers"
for check in "check-android-bp.sh build" check-device-headers.sh; do
  if bash scripts/$check; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done

stage "fuzzers (bounded)"
if CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DZV_BUILD_FUZZERS=ON \
     -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCHMARKS=OFF; then
  for fuzzer in payload_loader exception_list salt_reader; do
    corpus=$(mktemp -d)
    if ! cp fuzz/corpus/$fuzzer/* "$corpus"/; then
      echo "$fuzzer fuzzer corpus cannot be copied"; failed=$((failed + 1))
    elif build-fuzz/bin/${fuzzer}_fuzzer -max_total_time="${ZV_FUZZ_SECONDS:-60}" \
         -timeout=10 "$corpus" 2>&1 | tail -5; then
      passed=$((passed + 1))
    else
      echo "$fuzzer fuzzer found a fault"; failed=$((failed + 1))
    fi
    rm -rf "$corpus"
  done
else
  echo "fuzzer build failed"; failed=$((failed + 1))
fi

echo
echo "all stages took ${SECONDS} s"
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
