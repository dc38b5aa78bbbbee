#!/usr/bin/env bash
# Builds the sub-step analysis against the library of a build folder and runs it on the
# inputs that bench/ms_substeps.R writes.
# Usage: bench/ms_substeps.sh <build folder with libkorvat.so> <input folder> <output folder> [--guard]
set -eu
lib=$(cd "$1" && pwd); inputs=$2; out=$3; guard=${4:-}
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
g++ -O2 -std=c++17 -I "$src/include" "$src/bench/ms_substeps.cpp" -L "$lib" -lkorvat \
  -Wl,-rpath,"$lib" -o "$out/ms_substeps"
run() { "$out/ms_substeps" "$inputs/$1.txt" "$2" $guard > "$out/$1-$2${guard:+-guard}.txt"; }
for f in wine banknote iris sim; do
  for fam in MS MSr blended; do run "$f-$fam" 400 & done
done
run banknote-MS 2000 & run iris-MS 5000 & run simtrue-MS 2000 &
wait
for f in "$out"/*-[0-9]*.txt; do head -n 1 "$f"; done
