#!/usr/bin/env bash
# stage: cores=6 time=114 install=scripts/install-arm64-deps.sh
# 64-bit ARM: the cross build (build-arm64/) and its library's exports.
# Tests and benchmarks are cross-built too.
exec bash "$(dirname "$0")/../test-arm64.sh" --name arm64-build --step build build-arm64 build
