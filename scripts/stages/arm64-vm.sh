#!/usr/bin/env bash
# stage: needs=arm64-build cores=2 time=22
# Real eCryptfs: vm_tests of build-arm64/ in a VM on Debian's arm64 kernel.
exec bash "$(dirname "$0")/../test-arm64.sh" --name arm64-vm --step vm build-arm64 build
