#!/usr/bin/env bash
# Runs a CMOS fuzzer deterministically: fixed seed, fixed number of runs (and a
# time cap), the committed corpus read but never written, new inputs and crash
# artifacts kept in WORKDIR.
#   run-fuzz.sh FUZZER CORPUS WORKDIR RUNS [more libFuzzer flags]
set -euo pipefail
if (($# < 4)); then
  echo "usage: $0 FUZZER CORPUS WORKDIR RUNS [libFuzzer flags]" >&2
  exit 2
fi
fuzzer=$1 corpus=$2 work=$3 runs=$4
shift 4
[[ -x $fuzzer ]] || { echo "$0: no fuzzer at $fuzzer" >&2; exit 2; }
[[ -d $corpus ]] || { echo "$0: no corpus folder at $corpus" >&2; exit 2; }
rm -rf "$work"
mkdir -p "$work/new" "$work/artifacts"
exec "$fuzzer" -seed=1 -runs="$runs" -max_total_time=140 -timeout=10 -max_len=1024 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$@" "$work/new" "$corpus"
