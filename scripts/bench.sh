#!/usr/bin/env bash
# Runs the benchmarks: the port traffic of each operation against its floor on
# the host build and on the shipped image under the CPU emulator, with the
# image's instructions and stack, followed by the PE32 PEIM's flash and stack
# report, then the checksum engine's cost per byte. Builds what they need in
# the shipped and host presets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset shipped >/dev/null
cmake --build --preset shipped --target cmos_shipped_image cmos_traffic_bench
cmake --preset host >/dev/null
cmake --build --preset host --target cmos_checksum_bench
build/shipped/bench/cmos_traffic_bench --size-report build/shipped/ia32/CmosPei.size.txt
build/host/bench/cmos_checksum_bench "$@"
