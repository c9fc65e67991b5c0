#!/usr/bin/env bash
# Usage: check_layout.sh LIST [OTHER_LIST]
# LIST is the output of layout_list on one architecture. Checks that each
# semaphore and mutex lies wholly inside its own front slot or its own slot
# in the reserved tail. With OTHER_LIST (another architecture's), also checks
# that every record field and size is identical in both, so the fields from
# offset 96 on and the wire records agree, and prints the two lists side by
# side with the places of the semaphore and the mutexes.
set -uo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 LIST [OTHER_LIST]" >&2; exit 2; }
status=0

check_sync() { # LIST: every sync object inside the field that is its slot
    awk -v list="$1" '
        $1 == "field" { off[$2] = $3; width[$2] = $4 }
        $1 == "sync" {
            slot = ($6 == "front") ? "NamespaceData." $2 : "NamespaceData.reserved1." $2
            if (!(slot in off)) { printf "%s: %s has no slot %s\n", list, $2, slot; bad = 1; next }
            if ($4 < off[slot] || $4 + $5 > off[slot] + width[slot]) {
                printf "%s: %s (%s, %d bytes at %d) overflows %s (%d bytes at %d)\n",
                    list, $2, $3, $5, $4, slot, width[slot], off[slot]
                bad = 1
            }
            n++
        }
        END {
            if (n != 3) { printf "%s: %d sync objects listed, 3 expected\n", list, n; bad = 1 }
            exit bad
        }' "$1"
}

for list in "$@"; do
    [ -s "$list" ] || { echo "$list: empty or missing"; exit 1; }
    check_sync "$list" || status=1
done

if [ $# -eq 2 ]; then
    records() { grep -E '^(field|size) ' "$1"; }
    if ! diff <(records "$1") <(records "$2") >/dev/null; then
        echo "record layouts differ ($1 < > $2):"
        diff <(records "$1") <(records "$2")
        status=1
    fi
    arch_a=$(sed -n 's/^# \([^:]*\):.*/\1/p' "$1")
    arch_b=$(sed -n 's/^# \([^:]*\):.*/\1/p' "$2")
    grep '^#' "$1" "$2" | sed 's/^[^:]*:# /  /'
    printf '%-40s %18s %18s\n' "field (offset width)" "${arch_a:-first}" "${arch_b:-second}"
    paste -d'|' <(grep -E '^(field|size|sync) ' "$1") <(grep -E '^(field|size|sync) ' "$2") |
        awk -F'|' '{
            split($1, a, " "); split($2, b, " ")
            if (a[1] == "sync") { name = "sync " a[2] " (" a[3] ")"; x = a[4] " " a[5] " " a[6]; y = b[4] " " b[5] " " b[6] }
            else if (a[1] == "size") { name = "size " a[2]; x = a[3]; y = b[3] }
            else { name = a[2]; x = a[3] " " a[4]; y = b[3] " " b[4] }
            printf "%-40s %18s %18s\n", name, x, y
        }'
fi
[ $status -eq 0 ] && echo "layout: $# architecture(s), every semaphore and mutex inside its slot${2:+, every record field identical}"
exit $status
