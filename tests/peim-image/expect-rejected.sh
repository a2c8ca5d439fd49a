#!/usr/bin/env bash
# Runs the PEIM image check on an image that must fail it, and passes only when
# the check exits non-zero and names every fault given.
# Usage: expect-rejected.sh CHECK IMAGE OBJDUMP NM FAULT...
set -uo pipefail
check=$1; image=$2; objdump=$3; nm=$4; shift 4
output=$(bash "$check" "$image" "$objdump" "$nm" 2>&1)
status=$?
echo "$output"
if [[ $status -eq 0 ]]; then echo "the check accepted an image it must reject"; exit 1; fi
missing=0
for fault in "$@"; do
  grep -qF -- "$fault" <<<"$output" || { echo "the check did not report: $fault"; missing=1; }
done
exit $missing
