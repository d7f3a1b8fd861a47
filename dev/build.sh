#!/usr/bin/env bash
# Configures and builds one configuration inside the toolchain root.
#   dev/build.sh [release|sanitize] [targets...]
# Build trees live under build/<configuration>; in CI warnings are errors.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
config=${1:-release}; shift || true
case "$config" in
  release)  flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLEN_SANITIZE=OFF" ;;
  sanitize) flags="-DCMAKE_BUILD_TYPE=Debug -DVORLEN_SANITIZE=ON" ;;
  *) echo "unknown configuration: $config (release or sanitize)" >&2; exit 2 ;;
esac
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cd "$here/.."
exec "$here/in-root.sh" sh -c '
  set -e
  config=$1 flags=$2 werror=$3; shift 3
  export CCACHE_BASEDIR="$PWD" LSAN_OPTIONS="suppressions=$PWD/tests/cpp/support/lsan.supp"
  dir=build/$config
  if [ "${VORLEN_HOST_FALLBACK:-}" = 1 ]; then
    dir=build/host-$config
    flags="$flags -DVORLEN_PYTHON_VERSION=3 -DPython3_EXECUTABLE=$(command -v python3)"
  fi
  cmake -S . -B "$dir" -G Ninja -DVORLEN_WERROR=$werror $flags >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build "$dir" --target "$@"
  else
    cmake --build "$dir"
  fi
' sh "$config" "$flags" "$werror" "$@"
