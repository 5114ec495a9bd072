#!/usr/bin/env bash
# Installs what is needed, builds, and runs the server in the foreground on the demo
# configuration (two document-folder devices, a card writer, a document scanner and a card
# encoder on port 8100) until Ctrl-C. The scanner is our stand-in library, reading the samples
# of sim/icar/samples in turn; it takes test commands on the socket build/demo/icar.sock (see
# sim/icar/README.md). The encoder is our stand-in encoder library; it takes its commands (a
# card presented, taken away) on the socket build/demo/hidlibx.sock.
# VELT_BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELT_BUILD_DIR:-build}
bash scripts/install-deps.sh
cmake -S . -B "$build" >/dev/null
# Only what the demo runs: the server, the document plug-ins, the card writer, the stand-in
# scanner library, the sample documents, and the card encoder plug-in with its stand-in
# encoder library and the program that drives it.
cmake --build "$build" -j"$(nproc)" --target veltdriver folium calamo idvista ICAR demo-documents \
  encodix hidlibx velt-sim-hidlibx
echo "Demo registry: $build/demo/registry.reg (trace log: $build/demo/veltdriver.log)"
echo "Talk to it from another terminal: python3 demo/client.py   (Ctrl-C here stops it)"
echo "Present a card to Encodix1: $build/bin/velt-sim-hidlibx --socket $build/demo/hidlibx.sock 'card 1 00012345'"
exec env VELT_REGISTRY="$PWD/$build/demo/registry.reg" \
  VELT_SIM_ICAR_DOCUMENTS="$PWD/sim/icar/samples" VELT_SIM_ICAR="$PWD/$build/demo/icar.sock" \
  VELT_SIM_HIDLIBX="$PWD/$build/demo/hidlibx.sock" \
  "$build/bin/veltdriver" -d
