#!/usr/bin/env bash
# Installs what is needed, builds, and runs the server in the foreground on the demo
# configuration (two document-folder devices and a card encoder on port 8100) until Ctrl-C.
# VELT_BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELT_BUILD_DIR:-build}
bash scripts/install-deps.sh
cmake -S . -B "$build" >/dev/null
# Only what the demo runs: the server, the document-folder plug-in and the sample documents,
# the card encoder plug-in with its stand-in encoder library and the program that drives it.
cmake --build "$build" -j"$(nproc)" --target veltdriver folium demo-documents \
  encodix hidlibx velt-sim-hidlibx
# The stand-in encoder takes its commands (a card presented, taken away) on this socket.
export VELT_SIM_HIDLIBX="$PWD/$build/demo/hidlibx.sock"
echo "Demo registry: $build/demo/registry.reg (trace log: $build/demo/veltdriver.log)"
echo "Talk to it from another terminal: python3 demo/client.py   (Ctrl-C here stops it)"
echo "Present a card to Encodix1: $build/bin/velt-sim-hidlibx --socket $VELT_SIM_HIDLIBX 'card 1 00012345'"
exec env VELT_REGISTRY="$PWD/$build/demo/registry.reg" "$build/bin/veltdriver" -d
