#!/usr/bin/env bash
# Builds and runs the benchmarks (release build with benchmarks on), then prints
# each vorlen figure beside its peers with their ratios; then the Python
# benchmarks (bench/bench_*.py) against the installed module.
#   dev/bench.sh [benchmark filter regex]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here/.."
filter=${1:-.}
exec "$here/in-root.sh" sh -c '
  set -e
  export CCACHE_BASEDIR="$PWD"
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLEN_BUILD_BENCH=ON -DVORLEN_BUILD_TESTS=OFF >/dev/null
  cmake --build build/bench
  for b in build/bench/bench/bench_*; do
    [ -x "$b" ] || continue
    out="build/bench/$(basename "$b").json"
    "$b" --benchmark_filter="$1" --benchmark_out="$out" --benchmark_out_format=json
    python3 bench/report.py "$out"
  done
  # The Python benchmarks run against the installed module (built in the release
  # tree, as the tests use it).
  if ls bench/bench_*.py >/dev/null 2>&1; then
    python3 -m pip install --no-build-isolation --no-deps --upgrade --break-system-packages --quiet \
      --root-user-action=ignore --target build/python-module .
    # Peers of the Python benchmarks, in a directory of their own (never on the
    # tests'\'' path); a benchmark whose peer is missing runs without it.
    python3 -m pip install --break-system-packages --quiet --root-user-action=ignore \
      --target build/bench-deps ZODB BTrees || echo "[vorlen] ZODB not installed: benchmarks run without it"
    for b in bench/bench_*.py; do
      PYTHONPATH=build/python-module python3 "$b" "$1"
    done
  fi
' sh "$filter"
