#!/usr/bin/env bash
# Installs what is needed, builds, and runs the server in the foreground on the demo
# configuration (two document-folder devices and a card writer on port 8100) until Ctrl-C.
# VELT_BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELT_BUILD_DIR:-build}
bash scripts/install-deps.sh
cmake -S . -B "$build" >/dev/null
# Only what the demo runs: the server, the document-folder and card-writer plug-ins and the
# sample documents.
cmake --build "$build" -j"$(nproc)" --target veltdriver folium calamo demo-documents
echo "Demo registry: $build/demo/registry.reg (trace log: $build/demo/veltdriver.log)"
echo "Talk to it from another terminal: python3 demo/client.py   (Ctrl-C here stops it)"
exec env VELT_REGISTRY="$PWD/$build/demo/registry.reg" "$build/bin/veltdriver" -d
