#!/usr/bin/env bash
# The project's main job: sets up the toolchain, builds the Python module (only
# the module: the core library and the bindings, no test) and runs the tour of
# the store, examples/tour.py. dev/test.sh builds and runs everything else.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here/.."
printf '[vorlen] building the module vorlen in build/release (a first build compiles the core: a few minutes)\n' >&2
# Ninja prints one line per finished step ([done/total]), so progress shows.
"$here/build.sh" release vorlen
exec "$here/in-root.sh" sh -c '
  dir=build/release; [ "${VORLEN_HOST_FALLBACK:-}" = 1 ] && dir=build/host-release
  exec env PYTHONPATH="$dir/src" python3 examples/tour.py'
