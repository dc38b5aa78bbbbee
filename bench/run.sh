#!/usr/bin/env bash
# Runs every benchmark program of the build folder given as argument.
set -eu
b=${1:-build}
for prog in "$b"/bench_*; do
  [ -x "$prog" ] || continue
  echo "== $(basename "$prog")"
  "$prog" --benchmark_min_time=0.2
done
