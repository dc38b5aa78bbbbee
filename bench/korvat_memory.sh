#!/usr/bin/env bash
# Extra peak memory of one fit through korvat() for each family, as a multiple of the
# data (n x p doubles): peak RSS of the fit minus that of a process holding the data.
# Usage: bash bench/korvat_memory.sh [Rlib] [n] [p] [G] [max_iter] [families...]
set -eu
lib=${1:-build/Rlib}; n=${2:-100000}; p=${3:-10}; G=${4:-3}; it=${5:-5}
shift $(( $# < 5 ? $# : 5 ))
fams=${*:-GH MS MSr FA blended}
here=$(dirname "$0")
peak() { /usr/bin/time -v Rscript "$here/korvat_memory.R" "$lib" "$@" 2>&1 |
         awk -F': ' '/Maximum resident set size/ {print $2} /iterations/ {print "#", $0 > "/dev/stderr"}'; }
data_kb=$(( n * p * 8 / 1024 ))
base=$(peak baseline GH "$n" "$p" "$G" "$it")
echo "n=$n p=$p G=$G max_iter=$it: data ${data_kb} kB, baseline peak ${base} kB"
for f in $fams; do
  fit=$(peak fit "$f" "$n" "$p" "$G" "$it")
  extra=$(( fit - base ))
  printf '%-8s peak %8d kB  extra %8d kB = %.2f x the data\n' "$f" "$fit" "$extra" \
    "$(awk -v e=$extra -v d=$data_kb 'BEGIN {print e / d}')"
done
