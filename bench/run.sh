#!/usr/bin/env bash
# Runs every benchmark program of the build folder given as argument, keeps their full
# output in <build>/bench.log and prints one table: benchmark, time per unit and counters.
set -eu
b=${1:-build}
log="$b/bench.log"
: > "$log"
for prog in "$b"/bench_*; do
  [ -x "$prog" ] || continue
  echo "== $(basename "$prog")" >> "$log"
  "$prog" --benchmark_min_time=0.2 >> "$log" 2>&1
done
awk '
  /^== / { prog = $2; next }
  /^(BM_|EMgr|[A-Za-z_]+\/)/ && NF >= 4 {
    name = $1; counters = ""
    for (k = 2; k <= NF; k++) if ($k ~ /=/) counters = counters " " $k
    if (counters == "") counters = " time=" $2 $3
    printf "%-14s %-52s%s\n", prog, name, counters
  }' "$log"
echo "(full output: $log)"
