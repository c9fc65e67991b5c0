#!/usr/bin/env bash
# stage: needs=build cores=2 time=18
# The device build files: Android.bp and the platform's own headers.
# Android.bp formatted and building the same library as the CMake build of
# build/ (scripts/check-android-bp.sh), and every source compiling against
# the platform's own headers (scripts/check-device-headers.sh).
# shellcheck source=scripts/stages/lib/stage.sh
source "$(dirname "$0")/lib/stage.sh"
stage_begin device
MAKEFLAGS=-j$ZV_JOBS bash scripts/check-android-bp.sh build
stage_tally $?
bash scripts/check-device-headers.sh
stage_tally $?
stage_end
