#!/usr/bin/env bash
# Runs every benchmark at its defaults, one after another. Before each one it prints the exact
# command line, the date and the load average; after it, its wall time; at the end, the total wall
# time and the benchmarks that failed or left files behind. Everything printed also goes to the
# results file (written anew). Each benchmark gets a temporary folder of its own (TMPDIR): whatever
# it leaves there is listed, removed, and counted as a failure.
#
# Usage: bench/run_benches.sh BUILD RESULTS [storage_bench options...]
set -u

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD RESULTS [storage_bench options...]" >&2
  exit 2
fi
build=$1
results=$2
shift 2
storage_args=("$@")

benches=(
  "$build/bench/engine_bench"
  "$build/bench/engine_bench --only ORDER|DISTINCT|GROUP --sizes 10000,100000,1000000 --peak-memory"
  "$build/bench/engine_bench --only DISTINCT --hash-budget 65536 --sizes 10000,20000,40000"
  "$build/bench/engine_bench --only DISTINCT --hash-budget 65536 --sizes 100000,200000,400000"
  "$build/bench/engine_bench --sizes 10000,100000,1000000 --only INDEX"
  "$build/bench/sql_bench"
  "$build/bench/storage_bench ${storage_args[*]}"
  "$build/bench/encryption/vantu_encryption_bench"
  "$build/bench/vector_distance_bench"
  "$build/bench/skiplist_bench"
  "$build/bench/veldorn_cold_start"
  "env VELDORN_TEST_HOST=$build/app/veldorn-test-host node $(cd "$(dirname "$0")/.." && pwd)/ui/e2e/wide-table.mjs"
  "$build/bench/table_page_bench"
  "$build/bench/matview_bench"
  "$build/bench/matview_bench --journal-modes 50000,200000"
  "$build/bench/big_tx_bench"
  "$build/bench/fts_write_bench"
  "$build/bench/fts_write_bench --autocommit 250 500 1000 2000"
  "$build/bench/tpch_bench --scale 0.01"
  "$build/bench/tpch_bench --scale 0.1"
  "$build/bench/tpch_bench --scale 0.01 --analyze"
  "$build/bench/tpch_bench --scale 0.1 --analyze"
)

: >"$results"
say() { printf '%s\n' "$*" | tee -a "$results"; }

say "make bench on $(uname -n), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
say "commit $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo unknown), libsqlite3 $(sqlite3 --version 2>/dev/null | cut -d' ' -f1)"
say "results also in $results"

base_tmp=${TMPDIR:-/tmp}
failed=()
start=$SECONDS
for cmd in "${benches[@]}"; do
  cmd=${cmd% }
  tmp=$(mktemp -d "$base_tmp/vantu-bench.XXXXXX")
  say ""
  say "== $cmd"
  say "   $(date -u '+%Y-%m-%d %H:%M:%S UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  began=$SECONDS
  # Word splitting of $cmd is wanted: it is the program and its options. Its output goes out line by
  # line, so that a long bench shows its progress.
  # shellcheck disable=SC2086
  TMPDIR=$tmp stdbuf -oL $cmd 2>&1 | tee -a "$results"
  rc=${PIPESTATUS[0]}
  say "   exit status $rc after $((SECONDS - began)) s, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  [ "$rc" -eq 0 ] || failed+=("$cmd (exit status $rc)")
  left=$(cd "$tmp" && find . -mindepth 1 -maxdepth 2 | head -20)
  if [ -n "$left" ]; then
    say "   left behind in its temporary folder:"
    say "$(printf '%s\n' "$left" | sed 's/^/     /')"
    failed+=("$cmd (left files behind)")
  fi
  rm -rf "$tmp"
done

say ""
total=$((SECONDS - start))
say "total wall time $((total / 60)) min $((total % 60)) s; finished $(date -u '+%Y-%m-%d %H:%M:%S UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ${#failed[@]} -gt 0 ]; then
  say "failed:"
  for f in "${failed[@]}"; do say "  $f"; done
  exit 1
fi
