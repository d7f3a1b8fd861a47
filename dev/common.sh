# Shared settings of the developer scripts; sourced, never run.
#
# The toolchain root and the compiler cache live outside the checkout, at fixed
# paths, so that every clone on this machine (CI's fresh one included) reuses them.

VORLEN_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VORLEN_TOOLS=${VORLEN_TOOLS:-/var/cache/vorlen-toolchain}
VORLEN_ROOT=$VORLEN_TOOLS/root
VORLEN_CCACHE=$VORLEN_TOOLS/ccache

# Packages of the toolchain root; changing this list updates the root on the next run.
VORLEN_PACKAGES=(
  python3-dev python3-pip python3-venv python3-pytest python3-hypothesis python3-fasteners
  python3-scikit-build-core
  g++ cmake ninja-build ccache make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
)

say() { printf '[vorlen] %s\n' "$*" >&2; }

# True when this host can build and test vorlen without the toolchain root:
# Python 3.14 with its headers, a C++ compiler, CMake, Ninja and GoogleTest.
host_is_native() {
  local py
  py=$(command -v python3.14 || true)
  [ -n "$py" ] || return 1
  "$py" - <<'PY' 2>/dev/null || return 1
import os, sys, sysconfig
assert sys.version_info[:2] == (3, 14)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
import fasteners, pytest
PY
  command -v c++ >/dev/null && command -v cmake >/dev/null && command -v ninja >/dev/null || return 1
  [ -e /usr/include/gtest/gtest.h ] || [ -e /usr/local/include/gtest/gtest.h ]
}

# Installs on the host what a build against its own Python needs (only used
# when the toolchain root cannot be made).
prepare_host_fallback() {
  local stamp="$VORLEN_TOOLS/host-fallback-ready"
  [ -f "$stamp" ] && return 0
  mkdir -p "$VORLEN_TOOLS"
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -q >/dev/null 2>&1 || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      libgtest-dev libgmock-dev ninja-build cmake g++ ccache >/dev/null 2>&1 || say "could not install the host build packages"
  fi
  python3 -m pip install --quiet fasteners pytest >/dev/null 2>&1 || say "could not install fasteners and pytest on the host"
  touch "$stamp"
}
