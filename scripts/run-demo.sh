#!/usr/bin/env bash
# Installs what is needed, builds, and runs the server in the foreground on the demo
# configuration (two document-folder devices on port 8100) until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
echo "Demo registry: build/demo/registry.reg (trace log: build/demo/veltdriver.log)"
exec env VELT_REGISTRY="$PWD/build/demo/registry.reg" build/bin/veltdriver -d
