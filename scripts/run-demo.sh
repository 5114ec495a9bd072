#!/usr/bin/env bash
# Installs what is needed, builds, and runs the server in the foreground on the demo
# configuration (port 8100) until Ctrl-C: every device plug-in, each played by its simulator
# (scripts/start-demo.sh lists them and starts them).
# VELT_BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELT_BUILD_DIR:-build}
bash scripts/install-deps.sh
cmake -S . -B "$build" >/dev/null
# Only what the demo runs: the server, the device plug-ins, the stand-in scanner, encoder,
# fingerprint and DESFire reader libraries, the simulators (the virtual PC/SC cards and the
# barcode scanner's files included), the program that sends a stand-in its commands and the
# sample documents.
cmake --build "$build" -j"$(nproc)" --target veltdriver folium calamo idvista ICAR transpo lowband \
  frame-reader-sim encodix hidlibx velt-sim-hidlibx papilla UFScanner UFMatcher \
  dactyl LumiAPI KOVRCOMM controller-sim mrzline velt-sim-mrz proxima nordtag ascii-reader-sim \
  tessera MasterRD velt-sim-control demo-documents chipsy pulsar velt-sim-pcsc-card \
  lineola lineola-sim-files demo-scanner
exec bash scripts/start-demo.sh
