#!/usr/bin/env bash
# Runs every test: the C++ tests in the release and the sanitizer builds, then the
# Python tests once the module exists.  Sets up the toolchain first when needed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here/.."
jobs=$(nproc)

status=0
summaries=()
passed=0
failed=0
count_ctest() {
  # "100% tests passed, 0 tests failed out of 7" (newer ctest: "100% tests passed out of 7")
  local line=$1 f t
  t=$(grep -oE 'out of [0-9]+' <<<"$line" | grep -oE '[0-9]+')
  f=$(grep -oE '[0-9]+ tests failed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  passed=$((passed + t - f)); failed=$((failed + f))
}
run_ctest() {
  local config=$1 log
  log=$(mktemp)
  "$here/build.sh" "$config"
  say_config="[vorlen] C++ tests, $config build"
  echo "$say_config"
  if "$here/in-root.sh" env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS="suppressions=$PWD/tests/cpp/support/lsan.supp" sh -c '
       dir=build/$1; [ "${VORLEN_HOST_FALLBACK:-}" = 1 ] && dir=build/host-$1
       ctest --test-dir "$dir" -j "$2" --output-on-failure --no-tests=error' sh "$config" "$jobs" 2>&1 | tee "$log"; then :; else status=1; fi
  local line
  line=$(grep -E '% tests passed' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then count_ctest "$line"; else status=1; line="no test result"; fi
  summaries+=("C++ $config: $line")
  rm -f "$log"
}

run_ctest release
run_ctest sanitize

if [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then
  # The module is built in the release tree the C++ tests just used (pyproject.toml
  # points there), so only the bindings are compiled here. --upgrade replaces the
  # copy a previous run left; the toolchain provides the dependencies.
  "$here/in-root.sh" sh -c 'python3 -m pip install --no-build-isolation --no-deps --upgrade --break-system-packages --quiet --root-user-action=ignore --target build/python-module . ' || status=1
  log=$(mktemp)
  if "$here/in-root.sh" env PYTHONPATH=build/python-module python3 -m pytest -q tests/python 2>&1 | tee "$log"; then :; else status=1; fi
  line=$(grep -E '^=* ?[0-9]+ (passed|failed)' "$log" | tail -n 1 || true)
  p=$(grep -oE '[0-9]+ passed' <<<"$line" | cut -d' ' -f1 || true)
  f=$(grep -oE '[0-9]+ failed' <<<"$line" | cut -d' ' -f1 || true)
  passed=$((passed + ${p:-0})); failed=$((failed + ${f:-0}))
  summaries+=("Python: ${line:-no test result}")
  rm -f "$log"
fi

echo "[vorlen] summary"
printf '  %s\n' "${summaries[@]}"
[ $failed = 0 ] || status=1
echo "tests: $passed passed, $failed failed"
exit $status
