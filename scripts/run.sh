#!/usr/bin/env bash
# Starts the desktop program from a build directory.
set -euo pipefail
build="${1:-build}"
if [ -x "$build/app/vel-dorn" ]; then
  exec "$build/app/vel-dorn"
fi
echo "The engine libraries and tests are built; the desktop program (vel-dorn) is not built yet." >&2
exit 1
