#!/usr/bin/env bash
# Counts the system calls of a first and a second mount of a user's storage
# (bench_storage --trace-mounts under strace, eCryptfs mounts interposed as
# in the benchmark) against the calls the mount's description requires, and
# prints them side by side. README.md, "Storage system calls", explains
# every difference.
#
# Usage: storage_syscalls.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT
strace -f -qq -o "$trace" "$build/bin/bench_storage" --trace-mounts

# Required by the description, per call name, for a first mount (nothing
# there yet: payload directory, file and both mount points are made) and a
# second one (all there; the media point already right). fs_prepare_dir's
# own calls (the platform's, three on a first mount, one on a second) are
# counted as required: openat twice when it creates, mkdir, one fstat per
# change and one to start, fchown, fchmod, close.
declare -A first=(
  [add_key]=7 [keyctl]=15 [newfstatat]=10 [openat]=8 [read]=1 [write]=10 [close]=5
  [mkdir]=3 [fchown]=4 [fchmod]=2 [umount2]=2 [mount]=2
)
declare -A second=(
  [add_key]=6 [keyctl]=5 [newfstatat]=3 [openat]=2 [read]=10 [close]=2
  [umount2]=2 [mount]=2
)

count() { # START END: calls between the two marker calls, by name
  awk -v start="$1" -v end="$2" '
    index($0, start) { on = 1; next }
    index($0, end) { on = 0 }
    on {
      sub(/^[0-9]+ +/, "")
      name = $0; sub(/\(.*/, "", name)
      if (name ~ /^[a-z0-9_]+$/) n[name]++
    }
    END { for (k in n) print k, n[k] }' "$trace"
}

table() { # TITLE START END ARRAY
  local title=$1 start=$2 end=$3
  local -n required=$4
  declare -A made=()
  while read -r name n; do made[$name]=$n; done < <(count "$start" "$end")
  local total_made=0 total_required=0
  printf '\n%s\n%-12s %6s %9s %6s\n' "$title" call made required extra
  for name in $(printf '%s\n' "${!made[@]}" "${!required[@]}" | sort -u); do
    local m=${made[$name]:-0} r=${required[$name]:-0}
    total_made=$((total_made + m)); total_required=$((total_required + r))
    printf '%-12s %6d %9d %+6d\n' "$name" "$m" "$r" $((m - r))
  done
  printf '%-12s %6d %9d %+6d\n' total "$total_made" "$total_required" \
    $((total_made - total_required))
}

table "first mount" '"/zv-trace-first-mount"' '"/zv-trace-second-mount"' first
table "second mount" '"/zv-trace-second-mount-begin"' '"/zv-trace-end"' second
