#!/usr/bin/env bash
# Keeps Android.bp true to the CMake build:
#   1. bpfmt (Debian's blueprint-tools) finds it formatted,
#   2. its source glob covers exactly the library's sources (every .cpp below
#      src/, as the CMake build compiles them),
#   3. Debian's mini-soong turns it into a Makefile that builds the library
#      on this machine against the stand-ins of BUILD_DIR (a CMake build),
#      with the project's warnings as errors, and
#   4. that library passes the exports check and exports exactly the names
#      of the CMake build's, importing from the same libraries;
# and the product settings reach a device build through the module a
# product replaces:
#   5. with libnamespaces_product_defaults replaced by a module naming
#      examples/product/zv_product_settings.h (every value not the default),
#      the library holds each of the product's values and none of the
#      defaults (and the unreplaced build each default), and exports the same
#      names, and
#   6. that library, in a sandbox, gets its requests accepted by the stand-in
#      namespace and init services built by CMake from the same header, and
#      refused by the services built with the defaults (needs root).
# mini-soong drops -Werror and builds C++11 by default; both are given back
# on make's command line, with the stand-ins' headers and folder.
# Usage: check-android-bp.sh [BUILD_DIR]   (default: build)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd) || exit 1
cmake_lib=$build/lib/libnamespaces.so
[ -f "$cmake_lib" ] || { echo "android-bp: $cmake_lib is missing (build first)"; exit 1; }
jobs=${ZV_JOBS:-4}
product=$root/examples/product
defaults_module=libnamespaces_product_defaults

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

work=$build/android-bp
rm -rf "$work"
mkdir -p "$work"

# The product's replacement of the defaults module, as a product writes it
# (with local_include_dirs: mini-soong has no include_dirs).
cat >"$work/product-defaults.bp" <<EOF
cc_defaults {
    name: "$defaults_module",
    cflags: ["-DZV_PRODUCT_SETTINGS"],
    local_include_dirs: ["product"],
}
EOF

# build_bp NAME [REPLACEMENT]: builds the library from Android.bp in a
# scratch tree of its own, $work/NAME, with the recipe and the folders it
# names, so that mini-soong's relative paths and its outputs stay inside
# the build folder; with REPLACEMENT, the module $defaults_module replaced
# by that file's. Prints the library's path.
build_bp() {
  local name=$1 replacement=${2:-} tree=$work/$1 entry lib
  mkdir -p "$tree"
  for entry in src include config; do ln -s "$root/$entry" "$tree/$entry"; done
  if [ -n "$replacement" ]; then
    ln -s "$product" "$tree/product"
    awk -v module="\"$defaults_module\"" -v file="$replacement" '
      /^cc_defaults \{/ { held = $0 "\n"; holding = 1; next }
      holding { held = held $0 "\n"; if ($0 ~ /^\}/) { holding = 0
                  if (index(held, "name: " module ",")) { while ((getline line < file) > 0) print line; replaced = 1 }
                  else printf "%s", held }
                next }
      { print }
      END { if (!replaced) exit 1 }' "$root/Android.bp" >"$tree/Android.bp" || {
      echo "android-bp: Android.bp has no module $defaults_module to replace" >&2; return 1; }
  else
    ln -s "$root/Android.bp" "$tree/Android.bp"
  fi
  # A library that no Debian package provides is a target of the Makefile;
  # the stand-ins stand there already built.
  for lib in "$build"/lib/lib{log,cutils,zvutil}.so; do ln -s "$lib" "$tree/"; done
  (cd "$tree" && mini-soong Android.bp Makefile) || { echo "android-bp: mini-soong rejected $name's Android.bp" >&2; return 1; }
  make -C "$tree" -s build \
    CFLAGS="-O2 -g -fPIC -Werror" CXXFLAGS="-std=c++17" CPPFLAGS= \
    LDFLAGS="-L$build/lib -L$crypto_dir -Wl,-z,defs" \
    liblog_INCLUDES="-I$root/platform/liblog/include" \
    libcutils_INCLUDES="-I$root/platform/libcutils/include" \
    libzvutil_INCLUDES="-I$root/platform/libzvutil/include" \
    libcrypto_INCLUDES="$crypto_include" >&2 ||
    { echo "android-bp: the Makefile from $name's Android.bp does not build the library" >&2; return 1; }
  lib=$(ls "$tree"/libnamespaces.so.* 2>/dev/null | head -n1)
  [ -n "$lib" ] || { echo "android-bp: $name: no libnamespaces.so.* was built" >&2; return 1; }
  echo "$lib"
}

# Both device builds at once: mini-soong's Makefile compiles in one process.
build_bp default >"$work/default.path" 2>"$work/default.log" &
default_job=$!
build_bp product "$work/product-defaults.bp" >"$work/product.path" 2>"$work/product.log" &
product_job=$!
wait $default_job || { cat "$work/default.log"; fail "Android.bp does not build"; exit 1; }
bp_lib=$(cat "$work/default.path")
wait $product_job || { cat "$work/product.log"; fail "Android.bp with the product's defaults does not build"; exit 1; }
product_lib=$(cat "$work/product.path")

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
if ! diff <(defined "$bp_lib") <(defined "$product_lib") >/dev/null ||
   ! diff <(needed "$bp_lib") <(needed "$product_lib") >/dev/null; then
  fail "the product's library exports or imports other names than the default one"
fi

# 5. Every setting as the compiler sees it, with and without the product's
# header: one line "NAME HEX" each, the bytes as they lie in the library.
cat >"$work/settings_dump.cpp" <<'DUMP'
#include <settings.h>
#include <stdio.h>
#include <string.h>
static void dump(const char *name, const void *bytes, size_t length)
{
    printf("%s ", name);
    for (size_t i = 0; i < length; ++i)
        printf("%02x", static_cast<const unsigned char *>(bytes)[i]);
    printf("\n");
}
int main()
{
    const uint32_t offsets[] = ZV_PAYLOAD_LENGTH_OFFSETS_INIT;
    const uint8_t mask[] = ZV_PAYLOAD_MASK_INIT;
    const uint8_t fekek[] = ZV_FEKEK_SIGNATURE_CONSTANT_INIT;
    const uint8_t fnek[] = ZV_FNEK_SIGNATURE_CONSTANT_INIT;
    dump("namespace-service-key", ZV_NAMESPACE_SERVICE_KEY, strlen(ZV_NAMESPACE_SERVICE_KEY));
    dump("init-service-key", ZV_INIT_SERVICE_KEY, strlen(ZV_INIT_SERVICE_KEY));
    dump("default-auth-data", ZV_DEFAULT_AUTH_DATA, strlen(ZV_DEFAULT_AUTH_DATA) + 1);
    dump("payload-length-offsets", offsets, sizeof(offsets));
    dump("payload-mask", mask, sizeof(mask));
    dump("fekek-signature-constant", fekek, sizeof(fekek));
    dump("fnek-signature-constant", fnek, sizeof(fnek));
}
DUMP
dump_ok=1
for variant in default product; do
  flags=(-std=c++17 -Wall -Wextra -Werror -I"$root/config")
  [ $variant = product ] && flags+=(-DZV_PRODUCT_SETTINGS -I"$product")
  c++ "${flags[@]}" -o "$work/settings_dump_$variant" "$work/settings_dump.cpp" &&
    "$work/settings_dump_$variant" >"$work/settings_$variant.txt" || dump_ok=0
done
if [ $dump_ok -eq 0 ]; then
  fail "the settings cannot be read with and without the product's header"
elif ! python3 - "$work" "$bp_lib" "$product_lib" <<'SEARCH'
import sys
work, default_lib, product_lib = sys.argv[1:]
def values(variant):
    return dict(line.split() for line in open(f"{work}/settings_{variant}.txt"))
default, product = values("default"), values("product")
libraries = {"default": open(default_lib, "rb").read(), "product": open(product_lib, "rb").read()}
faults = []
for name in default:
    if default[name] == product[name]:
        faults.append(f"{name}: the example product keeps the default")
    expected = [("default", default, True), ("product", product, True), ("product", default, False)]
    for library, settings, present in expected:
        if (bytes.fromhex(settings[name]) in libraries[library]) != present:
            whose = "the default" if settings is default else "the product's"
            faults.append(f"{name}: {whose} value {'missing from' if present else 'found in'} the {library} library")
for fault in faults:
    print(f"android-bp: {fault}")
sys.exit(1 if faults else 0)
SEARCH
then
  fail "the product's values did not reach its library through $defaults_module"
fi

# 6. The services built from the same header, and with the defaults (in
# folders kept between runs); the exchange of a request with each through
# the product's library.
services=$build/android-bp-services
exchange_checked=0
if [ "$(id -u)" -ne 0 ]; then
  fail "the exchange with the services needs root (a sandbox of private namespaces)"
else
  services_ok=1
  programs=(zv-namespace-service zv-init-service zv-sandbox)
  # BUILD_DIR's own programs serve as the defaults' when it sets no value.
  variants=(product)
  if grep -Eq '^ZV_(NAMESPACE_SERVICE_KEY|INIT_SERVICE_KEY|DEFAULT_AUTH_DATA|PAYLOAD_LENGTH_OFFSETS|PAYLOAD_MASK|FEKEK_SIGNATURE_CONSTANT|FNEK_SIGNATURE_CONSTANT|PRODUCT_SETTINGS_DIR):[A-Z]+=.' \
       "$build/CMakeCache.txt" 2>/dev/null || ! (cd "$build/bin" 2>/dev/null && ls "${programs[@]}" >/dev/null 2>&1); then
    variants+=(default)
    default_bin=$services/default/bin
  else
    default_bin=$build/bin
  fi
  product_bin=$services/product/bin
  for variant in "${variants[@]}"; do
    settings=()
    [ $variant = product ] && settings=(-DZV_PRODUCT_SETTINGS_DIR="$product")
    if ! cmake -S "$root" -B "$services/$variant" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCHMARKS=OFF -DZV_BUILD_DEMOS=OFF "${settings[@]}" \
         >"$work/services-$variant.log" 2>&1 ||
       ! cmake --build "$services/$variant" -j"$jobs" --target "${programs[@]}" \
         >>"$work/services-$variant.log" 2>&1; then
      cat "$work/services-$variant.log"; services_ok=0
    fi
  done
  client=$work/service-handshake
  if [ $services_ok -eq 0 ]; then
    fail "the stand-in services cannot be built with the product's and the default values"
  elif ! c++ -std=c++17 -Wall -Wextra -Werror -I"$root/include" -o "$client" \
         "$product/service_handshake.cpp" -L"$(dirname "$product_lib")" -l:"$(basename "$product_lib")" \
         -Wl,-rpath-link,"$build/lib:$crypto_dir"; then
    fail "the handshake client does not build against the product's library"
  else
    exchange_checked=1
  fi
fi
# The device library has no run path of its own: the client finds it, the
# stand-ins and then the crypto library through the loader's path.
client_libraries=$(dirname "$product_lib"):$build/lib:$crypto_dir

# exchange NAMESPACE_VARIANT INIT_VARIANT EXPECTED_STATUS WHAT: starts the two
# services of those builds in a fresh sandbox, runs the client once (its
# exit status says which service refused), and ends the services.
exchange() {
  local ns_bin=${1}_bin init_bin=${2}_bin
  local ns=${!ns_bin}/zv-namespace-service init=${!init_bin}/zv-init-service
  local expected=$3 what=$4 got
  timeout 60 "$default_bin/zv-sandbox" bash -c '
    ns=$1 init=$2 client=$3 scratch=$(mktemp -d)
    ready() { # PROGRAM ARGS...: started, once it has said it serves
      mkfifo "$scratch/ready"
      "$@" --ready-fd 3 3>"$scratch/ready" &
      [ "$(timeout 10 head -c1 "$scratch/ready")" = R ] || return 1
      rm -f "$scratch/ready"
    }
    ready "$ns" --socket /dev/socket/zv/zvService || exit 90
    ready "$init" --socket /dev/socket/zv/initSvc2 --user 2 --init-pid $$ || exit 91
    LD_LIBRARY_PATH=$4 "$client" /dev/socket/zv/initSvc2
    status=$?
    kill $(jobs -p) 2>/dev/null
    wait
    rm -rf "$scratch"
    exit $status' bash "$ns" "$init" "$client" "$client_libraries" >"$work/exchange-$1-$2.log" 2>&1
  got=$?
  if [ "$got" -eq "$expected" ]; then
    echo "android-bp: $what: $(grep -E '^(namespace|init) service:' "$work/exchange-$1-$2.log" | tail -n1)"
  else
    cat "$work/exchange-$1-$2.log"
    fail "$what: the client ended with $got, not $expected"
  fi
}
if [ $exchange_checked -eq 1 ]; then
  exchange product product 0 "the product's library with the product's services"
  exchange default product 2 "the product's library with the default namespace service"
  exchange product default 3 "the product's library with the default init service"
fi

[ $status -eq 0 ] && echo "android-bp: formatted, $(printf '%s\n' "$actual" | wc -l) sources, same exports as the CMake build; the product's settings reach the library through $defaults_module"
exit $status
