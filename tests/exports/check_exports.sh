#!/usr/bin/env bash
# Usage: check_exports.sh LIBRARY ALLOWED REQUIRED IMPORTED [PLATFORM_ALLOWED PLATFORM_LIB...]
# Fails when the library defines a dynamic symbol that is not allowed, lacks
# a required one, carries code of a platform library it must import, or
# imports from the platform libraries anything they are not known to have.
set -u
lib=$1 allowed=$2 required=$3 imported=$4
platform_allowed=${5:-}
shift 4
[ $# -gt 0 ] && shift
platform_libs=("$@")
names() { grep -v -e '^#' -e '^$' "$1" | sort -u; }
# Sanitizer builds add bookkeeping symbols of their own; they are not ours.
defined=$(nm -D --defined-only "$lib" | awk '{print $NF}' \
  | grep -v -E '^(_init|_fini|__odr_asan.*|__asan.*|__ubsan.*|__bss_start|_edata|_end)$' | sort -u)
undefined=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
status=0
extra=$(comm -23 <(printf '%s\n' "$defined") <(names "$allowed"))
missing=$(comm -13 <(printf '%s\n' "$defined") <(names "$required"))
not_imported=$(comm -13 <(printf '%s\n' "$undefined") <(names "$imported"))
[ -n "$extra" ] && { echo "exported but not allowed:"; printf '  %s\n' $extra; status=1; }
[ -n "$missing" ] && { echo "required but not exported:"; printf '  %s\n' $missing; status=1; }
[ -n "$not_imported" ] && { echo "expected as imports from the platform libraries:"; printf '  %s\n' $not_imported; status=1; }
if [ -n "$platform_allowed" ]; then
  offered=$(for platform_lib in "${platform_libs[@]}"; do
    nm -D --defined-only "$platform_lib" | awk '{print $NF}'
  done | sed 's/@.*//' | sort -u)
  taken=$(comm -12 <(printf '%s\n' "$undefined") <(printf '%s\n' "$offered"))
  beyond=$(comm -23 <(printf '%s\n' "$taken") <(names "$platform_allowed"))
  [ -n "$beyond" ] && { echo "imported from the platform libraries, which a device's lack:"; printf '  %s\n' $beyond; status=1; }
fi
[ $status -eq 0 ] && echo "exports: $(printf '%s\n' "$defined" | wc -l) symbols, all allowed, all required present"
exit $status
