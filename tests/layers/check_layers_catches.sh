#!/bin/sh
# The layer check must fail on an upward include and on a folder missing
# from the table, and pass on a clean tree.
set -u
check=$1
table=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/common" "$work/service"
echo '#include "common/log.h"' > "$work/service/a.cpp"
echo '#include <stdio.h>' > "$work/common/b.cpp"
sh "$check" "$work" "$table" > /dev/null || { echo "a clean tree was refused"; exit 1; }
echo '#include "service/channel.h"' > "$work/common/b.cpp"
sh "$check" "$work" "$table" > /dev/null && { echo "an upward include passed"; exit 1; }
echo '#include <stdio.h>' > "$work/common/b.cpp"
mkdir "$work/unlisted"
sh "$check" "$work" "$table" > /dev/null && { echo "an unlisted folder passed"; exit 1; }
rmdir "$work/unlisted"
echo '#include "../service/channel.h"' > "$work/common/b.cpp"
sh "$check" "$work" "$table" > /dev/null && { echo "a relative include passed"; exit 1; }
exit 0
