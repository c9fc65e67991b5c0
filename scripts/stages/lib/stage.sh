# shellcheck shell=bash
# Sourced by the stage scripts of scripts/stages/ (not a stage itself: the
# runner takes only scripts/stages/*.sh). A stage keeps its tally in
# stage_passed and stage_failed and ends with stage_end, which prints
#     NAME: N passed, N failed
# and exits 0 only when nothing failed.
#
#   stage_begin NAME          from the repo root, ZV_JOBS defaulting to 4
#   stage_build DIR [OPT...]  configures and builds DIR with ZV_JOBS jobs;
#                             a failed build counts once
#   stage_tally STATUS        one check: passed when STATUS is 0
#   stage_add_ctest LOG       adds the summary of a ctest run
#   stage_add_line LOG RE     adds the last "[WORD: ]N passed, N failed" line
#                             of LOG matching RE; none found counts as failed
#   stage_end
set -uo pipefail

stage_begin() {
  stage_name=$1
  stage_passed=0 stage_failed=0
  stage_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
  cd "$stage_root" || exit 1
  export ZV_JOBS=${ZV_JOBS:-4}
}

stage_build() {
  local build=$1
  shift
  local start=$SECONDS
  if cmake -S "$stage_root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null &&
     cmake --build "$build" -j"$ZV_JOBS"; then
    echo "$stage_name: $build built in $((SECONDS - start)) s"
    return 0
  fi
  echo "$stage_name: the build of $build failed"
  stage_failed=$((stage_failed + 1))
  return 1
}

stage_tally() {
  if [ "$1" -eq 0 ]; then stage_passed=$((stage_passed + 1)); else stage_failed=$((stage_failed + 1)); fi
}

stage_add_ctest() {
  local summary total fails
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n1)
  if [ -z "$summary" ]; then stage_failed=$((stage_failed + 1)); return; fi
  total=${summary##* out of }
  fails=${summary#*tests passed, }
  fails=${fails%% tests failed*}
  stage_passed=$((stage_passed + total - fails)) stage_failed=$((stage_failed + fails))
}

stage_add_line() {
  local line
  line=$(grep -E "$2" "$1" | tail -n1)
  if [ -z "$line" ]; then stage_failed=$((stage_failed + 1)); return; fi
  line=${line#*: }
  stage_passed=$((stage_passed + ${line%% passed*}))
  line=${line#* passed, }
  stage_failed=$((stage_failed + ${line%% failed*}))
}

stage_end() {
  echo
  echo "$stage_name: $stage_passed passed, $stage_failed failed"
  [ "$stage_failed" -eq 0 ]
  exit
}
