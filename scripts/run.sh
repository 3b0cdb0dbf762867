#!/usr/bin/env bash
# Starts the desktop program from a build directory.
set -euo pipefail
build="${1:-build}"
if [ ! -x "$build/app/vel-dorn" ]; then
  echo "vel-dorn is not built in $build: run 'make build' first." >&2
  exit 1
fi
exec "$build/app/vel-dorn"
