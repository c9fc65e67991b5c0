#!/usr/bin/env bash
# Keeps Android.bp true to the CMake build:
#   1. bpfmt (Debian's blueprint-tools) finds it formatted,
#   2. its source glob covers exactly the library's sources (every .cpp below
#      src/, as the CMake build compiles them),
#   3. Debian's mini-soong turns it into a Makefile that builds the library
#      on this machine against the stand-ins of BUILD_DIR (a CMake build),
#      with the project's warnings as errors, and
#   4. that library passes the exports check and exports exactly the names
#      of the CMake build's, importing from the same libraries.
# mini-soong drops -Werror and builds C++11 by default; both are given back
# on make's command line, with the stand-ins' headers and folder.
# Usage: check-android-bp.sh [BUILD_DIR]   (default: build)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd) || exit 1
cmake_lib=$build/lib/libnamespaces.so
[ -f "$cmake_lib" ] || { echo "android-bp: $cmake_lib is missing (build first)"; exit 1; }

need=()
command -v bpfmt >/dev/null 2>&1 || need+=(blueprint-tools)
command -v mini-soong >/dev/null 2>&1 || need+=(mini-soong)
command -v dpkg-architecture >/dev/null 2>&1 || need+=(dpkg-dev)
if [ ${#need[@]} -gt 0 ]; then
  echo "android-bp: installing ${need[*]}"
  bash "$root/scripts/install-deps.sh" "${need[@]}" >/dev/null || exit 1
fi
status=0
fail() { echo "android-bp: $*"; status=1; }

unformatted=$(cd "$root" && bpfmt -l Android.bp) || fail "bpfmt cannot read Android.bp"
[ -z "$unformatted" ] || { fail "Android.bp is not in bpfmt form:"; (cd "$root" && bpfmt -d Android.bp); }

# The srcs globs of Android.bp, expanded as make and the shell expand them.
globs=$(awk '/srcs:/ { on = 1 } on { print } on && /\]/ { on = 0 }' "$root/Android.bp" |
  grep -o '"[^"]*"' | tr -d '"')
# shellcheck disable=SC2086 # the globs are meant to expand
listed=$(cd "$root" && for g in $globs; do ls -1 $g 2>/dev/null; done | sort -u)
actual=$(cd "$root" && find src -name '*.cpp' -o -name '*.c' | sort)
if [ "$listed" != "$actual" ]; then
  fail "the srcs of Android.bp are not the library's sources:"
  diff <(printf '%s\n' "$listed") <(printf '%s\n' "$actual")
fi

# A scratch tree with the recipe and the folders it names, so that
# mini-soong's relative paths and its outputs stay inside the build folder.
work=$build/android-bp
rm -rf "$work"
mkdir -p "$work"
for entry in Android.bp src include config; do ln -s "$root/$entry" "$work/$entry"; done
# A library that no Debian package provides is a target of the Makefile;
# the stand-ins stand there already built.
for lib in "$build"/lib/lib{log,cutils,zvutil}.so; do ln -s "$lib" "$work/"; done
if ! (cd "$work" && mini-soong Android.bp Makefile); then
  fail "mini-soong rejected Android.bp"; exit 1
fi

# The crypto library the CMake build links, and its headers' folder when it
# is not the compiler's default (Debian's Android builds live apart).
crypto_lib=$(ldd "$cmake_lib" | sed -n 's/.*libcrypto[^ ]* => \(\/[^ ]*\) .*/\1/p' | head -n1)
if [ -z "$crypto_lib" ]; then
  # Not on the loader's path: look where Debian keeps both kinds.
  crypto_soname=$(readelf -d "$cmake_lib" | sed -n 's/.*(NEEDED).*\[\(libcrypto[^]]*\)\].*/\1/p')
  multiarch=$(c++ -print-multiarch)
  for dir in "/usr/lib/$multiarch/android" "/usr/lib/$multiarch"; do
    [ -n "$crypto_soname" ] && [ -e "$dir/$crypto_soname" ] && { crypto_lib=$dir/$crypto_soname; break; }
  done
fi
crypto_dir=$(dirname "${crypto_lib:-/usr/lib/libcrypto.so}")
crypto_include=
# -isystem, so that the platform headers Debian keeps in the same folder
# never shadow the stand-ins' (-I folders are searched first).
case $crypto_dir in */android) crypto_include="-isystem /usr/include/android" ;; esac
if ! make -C "$work" -s build \
     CFLAGS="-O2 -g -fPIC -Werror" CXXFLAGS="-std=c++17" CPPFLAGS= \
     LDFLAGS="-L$build/lib -L$crypto_dir -Wl,-z,defs" \
     liblog_INCLUDES="-I$root/platform/liblog/include" \
     libcutils_INCLUDES="-I$root/platform/libcutils/include" \
     libzvutil_INCLUDES="-I$root/platform/libzvutil/include" \
     libcrypto_INCLUDES="$crypto_include"; then
  fail "the Makefile from Android.bp does not build the library"; exit 1
fi
bp_lib=$(ls "$work"/libnamespaces.so.* 2>/dev/null | head -n1)
[ -n "$bp_lib" ] || { fail "no libnamespaces.so.* was built"; exit 1; }

exports=$root/tests/exports
"$exports/check_exports.sh" "$bp_lib" "$exports/allowed_symbols.txt" \
  "$exports/required_symbols.txt" "$exports/imported_symbols.txt" || status=1
defined() { nm -D --defined-only "$1" | awk '{print $NF}' | sort -u; }
if ! diff <(defined "$cmake_lib") <(defined "$bp_lib") >/dev/null; then
  fail "exported names differ (CMake < > Android.bp):"
  diff <(defined "$cmake_lib") <(defined "$bp_lib")
fi
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort; }
if ! diff <(needed "$cmake_lib") <(needed "$bp_lib") >/dev/null; then
  fail "needed libraries differ (CMake < > Android.bp):"
  diff <(needed "$cmake_lib") <(needed "$bp_lib")
fi
[ $status -eq 0 ] && echo "android-bp: formatted, $(printf '%s\n' "$actual" | wc -l) sources, same exports as the CMake build"
exit $status
