#!/usr/bin/env bash
# A long random workload against the release build of the module, not part of
# CI (its length): one writer applies seeded random transactions over an object
# graph, each acknowledged commit logged; it is killed at random moments
# (between and inside commits) and replaced, and the takeover checks that it
# finds the last acknowledged transaction or the next one, whole; reader
# processes compare the head and snapshots with a model of each state.
#   dev/soak.sh [--seed N] [--transactions N] [--readers N] [--kills N] [--root DIR] [--verbose]
#   dev/soak.sh --single --seed N --transactions N     # one process, no kills
# Every failure is printed with its seed and the command that replays it.
# Set VORLEN_SOAK_NO_BUILD=1 to run what is built.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here/.."
if [ "${VORLEN_SOAK_NO_BUILD:-}" != 1 ]; then
  "$here/build.sh" release vorlen >/dev/null
fi
exec "$here/in-root.sh" sh -c '
  dir=build/release; [ "${VORLEN_HOST_FALLBACK:-}" = 1 ] && dir=build/host-release
  PYTHONPATH=$dir/src exec python3 tests/python/workload.py "$@"
' sh "$@"
