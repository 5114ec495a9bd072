#!/usr/bin/env bash
# Installs what is needed, builds, and runs the server in the foreground on the demo
# configuration (two document-folder devices, a card writer and a barcode scanner on port
# 8100) until Ctrl-C.
# VELT_BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELT_BUILD_DIR:-build}
bash scripts/install-deps.sh
cmake -S . -B "$build" >/dev/null
# Only what the demo runs: the server, the document-folder, card-writer and barcode-scanner
# plug-ins, the sample documents and the scanner's files.
cmake --build "$build" -j"$(nproc)" --target veltdriver folium calamo lineola demo-documents \
  lineola-sim-files demo-scanner
echo "Demo registry: $build/demo/registry.reg (trace log: $build/demo/veltdriver.log)"
echo "Talk to it from another terminal: python3 demo/client.py   (Ctrl-C here stops it)"
# The server runs under umockdev-run, which plays the barcode scanner on /dev/hidraw0. The
# shell in between keeps the scanner's node open for the server's whole run, so the script
# goes on from card to card (rather than starting over at each read) and umockdev's replay
# waits quietly while the scanner is closed.
exec umockdev-run -d sim/lineola/scanner.umockdev \
  -i /dev/hidraw0="$build/sim/lineola/scanner.ioctl" \
  -s /dev/hidraw0="$build/demo/scanner.script" \
  -- sh -c 'exec 3<>/dev/hidraw0; exec "$@"' sh \
  env VELT_REGISTRY="$PWD/$build/demo/registry.reg" "$build/bin/veltdriver" -d
