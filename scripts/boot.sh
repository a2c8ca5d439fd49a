#!/usr/bin/env bash
# Builds cmosctl alone (the cmosctl preset: no tests, so only the compiler,
# CMake, CLI11 and nlohmann-json are needed, and installed when missing) and
# runs a simulated boot of the module: `bash scripts/boot.sh [IMAGE] [options]`,
# the options of `cmosctl boot`. Paths are taken from the caller's directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" boot
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! (cd "$root" && cmake --preset cmosctl && cmake --build --preset cmosctl) >"$log" 2>&1; then
  cat "$log" >&2
  echo "boot.sh: building cmosctl failed" >&2
  exit 2
fi
exec "$root/build/cmosctl/tools/cmosctl/cmosctl" boot "$@"
