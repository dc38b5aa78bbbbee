#!/usr/bin/env bash
# Peak resident set size of one GH fit (n = 100000, p = 10, G = 3, 10 EM iterations)
# against the same process that only builds the host vectors; the difference is the
# memory the fit adds, compared with the size of the data matrix.
set -eu
b=${1:-build}
prog="$b/bench_gh"
[ -x "$prog" ] || { echo "no $prog: build the benchmarks first (make bench or cmake --build)" >&2; exit 1; }
peak() { /usr/bin/time -v "$prog" "--gh-memory=$1" 2>&1 | awk -F': ' '/Maximum resident set size/ {print $2}'; }
base=$(peak baseline)
fit=$(peak fit)
data_kb=$((100000 * 10 * 8 / 1024))
extra=$((fit - base))
echo "peak RSS baseline ${base} kB, fit ${fit} kB: extra ${extra} kB = $(awk -v e=$extra -v d=$data_kb 'BEGIN {printf "%.2f", e / d}') x the data (${data_kb} kB)"
