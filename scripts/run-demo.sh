#!/usr/bin/env bash
# Installs what is needed, builds, and runs the server in the foreground on the demo
# configuration (two document-folder devices, a card writer, a document scanner and a DESFire
# card reader on port 8100) until Ctrl-C. The scanner is our stand-in library, reading the
# samples of sim/icar/samples in turn; it takes test commands on the socket
# build/demo/icar.sock (see sim/icar/README.md). The DESFire reader is our stand-in reader
# library; cards are laid on it through build/demo/masterrd.sock (see sim/masterrd/README.md).
# VELT_BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELT_BUILD_DIR:-build}
bash scripts/install-deps.sh
cmake -S . -B "$build" >/dev/null
# Only what the demo runs: the server, the document plug-ins, the card writer, the stand-in scanner library
# and the sample documents, the DESFire plug-in with its stand-in reader library and the
# program that lays cards on it.
cmake --build "$build" -j"$(nproc)" --target veltdriver folium calamo idvista ICAR demo-documents \
  tessera MasterRD velt-sim-control
echo "Demo registry: $build/demo/registry.reg (trace log: $build/demo/veltdriver.log)"
echo "Talk to it from another terminal: python3 demo/client.py   (Ctrl-C here stops it)"
exec env VELT_REGISTRY="$PWD/$build/demo/registry.reg" \
  VELT_SIM_ICAR_DOCUMENTS="$PWD/sim/icar/samples" VELT_SIM_ICAR="$PWD/$build/demo/icar.sock" \
  VELT_SIM_MASTERRD="$PWD/$build/demo/masterrd.sock" \
  "$build/bin/veltdriver" -d
