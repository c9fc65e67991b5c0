#!/usr/bin/env bash
# stage: needs=arm64-build cores=4 time=265
# The suite's test programs of build-arm64/ in a VM on Debian's arm64 kernel.
# scripts/vm/run-vm-suite.sh: each program as one process, but those of
# ZV_VM_SUITE_PER_TEST, one process per test (ZV_VM_SUITE_MODE=per-test:
# all of them); two programs at a time when given 4 cores or more.
exec bash "$(dirname "$0")/../test-arm64.sh" --name arm64-suite --step suite build-arm64 build
