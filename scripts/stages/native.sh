#!/usr/bin/env bash
# stage: needs=build cores=2 time=16
# The test suite on this machine's kernel: ctest in build/.
# Each program runs in its own sandbox, with the stand-in services as real
# daemons.
# shellcheck source=scripts/stages/lib/stage.sh
source "$(dirname "$0")/lib/stage.sh"
stage_begin native
ctest --test-dir build --output-on-failure -j"$ZV_JOBS" --timeout 600 2>&1 | tee build/ctest.log
stage_add_ctest build/ctest.log
stage_end
