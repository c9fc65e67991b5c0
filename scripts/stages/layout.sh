#!/usr/bin/env bash
# stage: needs=build,arm64-build cores=1 time=1
# Record layouts: every shared and wire record the same on x86_64 and aarch64.
# layout_list of build-arm64/ (under qemu's user mode) against build/'s,
# the comparison kept in build-arm64/layout/compare.txt.
exec bash "$(dirname "$0")/../test-arm64.sh" --name layout --step layout build-arm64 build
