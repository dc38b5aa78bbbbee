#!/usr/bin/env bash
# The large-n benchmarks of bench/large_n.R with the peak memory of the converging fit.
# Usage: bash bench/large_n.sh [Rlib] [n for the GH fit] [n for the selection]
set -eu
lib=${1:-build/Rlib}; n=${2:-1000000}; ns=${3:-100000}
here=$(dirname "$0")
Rscript "$here/large_n.R" "$lib" iter "$n" 1 4 8
/usr/bin/time -v Rscript "$here/large_n.R" "$lib" converge "$n" 8 500 2> /tmp/korvat_large_n_time.txt
awk -F': ' '/Maximum resident set size/ {printf "peak RSS of the converging fit: %d kB (data %d kB)\n", $2, '"$n"' * 5 * 8 / 1024}' /tmp/korvat_large_n_time.txt
Rscript "$here/large_n.R" "$lib" select "$ns" 4 100
