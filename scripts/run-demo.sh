#!/usr/bin/env bash
# Installs what is needed, builds, and runs the server in the foreground on the demo
# configuration (two document-folder devices, a card writer, a document scanner, two serial
# RFID readers, a card encoder and a fingerprint scanner on port 8100) until Ctrl-C. The
# scanner is our stand-in library, reading the samples of sim/icar/samples in turn; it takes
# test commands on the socket build/demo/icar.sock (see sim/icar/README.md). The readers are
# simulators behind COM1 (Transpo) and COM2 (Lowband) of the demo's ports folder; each reads
# commands from a named pipe: echo 'on no-tag' > build/demo/transpo.in (see frame-reader-sim
# --help) and logs the frames it receives to build/demo/<name>-sim.log. The encoder is our
# stand-in encoder library; it takes its commands (a card presented, taken away) on the socket
# build/demo/hidlibx.sock. The fingerprint scanner is our stand-in scanner and matcher
# libraries; a finger goes on it with "finger <n>" on the socket build/demo/ufscanner.sock
# (see sim/ufscanner/README.md). The fingerprint sensor Dactyl1 is our stand-in sensor library
# (finger 1 on it; "finger <n>" on build/demo/lumiapi.sock) with a simulated fingerprint
# controller on 127.0.0.1:5005 (build/bin/controller-sim, log build/demo/controller-sim.log).
# VELT_BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELT_BUILD_DIR:-build}
bash scripts/install-deps.sh
cmake -S . -B "$build" >/dev/null
# Only what the demo runs: the server, the device plug-ins, the stand-in scanner, encoder and
# fingerprint libraries, the simulators and the sample documents.
cmake --build "$build" -j"$(nproc)" --target veltdriver folium calamo idvista ICAR transpo lowband \
  frame-reader-sim encodix hidlibx velt-sim-hidlibx papilla UFScanner UFMatcher \
  dactyl LumiAPI KOVRCOMM controller-sim demo-documents
demo="$PWD/$build/demo"
mkdir -p "$demo/ports"
# Each simulator ends (and removes its COM link) when its pipe's last writer goes: the server,
# which inherits the writing ends below.
start_reader() { # name dialect com rate
  rm -f "$demo/$1.in"
  mkfifo -m 600 "$demo/$1.in"
  "$build/bin/frame-reader-sim" --dialect "$2" --com "$3" --rate "$4" --ports "$demo/ports" \
    <"$demo/$1.in" >"$demo/$1-sim.log" 2>&1 &
}
start_reader transpo transpo 1 9600
start_reader lowband lowband 2 19200
# The controller simulator ends with its input, like the readers.
rm -f "$demo/controller.in"
mkfifo -m 600 "$demo/controller.in"
"$build/bin/controller-sim" --tcp 127.0.0.1:5005 --key 7 <"$demo/controller.in" \
  >"$demo/controller-sim.log" 2>&1 &
exec 7>"$demo/controller.in" 8>"$demo/transpo.in" 9>"$demo/lowband.in"
for _ in $(seq 50); do  # each simulator links its COM port (or listens) once it runs
  grep -qs . "$demo/transpo-sim.log" && grep -qs . "$demo/lowband-sim.log" &&
    grep -qs . "$demo/controller-sim.log" && break
  sleep 0.1
done
head -q -n 1 "$demo/transpo-sim.log" "$demo/lowband-sim.log" "$demo/controller-sim.log"
echo "Demo registry: $build/demo/registry.reg (trace log: $build/demo/veltdriver.log)"
echo "Talk to it from another terminal: python3 demo/client.py   (Ctrl-C here stops it)"
echo "Present a card to Encodix1: $build/bin/velt-sim-hidlibx --socket $build/demo/hidlibx.sock 'card 1 00012345'"
exec env VELT_REGISTRY="$demo/registry.reg" VELT_PORTS="$demo/ports" \
  VELT_SIM_ICAR_DOCUMENTS="$PWD/sim/icar/samples" VELT_SIM_ICAR="$demo/icar.sock" \
  VELT_SIM_HIDLIBX="$demo/hidlibx.sock" \
  VELT_SIM_UFSCANNER="$demo/ufscanner.sock" VELT_SIM_LUMIAPI="$demo/lumiapi.sock" \
  "$build/bin/veltdriver" -d
