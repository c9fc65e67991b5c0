#!/bin/sh
# Usage: check_layers.sh SRC_DIR LAYER_TABLE
# Fails when a folder of SRC_DIR is missing from the table, or when a file
# includes a header of a folder at its own level or above.
set -u
src=$1
table=$2
status=0

level_of() {
    awk -v name="$1" '$1 == name && $1 !~ /^#/ { print $2; found = 1 } END { exit !found }' "$table"
}

for dir in "$src"/*/; do
    [ -d "$dir" ] || continue
    folder=$(basename "$dir")
    if ! own=$(level_of "$folder"); then
        echo "folder src/$folder has no level in $table"
        status=1
        continue
    fi
    for file in $(find "$dir" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort); do
        if grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]*\.\./' "$file"; then
            echo "${file#$src/} includes by a relative path; name the folder instead"
            status=1
        fi
        # The folders this file includes from, in either include form.
        for used in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]\([A-Za-z0-9_]*\)\/.*/\1/p' "$file" | sort -u); do
            [ "$used" = "$folder" ] && continue
            [ -d "$src/$used" ] || continue
            if ! theirs=$(level_of "$used"); then
                continue # reported as a missing folder above
            fi
            if [ "$theirs" -ge "$own" ]; then
                echo "${file#$src/} (level $own) includes $used/ (level $theirs)"
                status=1
            fi
        done
    done
done
exit $status
