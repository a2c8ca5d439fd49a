#!/usr/bin/env bash
# Builds cmosctl with the host preset (installing missing packages first) and
# runs a simulated boot of the module: `bash scripts/boot.sh [IMAGE] [options]`,
# the options of `cmosctl boot`. Paths are taken from the caller's directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! (cd "$root" && cmake --preset host && cmake --build --preset host --target cmosctl -j4) >"$log" 2>&1; then
  cat "$log" >&2
  echo "boot.sh: building cmosctl failed" >&2
  exit 2
fi
exec "$root/build/host/tools/cmosctl/cmosctl" boot "$@"
