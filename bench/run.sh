#!/usr/bin/env bash
# Builds the server and the load generator in build-bench and runs the benchmark (the full
# form unless --short is given). Arguments go to velt_bench: --short, --no-trace-log,
# --only STEP,..., --out FOLDER (default bench-results).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-bench -j"$(nproc)" --target velt_bench veltdriver scripted >/dev/null
exec build-bench/bin/velt_bench "$@"
