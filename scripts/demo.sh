#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo: first a device's day
# in a virtual machine on the real kernel (services started as at boot,
# two users unlocking, apps starting into their spaces, a password change,
# a user stopped, unlocked again and removed, with zv-spaces between the
# steps and the ciphertext left on disk); then, in private sandboxes on this
# machine, the shared namespace state, placement into real spaces, a
# space's network and a user's card directory; and encrypted user storage
# on real eCryptfs in a virtual machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# One refresh of the package lists for the whole run (see install-deps.sh).
apt_run_dir=$(mktemp -d)
export ZV_APT_STAMP=$apt_run_dir/lists-fresh
trap 'rm -rf "$apt_run_dir"' EXIT
bash scripts/install-deps.sh
bash scripts/build.sh build >/dev/null
part() { printf '\n=== %s ===\n' "$*"; }
part "a device's day (virtual machine: real kernel, eCryptfs, /data on ext4)"
bash scripts/vm/run-vm-day.sh build
part "shared namespace state (sandbox on this machine)"
build/bin/zv-demo
part "process placement into real spaces (sandbox on this machine)"
build/bin/zv-spaces-demo
part "space networking (sandbox on this machine)"
build/bin/zv-network-demo
part "a user's card directory (sandbox on this machine)"
build/bin/zv-card-demo
part "encrypted user storage (virtual machine, real eCryptfs)"
bash scripts/vm/run-vm-demo.sh build
