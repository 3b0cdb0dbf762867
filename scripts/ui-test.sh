#!/usr/bin/env bash
# Runs the front end's unit and browser tests when the front end exists.
set -euo pipefail
cd "$(dirname "$0")/../ui"
if [ -f package.json ] && grep -q '"test"' package.json; then
  npm test
else
  echo "ui: no front-end tests yet"
fi
