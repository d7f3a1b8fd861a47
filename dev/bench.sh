#!/usr/bin/env bash
# Builds and runs the benchmarks (release build with benchmarks on), then prints
# each vorlen figure beside its peers with their ratios.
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
' sh "$filter"
