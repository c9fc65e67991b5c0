#!/usr/bin/env bash
# stage: cores=6 time=108
# The native build, build/: library, stand-ins, tools, demos, tests, benchmarks.
# The stages that run or check what it built need it.
# shellcheck source=scripts/stages/lib/stage.sh
source "$(dirname "$0")/lib/stage.sh"
stage_begin build
stage_build build -DZV_SANITIZE=OFF -DZV_BUILD_TESTS=ON -DZV_BUILD_BENCHMARKS=ON
stage_end
