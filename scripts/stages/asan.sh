#!/usr/bin/env bash
# stage: cores=6 time=188
# The suite under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/).
# No benchmarks in this build.
# shellcheck source=scripts/stages/lib/stage.sh
source "$(dirname "$0")/lib/stage.sh"
stage_begin asan
# Built with the device's lock words instead of robust mutexes, so that the
# suite runs on both lock protocols.
if stage_build build-asan -DZV_SANITIZE=ON -DZV_DEVICE_LOCKS=ON -DZV_BUILD_TESTS=ON \
     -DZV_BUILD_BENCHMARKS=OFF; then
  ctest --test-dir build-asan --output-on-failure -j"$ZV_JOBS" --timeout 600 2>&1 | tee build-asan/ctest.log
  stage_add_ctest build-asan/ctest.log
fi
stage_end
