#!/usr/bin/env bash
# The test command: installs what is missing, then runs the test stages,
# each a script of scripts/stages/, at the same time where they do not
# compete for the same cores, and ends with one line over all of them:
#     tests: N passed, N failed
#
# Usage: test.sh                 every stage (what CI runs)
#        test.sh --stage NAME    that stage and the stages it needs (repeatable)
#        test.sh --quick         the native suite alone (build, then ctest)
#        test.sh --list          the stages, what each needs and its cores
#        test.sh --cores N       the cores the stages share (default: nproc,
#                                which honours taskset; or ZV_CORES)
#
# A stage is a script scripts/stages/NAME.sh: run from the repo root with no
# arguments, it builds what it needs into its own build folder, uses ZV_JOBS
# parallel jobs, prints its output and ends with one line
#     NAME: N passed, N failed
# exiting 0 only when nothing failed. A header line declares how it is
# scheduled (every key optional), and the comment line after it what the
# stage runs (--list shows it):
#     # stage: needs=A,B cores=N time=S install=SCRIPT
#   needs    stages that must have passed first (they built what it uses)
#   cores    cores it keeps busy (default 4; at most the run's cores); it
#            starts when at least half of them are free (or nothing else
#            runs), with ZV_JOBS set to the free ones, up to its own
#   time     about how many seconds it takes on 2 cores (default 60): of the
#            stages ready at once, those heading the longest chain start first
#   install  a script of the repo run once before any stage starts (packages
#            the stage needs), beside scripts/install-deps.sh
# Adding a stage is adding such a file. Each stage's output goes to
# build-logs/NAME.log (streamed too when one stage is asked for); a failing
# stage's log tail (ZV_LOG_TAIL lines, default 200) is shown at the end.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1
stages_dir=scripts/stages
logs=build-logs

die() { echo "test.sh: $*" >&2; exit 2; }
wanted=() list=0 budget=${ZV_CORES:-}
while [ $# -gt 0 ]; do
  case $1 in
  --stage) [ $# -ge 2 ] || die "--stage needs a name"; wanted+=("$2"); shift 2 ;;
  --stage=*) wanted+=("${1#--stage=}"); shift ;;
  --quick) wanted+=(native); shift ;;
  --list) list=1; shift ;;
  --cores) [ $# -ge 2 ] || die "--cores needs a number"; budget=$2; shift 2 ;;
  --cores=*) budget=${1#--cores=}; shift ;;
  -h | --help) sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
  *) die "unknown argument $1 (see --help)" ;;
  esac
done
[ -n "$budget" ] || budget=$(nproc)
[[ $budget =~ ^[1-9][0-9]*$ ]] || die "the cores must be a positive number, not $budget"

# --- the stages and their headers
declare -A needs=() cores=() est=() install=() rank=()
names=()
for file in "$stages_dir"/*.sh; do
  [ -e "$file" ] || continue
  name=$(basename "$file" .sh)
  [[ $name =~ ^[a-z0-9][a-z0-9_-]*$ ]] || die "$file: a stage name is lowercase letters, digits, - and _"
  names+=("$name")
  needs[$name]='' cores[$name]=4 est[$name]=60 install[$name]=''
  for pair in $(sed -n 's/^# stage:[[:space:]]*//p' "$file" | head -n1); do
    value=${pair#*=}
    case $pair in
    needs=*) needs[$name]=${value//,/ } ;;
    cores=*) cores[$name]=$value ;;
    time=*) est[$name]=$value ;;
    install=*) install[$name]=$value ;;
    *) die "$file: unknown header key in '$pair' (needs, cores, time, install)" ;;
    esac
  done
  [[ ${cores[$name]} =~ ^[1-9][0-9]*$ ]] || die "$file: cores=${cores[$name]} is not a positive number"
  [[ ${est[$name]} =~ ^[0-9]+$ ]] || die "$file: time=${est[$name]} is not a number of seconds"
done
[ ${#names[@]} -gt 0 ] || die "no stage in $stages_dir"
for name in "${names[@]}"; do
  for need in ${needs[$name]}; do
    [ -n "${cores[$need]:-}" ] || die "stage $name needs $need, which is no stage"
  done
done

# rank: the stage's own time and the longest chain of stages that wait for it.
declare -A ranking=()
rank_of() {
  local name=$1 best=0 other
  [ -n "${rank[$name]:-}" ] && return
  [ -z "${ranking[$name]:-}" ] || die "stages wait for each other around $name"
  ranking[$name]=1
  for other in "${names[@]}"; do
    [[ " ${needs[$other]} " == *" $name "* ]] || continue
    rank_of "$other"
    [ "${rank[$other]}" -gt "$best" ] && best=${rank[$other]}
  done
  rank[$name]=$((est[$name] + best))
}
for name in "${names[@]}"; do rank_of "$name"; done
# The stages by rank, highest first: the order they are looked at to start.
mapfile -t order < <(for name in "${names[@]}"; do echo "${rank[$name]} $name"; done |
  sort -k1,1nr -k2,2 | cut -d' ' -f2)

if [ "$list" -eq 1 ]; then
  printf '%-16s %-24s %5s %9s  %s\n' STAGE NEEDS CORES 'TIME (s)' WHAT
  for name in "${order[@]}"; do
    # The first comment line but the shebang and the header.
    what=$(sed -n '/^#!/d;/^# stage:/d;/^#/{s/^# \{0,1\}//p;q}' "$stages_dir/$name.sh")
    printf '%-16s %-24s %5s %9s  %s\n' "$name" "${needs[$name]:--}" "${cores[$name]}" "${est[$name]}" "$what"
  done
  exit 0
fi

# --- what runs: the stages asked for and every stage they need
declare -A selected=()
select_stage() {
  local need
  [ -n "${selected[$1]:-}" ] && return
  selected[$1]=1
  for need in ${needs[$1]}; do select_stage "$need"; done
}
if [ ${#wanted[@]} -eq 0 ]; then
  for name in "${names[@]}"; do selected[$name]=1; done
else
  for name in "${wanted[@]}"; do
    [ -n "${cores[$name]:-}" ] || die "no stage $name (test.sh --list)"
    select_stage "$name"
  done
fi
# One stage asked for: its output is streamed as it runs.
streamed=
[ ${#wanted[@]} -eq 1 ] && streamed=${wanted[0]}

# --- the one install step
# One refresh of the package lists for the whole run (see install-deps.sh).
apt_run_dir=$(mktemp -d)
export ZV_APT_STAMP=$apt_run_dir/lists-fresh
trap 'rm -rf "$apt_run_dir"' EXIT
bash scripts/install-deps.sh || exit 1
declare -A installed=()
for name in "${order[@]}"; do
  script=${install[$name]}
  if [ -z "${selected[$name]:-}" ] || [ -z "$script" ] || [ -n "${installed[$script]:-}" ]; then
    continue
  fi
  installed[$script]=1
  bash "$script" || exit 1
done

# --- running them
mkdir -p "$logs"
# Each stage in a process group of its own, so that an interrupted run ends
# every stage with all it started.
set -m
declare -A state=() name_of=() claim=() started=() took=() result=() busy=()
for name in "${order[@]}"; do [ -n "${selected[$name]:-}" ] && state[$name]=pending; done
free=$budget running=0 passed=0 failed=0
say() { printf '[%4d s] %s\n' "$SECONDS" "$*"; }

stop_all() {
  local pid
  for pid in "${!name_of[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
  echo; say "interrupted: stopped ${name_of[*]:-nothing}"
  # Not the shell's own notes of the jobs it stopped.
  exec 2>/dev/null
  exit 130
}
trap stop_all INT TERM

start_stage() {
  local name=$1 file=$stages_dir/$1.sh log=$logs/$1.log
  claim[$name]=$((cores[$name] < budget ? cores[$name] : budget))
  [ "${claim[$name]}" -le "$free" ] || claim[$name]=$free
  [ "${claim[$name]}" -ge 1 ] || claim[$name]=1
  free=$((free - claim[$name])) running=$((running + 1))
  started[$name]=$SECONDS state[$name]=running
  # The stage's own time and its processor time ("REAL USER SYSTEM"), which
  # tell how many cores it really kept busy.
  (
    TIMEFORMAT='%R %U %S'
    export ZV_JOBS=${claim[$name]}
    if [ "$name" = "$streamed" ]; then
      { time (bash "$file" 2>&1 | tee "$log"; exit "${PIPESTATUS[0]}"); } 2>"$logs/$name.cpu"
    else
      { time bash "$file" >"$log" 2>&1; } 2>"$logs/$name.cpu"
    fi
  ) </dev/null &
  name_of[$!]=$name
  say "$name: started (${claim[$name]} of $budget cores, log $log)"
}

# Adds the stage's own last line to the totals; a stage without one, or that
# failed with nothing counted as failed, counts one failure more.
finish_stage() {
  local name=$1 status=$2 line p f
  free=$((free + claim[$name])) running=$((running - 1))
  took[$name]=$((SECONDS - started[$name]))
  line=$(grep -E "^$name: [0-9]+ passed, [0-9]+ failed\$" "$logs/$name.log" | tail -n1)
  if [ -n "$line" ]; then
    p=${line#*: } p=${p%% passed*}
    f=${line#* passed, } f=${f%% failed*}
  else
    p=0 f=0
  fi
  if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  passed=$((passed + p)) failed=$((failed + f))
  result[$name]="$p passed, $f failed"
  busy[$name]=$(awk '$1 > 0 { printf "%.1f", ($2 + $3) / $1 }' "$logs/$name.cpu" 2>/dev/null)
  if [ "$status" -eq 0 ] && [ "$f" -eq 0 ]; then state[$name]=passed; else state[$name]=failed; fi
  [ -n "$line" ] || result[$name]+=" (no summary line; exit $status)"
  say "$name: ${result[$name]} (${took[$name]} s, ${busy[$name]:-?} cores busy)"
}

# Starts, highest rank first, each pending stage whose needs passed and for
# which enough cores are free; a stage whose needs failed is not run and
# counts as failed.
start_ready() {
  local name need ready blocked want
  for name in "${order[@]}"; do
    [ "${state[$name]:-}" = pending ] || continue
    ready=1 blocked=
    for need in ${needs[$name]}; do
      case ${state[$need]} in
      passed) ;;
      failed | skipped) blocked=$need ;;
      *) ready= ;;
      esac
    done
    if [ -n "$blocked" ]; then
      state[$name]=skipped took[$name]=0 result[$name]="not run: $blocked failed"
      failed=$((failed + 1))
      say "$name: ${result[$name]}"
      start_ready
      return
    fi
    [ -n "$ready" ] || continue
    # At least half its cores free, or nothing running: it starts with the
    # free cores, up to its own (a build cannot wait a whole stage for two).
    want=$((cores[$name] < budget ? cores[$name] : budget))
    if [ $((2 * free)) -ge "$want" ] || [ "$running" -eq 0 ]; then start_stage "$name"; fi
  done
}

run_list=()
for name in "${order[@]}"; do [ -n "${selected[$name]:-}" ] && run_list+=("$name"); done
say "stages: ${run_list[*]} ($budget cores)"
while :; do
  start_ready
  [ "$running" -gt 0 ] || break
  wait -n -p done_pid
  status=$?
  [ -n "${name_of[$done_pid]:-}" ] || continue
  name=${name_of[$done_pid]}
  unset "name_of[$done_pid]"
  finish_stage "$name" "$status"
done
set +m

# --- the end: failing stages' logs, the times, the totals
for name in "${order[@]}"; do
  [ "${state[$name]:-}" = failed ] || continue
  [ "$name" = "$streamed" ] && continue
  echo
  echo "=== $name failed: the last ${ZV_LOG_TAIL:-200} lines of $logs/$name.log ==="
  tail -n "${ZV_LOG_TAIL:-200}" "$logs/$name.log"
done
echo
printf '%-16s %7s %5s %5s  %s\n' STAGE SECONDS CORES BUSY RESULT
for name in "${order[@]}"; do
  [ -n "${state[$name]:-}" ] || continue
  printf '%-16s %7s %5s %5s  %s\n' "$name" "${took[$name]}" "${claim[$name]:--}" \
    "${busy[$name]:--}" "${result[$name]}"
done | tee "$logs/times.txt"
echo
echo "all stages took ${SECONDS} s on $budget cores"
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
