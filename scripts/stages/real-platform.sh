#!/usr/bin/env bash
# stage: cores=4 time=128
# The suite on the device's own platform libraries as Debian ships them:
#   1. build-realplat/: the library, the services and the tests linked
#      against Debian's libcutils (android-libcutils) with our property_get
#      shim (its host build lacks that function), then ctest. The tests keep
#      the log stand-in: they read its log file.
#   2. build-realplat-log/: the library on Debian's liblog (android-liblog)
#      as well, and zv-log-smoke, which checks the library's messages as
#      that liblog writes them (to standard error, on a host).
# Ends with "real-platform: N passed, N failed"; ZV_JOBS jobs (default 4).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root" || exit 1
jobs=${ZV_JOBS:-4}
passed=0 failed=0
finish() {
  echo "real-platform: stage took ${SECONDS} s"
  echo "real-platform: $passed passed, $failed failed"
  exit $((failed == 0 ? 0 : 1))
}

if ! bash scripts/install-deps.sh android-libcutils android-libcutils-dev \
     android-liblog android-liblog-dev; then
  echo "real-platform: the platform packages cannot be installed"
  failed=1; finish
fi

build() { # DIR TARGET... -- CMAKE_OPTION...: configures DIR and builds the targets (all when none)
  local dir=$1 targets=() start=$SECONDS
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do targets+=(--target "$1"); shift; done
  shift
  if cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null &&
     cmake --build "$dir" -j"$jobs" "${targets[@]}" >"$dir/build.log" 2>&1; then
    echo "real-platform: $dir built in $((SECONDS - start)) s"
    return 0
  fi
  tail -n 40 "$dir/build.log" 2>/dev/null
  echo "real-platform: the build of $dir failed"
  failed=$((failed + 1))
  return 1
}

echo "=== the suite on Debian's libcutils (build-realplat/)"
if build build-realplat -- -DZV_PLATFORM_LIBCUTILS=debian -DZV_PLATFORM_LIBLOG=stand-in \
     -DZV_BUILD_TESTS=ON -DZV_BUILD_BENCHMARKS=OFF; then
  ctest --test-dir build-realplat --output-on-failure -j"$jobs" --timeout 600 2>&1 |
    tee build-realplat/ctest.log
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' build-realplat/ctest.log | tail -n1)
  if [ -z "$summary" ]; then
    echo "real-platform: ctest gave no summary"; failed=$((failed + 1))
  else
    total=${summary##* out of }
    fails=${summary#*tests passed, }
    fails=${fails%% tests failed*}
    passed=$((passed + total - fails)) failed=$((failed + fails))
  fi
fi

echo "=== the library's messages on Debian's liblog (build-realplat-log/)"
if build build-realplat-log zv-log-smoke -- -DZV_PLATFORM_LIBCUTILS=debian \
     -DZV_PLATFORM_LIBLOG=debian -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCHMARKS=OFF; then
  build-realplat-log/bin/zv-log-smoke 2>&1 | tee build-realplat-log/log-smoke.log
  line=$(grep -E '^log-smoke: [0-9]+ passed, [0-9]+ failed$' build-realplat-log/log-smoke.log | tail -n1)
  if [ -z "$line" ]; then
    echo "real-platform: zv-log-smoke gave no result"; failed=$((failed + 1))
  else
    line=${line#log-smoke: }
    passed=$((passed + ${line%% passed*}))
    line=${line#* passed, }
    failed=$((failed + ${line%% failed*}))
  fi
fi
finish
