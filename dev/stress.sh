#!/usr/bin/env bash
# Runs chosen C++ tests many times at once in the release build, to catch races
# that a single run rarely meets. Not part of CI: it takes as long as you ask.
#   dev/stress.sh [gtest filter] [runs] [parallel]
# Every test executable (the groups tests_<subsystem> that the release build
# makes) with a test matching the filter runs `runs` times, `parallel`
# runs at a time (defaults: the two-process tests, 200 runs, 2 x the cores). A
# filter naming DISABLED_ tests runs them too: the soak is one,
#   dev/stress.sh '*DISABLED_Soak*' 1 1
# (its size: VORLEN_SOAK_COMMITS, VORLEN_SOAK_READERS, VORLEN_SOAK_SEED).
# Prints "N passed, N failed" and keeps the log of every failed run under
# build/stress/<time>/. Set VORLEN_STRESS_NO_BUILD=1 to run what is built.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here/.."
filter=${1:-'*KilledWriterTest.*:*CrashedCommit*:*RelativeIndexCrashTest.*:*CopyHistoryTest.CopyWhileAWriterCommits/*:*RefreshTest.*:*ReaderInAnotherProcessFollowsTheWriter'}
runs=${2:-200}
parallel=${3:-$(( $(nproc) * 2 ))}
case "$runs$parallel" in *[!0-9]*) echo "usage: dev/stress.sh [gtest filter] [runs] [parallel]" >&2; exit 2 ;; esac

if [ "${VORLEN_STRESS_NO_BUILD:-}" != 1 ]; then
  "$here/build.sh" release >/dev/null
fi
logs=build/stress/$(date -u +%Y%m%d-%H%M%S)-$$
mkdir -p "$logs"

exec "$here/in-root.sh" env VORLEN_SOAK_COMMITS="${VORLEN_SOAK_COMMITS:-}" \
  VORLEN_SOAK_READERS="${VORLEN_SOAK_READERS:-}" VORLEN_SOAK_SEED="${VORLEN_SOAK_SEED:-}" \
  bash -c '
  set -euo pipefail
  filter=$1 runs=$2 parallel=$3 logs=$4
  dir=build/release; [ "${VORLEN_HOST_FALLBACK:-}" = 1 ] && dir=build/host-release
  extra=()
  case "$filter" in *DISABLED_*) extra=(--gtest_also_run_disabled_tests) ;; esac
  binaries=()
  for b in "$dir"/tests/cpp/tests_*; do
    [ -x "$b" ] || continue
    if "$b" --gtest_list_tests --gtest_filter="$filter" "${extra[@]}" 2>/dev/null | grep -q "^  "; then
      binaries+=("$b")
    fi
  done
  if [ ${#binaries[@]} = 0 ]; then
    echo "no test matches $filter" >&2
    exit 2
  fi
  echo "[stress] $runs runs x ${#binaries[@]} binaries (${binaries[*]##*/}), $parallel at a time: $filter"
  one() {
    # One run; its log is kept only when it fails.
    local binary=$1 i=$2 log
    log=$logs/$(basename "$binary")-$i.log
    # Each run of the soak takes its own seed, unless one is given.
    export VORLEN_SOAK_SEED=${soak_seed:-$i}
    if timeout 900 "$binary" --gtest_filter="$filter" "${extra[@]}" >"$log" 2>&1; then
      grep "^\[soak\]" "$log" || true
      rm -f "$log"
      echo pass
    else
      echo "fail $log"
    fi
  }
  export -f one
  soak_seed=${VORLEN_SOAK_SEED:-}
  export filter logs soak_seed
  export extra_flags="${extra[*]:-}"
  results=$(for b in "${binaries[@]}"; do for i in $(seq 1 "$runs"); do echo "$b $i"; done; done |
    xargs -P "$parallel" -L 1 bash -c '\''extra=($extra_flags); one "$0" "$1"'\'')
  passed=$(grep -c "^pass" <<<"$results" || true)
  failed=$(grep -c "^fail" <<<"$results" || true)
  grep "^\[soak\]" <<<"$results" || true
  grep "^fail" <<<"$results" | sed "s/^fail /[stress] failed: /" || true
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ] && rmdir "$logs" 2>/dev/null || true
  [ "$failed" = 0 ]
' bash "$filter" "$runs" "$parallel" "$logs"
