#!/usr/bin/env bash
# stage: needs=build cores=4 time=284
# valgrind: memcheck over the test programs, each test case in a process of
# its own (as ctest runs them), with the programs they start that use the
# library (the create service, the spaces tool, the demos) traced too.
#
# Fails on a failed test case and on any memcheck report - an error, or a
# block definitely lost - that tests/valgrind.supp does not suppress. The
# reports with a frame in the library (a source under src/, in
# libnamespaces.so or the static copy the tests link) are listed first; the
# others count too, since a block the library was handed and never freed,
# or a value it left unset that a caller then uses, shows no frame of the
# library. Only reports without a library frame may be suppressed there,
# each with its reason.
#
# Left out: the programs that count system calls under seccomp
# (placement_syscall_tests, PolicySyscallTest.*), which valgrind's own calls
# break, and vm_tests, which run only in the virtual machine.
#
# Uses build/ (the build stage's; ZV_BUILD_DIR for another); ZV_JOBS (default 4) cases run at once;
# ZV_VALGRIND_FILTER, an extended regular expression over "program case",
# runs only the cases it matches; ZV_VALGRIND_CASE_TIMEOUT (default 600 s)
# bounds each case.
# Ends with "valgrind: N passed, N failed" (one per test case).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${ZV_JOBS:-4}
build=${ZV_BUILD_DIR:-$root/build}
out=$build/valgrind
case_timeout=${ZV_VALGRIND_CASE_TIMEOUT:-600}
start=$SECONDS

fail_stage() {
  echo "valgrind: $1"
  echo "valgrind: 0 passed, 1 failed"
  exit 1
}

bash scripts/install-deps.sh valgrind || fail_stage "valgrind cannot be installed"
# A folder the build stage made is used as it is: other stages may be
# running in it now.
if [ ! -x "$build/bin/service_tests" ]; then
  # A folder configured already keeps its own options.
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=OFF \
      -DZV_BUILD_TESTS=ON -DZV_BUILD_BENCHMARKS=OFF >/dev/null || fail_stage "configure failed"
  fi
  cmake --build "$build" -j"$jobs" >"$build/build.log" 2>&1 || {
    tail -30 "$build/build.log"; fail_stage "build failed"; }
fi
echo "valgrind: built in $((SECONDS - start)) s"

skipped_programs=(vm_tests placement_syscall_tests)
skipped_cases='PolicySyscallTest\.'

rm -rf "$out"
mkdir -p "$out"
cases=$out/cases.txt
: >"$cases"
# The slowest cases first (key derivation under valgrind, the spaces'
# processes), so that none of them starts last.
programs=()
for name in ecryptfs_tests spaces_tests; do
  [ -x "$build/bin/$name" ] && programs+=("$build/bin/$name")
done
for program in "$build"/bin/*_tests; do
  [[ " ${programs[*]} " == *" $program "* ]] || programs+=("$program")
done
for program in "${programs[@]}"; do
  name=$(basename "$program")
  [[ " ${skipped_programs[*]} " == *" $name "* ]] && continue
  if ! "$program" --gtest_list_tests >"$out/$name.list" 2>&1; then
    cat "$out/$name.list"; fail_stage "$name cannot list its tests"
  fi
  # "Suite." lines, then "  Case" lines (a parameter may follow after '#').
  awk -v program="$name" '
    /^[^ ]/ { suite = $1; next }
    /^  [^ ]/ { print program " " suite $1 }' "$out/$name.list" |
    grep -Ev " $skipped_cases" >>"$cases"
done
if [ -n "${ZV_VALGRIND_FILTER:-}" ]; then
  grep -E -- "$ZV_VALGRIND_FILTER" "$cases" >"$cases.filtered"
  mv "$cases.filtered" "$cases"
fi
total=$(wc -l <"$cases")
[ "$total" -gt 0 ] || fail_stage "no test case found"

# The programs that do not use the library run without valgrind; each
# pattern is matched against the path of a program a traced process starts.
# The apps zv-app-start starts, and the spaces tool a test runs as another
# user or against a silent service, are timed or read from /proc by the
# tests: under valgrind they answer late or about valgrind itself. The
# library in them is the one the test programs run under valgrind.
untraced='*/zv-namespace-service,*/zv-init-service,*/zv-namespace-init,*/zv-sandbox,*/zv-app-start,*/zv-app-check,*/zv-spaces,/bin/*,/sbin/*,/usr/*'
export ZV_VG_OPTIONS="--tool=memcheck --trace-children=yes --trace-children-skip=$untraced
  --fullpath-after= --num-callers=40 --track-origins=yes
  --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite
  --suppressions=$root/tests/valgrind.supp"
export ZV_VG_BIN=$build/bin ZV_VG_OUT=$out ZV_VG_TIMEOUT=$case_timeout
# The test of 160 processes placing themselves at once: two per space here.
# Memcheck needs the paths, not the crowd; under it each process runs some
# twenty times slower, so on two cores a full crowd makes the create
# service answer after the reply bound. The load stage runs the full size.
export ZV_LOAD_PER_SPACE=${ZV_LOAD_PER_SPACE:-2}
# A case's log file; a parameterised case's name holds '/'.
case_log() { echo "$ZV_VG_OUT/$1/${2//\//_}.log"; }
export -f case_log
run_case() { # PROGRAM CASE: the case's output (valgrind's on stderr) into its log
  local log
  log=$(case_log "$1" "$2")
  mkdir -p "$ZV_VG_OUT/$1"
  # shellcheck disable=SC2086
  timeout --kill-after=10 "$ZV_VG_TIMEOUT" valgrind $ZV_VG_OPTIONS \
    "$ZV_VG_BIN/$1" --gtest_filter="$2" >"$log" 2>&1
  echo "$? $1 $2" >>"$ZV_VG_OUT/results.txt"
}
export -f run_case
echo "valgrind: $total test cases, $jobs at once"
xargs -P "$jobs" -L 1 bash -c 'run_case "$0" "$1"' <"$cases"

# Reports: a line "==PID== <text>" whose next line of the same process is a
# stack ("   at 0x...") opens one; it ends at that process's next empty
# "==PID== " line. Lines of different processes may interleave in a log.
awk -v root="$root" -v ours="$out/library-reports.txt" -v others="$out/other-reports.txt" \
    -v reporting="$out/reporting-logs.txt" '
  function finish(p,   block, header, key) {
    if (!(p in body)) return
    block = body[p]; header = head[p]; delete body[p]; delete head[p]
    # Only a fatal signal is a report; the tests end their children with others.
    if (header ~ /Process terminating with default action of signal/ &&
        header !~ /signal (4|6|7|8|11) /) return
    # The kernel takes no file system type for a bind mount, and valgrind 3.19
    # reads the type regardless: a null type is not a fault.
    if (header ~ /Syscall param mount\(type\) points to unaddressable/ &&
        block ~ /Address 0x0 is not stack/) { nulltype++; return }
    key = block
    gsub(/==[0-9]+==/, "", key); gsub(/0x[0-9A-Fa-f]+/, "", key)
    gsub(/in loss record [0-9]+ of [0-9]+/, "", key)
    print file > reporting
    if (index(block, root "/src/") || index(block, "libnamespaces.so")) {
      if (!(key in seenOurs)) { seenOurs[key] = 1; printf "--- %s\n%s\n", file, block > ours }
      nours++
    } else {
      if (!(key in seenOthers)) { seenOthers[key] = 1; printf "--- %s\n%s\n", file, block > others }
      nothers++
    }
  }
  FNR == 1 { for (p in body) finish(p); delete pending; file = FILENAME }
  match($0, /^==[0-9]+== ?/) {
    p = substr($0, 3, index(substr($0, 3), "==") - 1)
    text = substr($0, RLENGTH + 1)
    if (text == "") { finish(p); delete pending[p]; next }
    if (p in body) { body[p] = body[p] "\n" $0; next }
    if (text ~ /^   at 0x/ && (p in pending)) {
      head[p] = pending[p]; body[p] = pendingLine[p] "\n" $0; delete pending[p]; next
    }
    if (text !~ /^ /) { pending[p] = text; pendingLine[p] = $0 }
  }
  END {
    for (p in body) finish(p)
    printf "%d %d %d\n", nours, nothers, nulltype
  }' /dev/null $(find "$out" -name '*.log' | sort) >"$out/report-counts.txt"
read -r library_reports other_reports null_types <"$out/report-counts.txt"

passed=0 failed=0
declare -A reported=()
if [ -f "$out/reporting-logs.txt" ]; then
  while read -r file; do reported[$file]=1; done <"$out/reporting-logs.txt"
fi
while read -r status program name; do
  log=$(case_log "$program" "$name")
  if [ "$status" -ne 0 ]; then
    failed=$((failed + 1))
    echo "FAILED under valgrind (status $status): $program $name ($log)"
    grep -E '^\[  FAILED|Failure$' "$log" | head -5
  elif [ -n "${reported[$log]:-}" ]; then
    failed=$((failed + 1))
    echo "memcheck REPORT: $program $name ($log)"
  else
    passed=$((passed + 1))
  fi
done < <(sort -k2 "$out/results.txt")
ran=$(wc -l <"$out/results.txt")
if [ "$ran" -ne "$total" ]; then
  failed=$((failed + total - ran))
  echo "valgrind: only $ran of $total test cases reported back"
fi

if [ "$library_reports" -gt 0 ]; then
  echo
  echo "=== memcheck reports with a frame in the library ($library_reports, each distinct one once)"
  cat "$out/library-reports.txt"
fi
if [ "$other_reports" -gt 0 ]; then
  echo
  echo "=== memcheck reports without a frame in the library ($other_reports, each distinct one once)"
  cat "$out/other-reports.txt"
fi
echo "valgrind: $library_reports reports with a library frame, $other_reports without," \
  "$null_types null mount types (not faults); logs in $out; $((SECONDS - start)) s"
echo "valgrind: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
