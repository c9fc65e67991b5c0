#!/usr/bin/env bash
# stage: cores=4 time=26
# The library as a package: a library-only build installed into a fresh
# prefix (the library and the stand-in components), the installed layout and
# run paths, and the example consumer (examples/consumer) built against the
# installed tree through pkg-config and through find_package, and run; then
# the same tree moved elsewhere, since both package files find it from where
# they lie. Ends with "install: N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${ZV_JOBS:-4}
build=$root/build-install
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=0 failed=0
pass() { echo "install: $*: ok"; passed=$((passed + 1)); }
fail() { echo "install: $*: FAILED"; failed=$((failed + 1)); }
finish() { echo "install: $passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit; }

# The library and the platform stand-ins it links; nothing else.
if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BUILD_TESTS=OFF \
     -DZV_BUILD_BENCHMARKS=OFF -DZV_BUILD_SERVICES=OFF -DZV_BUILD_TOOLS=OFF \
     -DZV_BUILD_DEMOS=OFF -DZV_BUILD_FUZZERS=OFF >"$scratch/configure.log" 2>&1 ||
   ! cmake --build "$build" -j"$jobs" >"$scratch/build.log" 2>&1; then
  cat "$scratch/configure.log" "$scratch/build.log"
  fail "library-only build"; finish
fi
pass "library-only build"

prefix=$scratch/first/prefix
for component in library standins; do
  if cmake --install "$build" --prefix "$prefix" --component $component >/dev/null; then
    pass "cmake --install --component $component"
  else
    fail "cmake --install --component $component"
  fi
done

# Exactly these files (the build type names the CMake package's
# configuration file).
layout=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
expected=$(sort <<'LIST'
include/libnamespaces.h
lib/libnamespaces.so
lib/pkgconfig/libnamespaces.pc
lib/cmake/libnamespaces/libnamespacesConfig.cmake
lib/cmake/libnamespaces/libnamespacesConfigVersion.cmake
lib/cmake/libnamespaces/libnamespacesTargets.cmake
lib/cmake/libnamespaces/libnamespacesTargets-relwithdebinfo.cmake
lib/liblog.so
lib/libcutils.so
lib/libzvutil.so
lib/cmake/libnamespaces/libnamespacesStandins.cmake
lib/cmake/libnamespaces/libnamespacesStandins-relwithdebinfo.cmake
LIST
)
if [ "$layout" = "$expected" ]; then
  pass "installed layout"
else
  fail "installed layout (expected < > installed)"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$layout")
fi

# The library finds the stand-ins beside it first (the crypto library's
# folder holds the platform's own liblog and libcutils), and nothing in the
# tree points back into the build.
runpath=$(readelf -d "$prefix/lib/libnamespaces.so" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
case $runpath in
  '$ORIGIN'|'$ORIGIN:'*) pass "run path of libnamespaces.so: $runpath" ;;
  *) fail "run path of libnamespaces.so does not start with \$ORIGIN: '$runpath'" ;;
esac
if grep -rl -e "$build" -e "$root/" "$prefix" --include='*.pc' --include='*.cmake' >/dev/null ||
   readelf -d "$prefix"/lib/*.so | grep -E 'RPATH|RUNPATH' | grep -q -e "$build" -e "$root/"; then
  fail "the installed tree names the build or source folder"
else
  pass "the installed tree names neither the build nor the source folder"
fi

# Builds and runs the example through both package files of the tree at
# $1; the program must load the tree's own libraries.
consume() {
  local tree=$1 where=$2 out
  out=$scratch/consumers/${where// /-}-pkg-config
  mkdir -p "$out"
  if PKG_CONFIG_PATH=$tree/lib/pkgconfig make -s -C "$root/examples/consumer" OUT="$out" >"$out.log" 2>&1; then
    pass "$where: built through pkg-config"
    run "$tree" "$out/libnamespaces-consumer" "$where: pkg-config build"
  else
    cat "$out.log"; fail "$where: built through pkg-config"
  fi
  out=$scratch/consumers/${where// /-}-cmake
  if cmake -S "$root/examples/consumer" -B "$out" -DCMAKE_PREFIX_PATH="$tree" >"$out.log" 2>&1 &&
     cmake --build "$out" >>"$out.log" 2>&1; then
    pass "$where: built through find_package"
    run "$tree" "$out/libnamespaces-consumer" "$where: find_package build"
  else
    cat "$out.log"; fail "$where: built through find_package"
  fi
}
run() {
  local tree=$1 program=$2 what=$3 lib resolved
  if "$program" >"$program.out" 2>"$program.err"; then
    pass "$what runs ($(grep -c '^ok' "$program.out") answers right)"
  else
    cat "$program.out" "$program.err"; fail "$what runs"
  fi
  for lib in libnamespaces.so liblog.so libcutils.so libzvutil.so; do
    resolved=$(ldd "$program" | sed -n "s/^[[:space:]]*$lib => \([^ ]*\) .*/\1/p")
    if [ "$(realpath -m "$resolved")" != "$(realpath "$tree/lib/$lib")" ]; then
      fail "$what loads $lib from '$resolved', not from the tree"; return
    fi
  done
  pass "$what loads the library and the stand-ins from the tree"
}

consume "$prefix" "installed tree"
moved=$scratch/second/elsewhere
mkdir -p "$(dirname "$moved")" && mv "$prefix" "$moved"
consume "$moved" "moved tree"

# With the services and tools built as well, a plain install (every
# component) adds their programs, which find the tree's libraries.
if ! cmake -S "$root" -B "$build" -DZV_BUILD_SERVICES=ON -DZV_BUILD_TOOLS=ON >"$scratch/configure.log" 2>&1 ||
   ! cmake --build "$build" -j"$jobs" >"$scratch/build.log" 2>&1; then
  cat "$scratch/configure.log" "$scratch/build.log"
  fail "build with the services and tools"; finish
fi
prefix=$scratch/all/prefix
if cmake --install "$build" --prefix "$prefix" >/dev/null; then
  pass "cmake --install of every component"
else
  fail "cmake --install of every component"
fi
programs=$(cd "$prefix" && find bin -type f | sort | paste -sd' ')
expected_programs="bin/zv-create-service bin/zv-init-service bin/zv-namespace-init bin/zv-namespace-service bin/zv-sandbox bin/zv-spaces"
if [ "$programs" = "$expected_programs" ]; then
  pass "installed programs: $programs"
else
  fail "installed programs: '$programs', expected '$expected_programs'"
fi
unresolved=
for program in "$prefix"/bin/*; do
  while read -r lib resolved; do
    case $lib in
      libnamespaces.so|liblog.so|libcutils.so|libzvutil.so)
        [ "$(realpath -m "$resolved")" = "$(realpath "$prefix/lib/$lib")" ] ||
          unresolved+=" $(basename "$program"):$lib=$resolved" ;;
    esac
    [ "$resolved" = "not" ] && unresolved+=" $(basename "$program"):$lib"
  done < <(ldd "$program" | sed -n 's/^[[:space:]]*\([^ ]*\) => \([^ ]*\).*/\1 \2/p')
done
if [ -z "$unresolved" ]; then
  pass "the installed programs load the project's libraries from the tree"
else
  fail "libraries of the installed programs not from the tree:$unresolved"
fi
finish
