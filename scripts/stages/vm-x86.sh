#!/usr/bin/env bash
# stage: needs=build cores=2 time=18
# Real eCryptfs: vm_tests of build/ in a VM on Debian's x86_64 kernel.
# (scripts/vm/run-vm-tests.sh: kernel download, image, boot, the VM's own
# result line.)
# shellcheck source=scripts/stages/lib/stage.sh
source "$(dirname "$0")/lib/stage.sh"
stage_begin vm-x86
bash scripts/vm/run-vm-tests.sh build 2>&1 | tee build/vm-tests.log
stage_add_line build/vm-tests.log '^[0-9]+ passed, [0-9]+ failed'
stage_end
