#!/usr/bin/env bash
# Builds every configuration and runs every test: installs missing packages,
# then runs each CMake workflow preset (configure, build, test) in turn.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Build presets without a job count of their own use every core.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
workflows=(host host32 ia32 shipped host-asan fuzz)
for w in "${workflows[@]}"; do
  echo "=== workflow $w ==="
  cmake --workflow --preset "$w"
done
echo "all workflows passed: ${workflows[*]}"
