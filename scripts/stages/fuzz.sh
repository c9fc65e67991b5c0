#!/usr/bin/env bash
# stage: cores=4 time=153
# The fuzzers, ZV_FUZZ_SECONDS (default 60) each, built by clang in build-fuzz/.
# Payload loader, exception list, salt reader and space-flags reader under
# AddressSanitizer, each on a copy of its corpus; up to ZV_JOBS at a time.
# shellcheck source=scripts/stages/lib/stage.sh
source "$(dirname "$0")/lib/stage.sh"
stage_begin fuzz
fuzzers=(payload_loader exception_list salt_reader user_xml)

fuzz_one() { # FUZZER: runs it; its output in build-fuzz/FUZZER.log, its status in .status
  local fuzzer=$1 corpus status=0
  corpus=$(mktemp -d)
  if ! cp fuzz/corpus/"$fuzzer"/* "$corpus"/; then
    echo "$fuzzer fuzzer corpus cannot be copied" >"build-fuzz/$fuzzer.log"; status=1
  elif ! build-fuzz/bin/"${fuzzer}"_fuzzer -max_total_time="${ZV_FUZZ_SECONDS:-60}" \
       -timeout=10 "$corpus" >"build-fuzz/$fuzzer.log" 2>&1; then
    echo "$fuzzer fuzzer found a fault" >>"build-fuzz/$fuzzer.log"; status=1
  fi
  rm -rf "$corpus"
  echo "$status" >"build-fuzz/$fuzzer.status"
}

if CC=clang CXX=clang++ stage_build build-fuzz -DZV_BUILD_FUZZERS=ON \
     -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCHMARKS=OFF; then
  for fuzzer in "${fuzzers[@]}"; do
    rm -f "build-fuzz/$fuzzer.status"
    # No more than ZV_JOBS at a time.
    while [ "$(jobs -rp | wc -l)" -ge "$ZV_JOBS" ]; do wait -n; done
    fuzz_one "$fuzzer" &
  done
  wait
  for fuzzer in "${fuzzers[@]}"; do
    echo "--- $fuzzer fuzzer:"
    if [ "$(cat "build-fuzz/$fuzzer.status" 2>/dev/null)" = 0 ]; then
      tail -n 5 "build-fuzz/$fuzzer.log"; stage_tally 0
    else
      cat "build-fuzz/$fuzzer.log"; stage_tally 1
    fi
  done
fi
stage_end
