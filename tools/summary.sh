#!/usr/bin/env bash
# Sums the C++ (CTest) and R (testthat) results into one closing line.
set -u
ctest_log=$1; r_file=$2
line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$ctest_log" | tail -n 1)
c_total=$(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/'); c_failed=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/')
[ -n "$line" ] || { c_total=0; c_failed=1; }
read -r r_passed r_failed < "$r_file" 2>/dev/null || { r_passed=0; r_failed=1; }
passed=$(( c_total - c_failed + r_passed )); failed=$(( c_failed + r_failed ))
echo "C++: $(( c_total - c_failed )) passed, $c_failed failed; R: $r_passed passed, $r_failed failed"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
