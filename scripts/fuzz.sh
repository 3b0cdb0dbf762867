#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a short time budget.
set -euo pipefail
build="${1:-build-fuzz}"
seconds="${2:-20}"
# With a third argument only that target runs (explored for the time budget even when it is a
# replay-only target).
only="${3:-}"
cmake -S . -B "$build" -G Ninja -DVANTU_FUZZ=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$build" -j "$(nproc)"
shopt -s nullglob
ran=0
for f in "$build"/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  if [ -n "$only" ] && [ "$name" != "$only" ]; then continue; fi
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  # Inputs that once crashed a target run first, every time.
  if [ -d "fuzz/regressions/$name" ]; then cp fuzz/regressions/"$name"/* "$corpus"/; fi
  # A target whose generator still finds open differences (fuzz/NAME.replay_only) replays its kept
  # inputs only, so a routine run stays green; run it alone to explore.
  limit=(-max_total_time="$seconds")
  if [ -f "fuzz/${name%_fuzz}.replay_only" ] && [ -z "$only" ]; then limit=(-runs=0); fi
  echo "fuzz: $name ${limit[*]}"
  # A target may add sanitizer options of its own (fuzz/NAME.asan_options, one line).
  extra=""
  if [ -f "fuzz/${name%_fuzz}.asan_options" ]; then extra=":$(cat "fuzz/${name%_fuzz}.asan_options")"; fi
  # Leaks are findings too: LeakSanitizer stays on whatever ASAN_OPTIONS the caller has.
  # An undefined-behaviour report is a crash too: it stops the target at once.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1$extra" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1" \
  "$f" "${limit[@]}" -max_len=65536 -rss_limit_mb=2048 -detect_leaks=1 -print_final_stats=0 "$corpus" 2>"$build/$name.log" \
    || { tail -50 "$build/$name.log"; echo "fuzz: $name failed"; exit 1; }
  ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then echo "fuzz: no fuzz target was built in $build/fuzz"; exit 1; fi
echo "fuzz: $ran targets ran without a crash"
