#!/usr/bin/env bash
# The image fuzzer's pace against the host fuzzer's: both run side by side
# from the committed corpus, each pinned to a core of its own, for SECONDS
# (default 120), and their executions per second and the ratio printed.
# Builds cmos_fuzz (fuzz preset) and cmos_fuzz_image (shipped preset).
#   fuzz-rate.sh [SECONDS] [HOST_CORE] [IMAGE_CORE]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120} host_core=${2:-2} image_core=${3:-3}
[[ $seconds =~ ^[0-9]+$ && $host_core =~ ^[0-9]+$ && $image_core =~ ^[0-9]+$ ]] || {
  echo "usage: $0 [SECONDS] [HOST_CORE] [IMAGE_CORE]" >&2
  exit 2
}
bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target cmos_fuzz >/dev/null
cmake --preset shipped >/dev/null
cmake --build --preset shipped --target cmos_fuzz_image >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() {  # NAME CORE FUZZER [flags]
  local name=$1 core=$2 fuzzer=$3
  shift 3
  taskset -c "$core" bash fuzz/run-fuzz.sh "$fuzzer" fuzz/corpus "$work/$name" -1 \
    -max_total_time="$seconds" "$@" >"$work/$name.log" 2>&1 || true
}
run host "$host_core" build/fuzz/fuzz/cmos_fuzz &
run image "$image_core" build/shipped/fuzz/cmos_fuzz_image -detect_leaks=0 &
wait
rate() {  # executions per second from libFuzzer's final statistics
  local runs time
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$1.log")
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/$1.log")
  [[ -n $runs && -n $time && $time -gt 0 ]] || { echo "$0: the $1 fuzzer did not finish:" >&2; tail -5 "$work/$1.log" >&2; exit 1; }
  echo "$runs $time"
}
read -r host_runs host_time < <(rate host)
read -r image_runs image_time < <(rate image)
grep -h "differs from the model" "$work"/*.log && { echo "$0: a fuzzer found a difference" >&2; exit 1; }
awk -v hr="$host_runs" -v ht="$host_time" -v ir="$image_runs" -v it="$image_time" 'BEGIN {
  h = hr / ht; i = ir / it
  printf "cmos_fuzz        %9d runs in %4d s: %7.0f a second\n", hr, ht, h
  printf "cmos_fuzz_image  %9d runs in %4d s: %7.0f a second\n", ir, it, i
  printf "image / host     1/%.2f (%.2f)\n", h / i, i / h
}'
