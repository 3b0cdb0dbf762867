#!/usr/bin/env bash
# Takes the README's picture of a database window (docs/screenshot.png) from the test host that
# `make build` makes, with headless Chromium: see ui/e2e/screenshot.mjs.
#
# Usage: scripts/screenshot.sh [BUILD] [OUT]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
out="${2:-$root/docs/screenshot.png}"
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
export VELDORN_TEST_HOST="${VELDORN_TEST_HOST:-$build/app/veldorn-test-host}"
[ -x "$VELDORN_TEST_HOST" ] || { echo "screenshot: $VELDORN_TEST_HOST is not built; run 'make build' first" >&2; exit 1; }
cd "$root/ui"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
node e2e/screenshot.mjs "$out"
