#!/usr/bin/env bash
# Runs the benchmarks: the port traffic of each operation against its floor,
# followed by the PE32 PEIM's flash and stack report, then the checksum
# engine's cost per byte. Builds what they need in the host and ia32 presets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host --target cmos_traffic_bench cmos_checksum_bench
cmake --preset ia32 >/dev/null
cmake --build --preset ia32 --target cmos_peim_size_report
build/host/bench/cmos_traffic_bench --size-report build/ia32/CmosPei.size.txt
build/host/bench/cmos_checksum_bench "$@"
