#!/usr/bin/env bash
# Runs every benchmark at its defaults, one after another. Before each one it prints the exact
# command line, the date and the load average; after it, its wall time; at the end, the total wall
# time and the benchmarks that failed or left files behind. Everything printed also goes to the
# results file (written anew). Each benchmark gets a temporary folder of its own (TMPDIR): whatever
# it leaves there is listed, removed, and counted as a failure.
#
# The benches that run beside libsqlite3 run against the system's library and then, right after,
# against the newest release in ../shared/peers/ (through LD_LIBRARY_PATH; each prints the version it
# loaded), where the growth runs of the first already cover sizes, at one size. Without that folder
# the second runs are left out, with a line that says so.
#
# Usage: bench/run_benches.sh BUILD RESULTS [storage_bench options...]
#   PEER_DIR (environment) overrides the newest library's folder.
set -u

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD RESULTS [storage_bench options...]" >&2
  exit 2
fi
build=$1
results=$2
shift 2
storage_args=("$@")

# Each entry: the command, then after " || " the options of its run against the newest library ("-"
# for a bench that does not link libsqlite3 or whose second run the first makes needless).
benches=(
  "$build/bench/engine_bench || "
  "$build/bench/engine_bench --only ORDER|DISTINCT|GROUP --sizes 10000,100000,1000000 --peak-memory || -"
  "$build/bench/engine_bench --only DISTINCT --hash-budget 65536 --sizes 10000,20000,40000 || -"
  "$build/bench/engine_bench --only DISTINCT --hash-budget 65536 --sizes 100000,200000,400000 || -"
  "$build/bench/engine_bench --sizes 10000,100000,1000000 --only INDEX || -"
  "$build/bench/workload_bench || --sizes 1000000"
  "$build/bench/sql_bench || "
  "$build/bench/storage_bench ${storage_args[*]} || ${storage_args[*]}"
  "$build/bench/encryption/vantu_encryption_bench || -"
  "$build/bench/vector_distance_bench || -"
  "$build/bench/skiplist_bench || -"
  "$build/bench/veldorn_cold_start || -"
  "env VELDORN_TEST_HOST=$build/app/veldorn-test-host node $(cd "$(dirname "$0")/.." && pwd)/ui/e2e/wide-table.mjs || -"
  "$build/bench/table_page_bench || "
  "$build/bench/matview_bench || -"
  "$build/bench/matview_bench --journal-modes 50000,200000 || -"
  "$build/bench/big_tx_bench || "
  "$build/bench/fts_write_bench || -"
  "$build/bench/fts_write_bench --autocommit 250 500 1000 2000 || -"
  "$build/bench/tpch_bench --scale 0.01 || -"
  "$build/bench/tpch_bench --scale 0.1 || --scale 0.1"
  "$build/bench/tpch_bench --scale 0.01 --analyze || -"
  "$build/bench/tpch_bench --scale 0.1 --analyze || --scale 0.1 --analyze"
)
peer=${PEER_DIR:-$(cd "$(dirname "$0")/.." && pwd)/../shared/peers/sqlite-3.54.1}

: >"$results"
say() { printf '%s\n' "$*" | tee -a "$results"; }

say "make bench on $(uname -n), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
say "commit $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo unknown), libsqlite3 $(sqlite3 --version 2>/dev/null | cut -d' ' -f1)"
say "results also in $results"

base_tmp=${TMPDIR:-/tmp}
failed=()
start=$SECONDS
run_one() {
  local cmd=$1 tmp began rc left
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
}
if [ -f "$peer/libsqlite3.so.0" ]; then
  say "newest libsqlite3 from $peer"
else
  say "no newest libsqlite3 in $peer: the runs against it are left out"
fi
for entry in "${benches[@]}"; do
  cmd=${entry%% || *}
  again=${entry#* || }
  cmd=${cmd% }
  run_one "$cmd"
  [ "$again" = "-" ] && continue
  program=${cmd%% *}
  if [ -f "$peer/libsqlite3.so.0" ]; then
    run_one "env LD_LIBRARY_PATH=$peer $program${again:+ $again}"
  else
    say ""
    say "-- left out: $program${again:+ $again} against the newest libsqlite3 (no $peer/libsqlite3.so.0)"
  fi
done

say ""
total=$((SECONDS - start))
say "total wall time $((total / 60)) min $((total % 60)) s; finished $(date -u '+%Y-%m-%d %H:%M:%S UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ${#failed[@]} -gt 0 ]; then
  say "failed:"
  for f in "${failed[@]}"; do say "  $f"; done
  exit 1
fi
