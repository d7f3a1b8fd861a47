#!/usr/bin/env bash
# The project's main job: sets up the toolchain, builds everything and runs the
# tour of the store (examples/tour.py) once the Python module exists.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here/.."
"$here/build.sh" release
if [ -f examples/tour.py ]; then
  "$here/in-root.sh" sh -c 'python3 -m pip install --no-build-isolation --no-deps --upgrade --break-system-packages --quiet --root-user-action=ignore --target build/python-module . && PYTHONPATH=build/python-module python3 examples/tour.py'
else
  echo "[vorlen] core library and tests built in build/release; the Python module and its tour come later"
fi
