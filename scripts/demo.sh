#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo: the shared namespace
# state through the stand-in namespace service in a private sandbox, then
# encrypted user storage on real eCryptfs in a virtual machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# One refresh of the package lists for the whole run (see install-deps.sh).
apt_run_dir=$(mktemp -d)
export ZV_APT_STAMP=$apt_run_dir/lists-fresh
trap 'rm -rf "$apt_run_dir"' EXIT
bash scripts/install-deps.sh
bash scripts/build.sh build >/dev/null
echo "=== shared namespace state (sandbox on this machine) ==="
build/bin/zv-demo
printf '\n=== process placement into real spaces (sandbox on this machine) ===\n' && build/bin/zv-spaces-demo
echo; echo "=== space networking (sandbox on this machine) ==="; build/bin/zv-network-demo
echo
echo "=== a user's card directory (sandbox on this machine) ===" && build/bin/zv-card-demo
echo
echo "=== encrypted user storage (virtual machine, real eCryptfs) ==="
bash scripts/vm/run-vm-demo.sh build
