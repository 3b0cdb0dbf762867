#!/usr/bin/env bash
# Runs the front end's unit tests (vitest) and its browser tests (headless Chromium against the
# test host). The test host is built by `make build`; VELDORN_TEST_HOST may name another one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${BUILD:-build}}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
export VELDORN_TEST_HOST="${VELDORN_TEST_HOST:-$build/app/veldorn-test-host}"
if [ ! -x "$VELDORN_TEST_HOST" ]; then
  echo "ui-test: the test host $VELDORN_TEST_HOST is not built; run 'make build' first" >&2
  exit 1
fi
cd "$root/ui"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
npm test
