#!/usr/bin/env bash
# Installs what is needed, builds, and runs the server in the foreground on the demo
# configuration (two document-folder devices, a card writer, a document scanner, two serial
# RFID readers, a card encoder, a fingerprint scanner, a fingerprint sensor, an MRZ reader, an
# ASCII card reader/writer, a tag reader and a DESFire card reader on port 8100) until Ctrl-C. The scanner is our
# stand-in library, reading the samples of sim/icar/samples in turn; it takes test commands on
# the socket build/demo/icar.sock (see sim/icar/README.md). The readers are simulators behind
# COM1 (Transpo) and COM2 (Lowband) of the demo's ports folder; each reads commands from a named
# pipe: echo 'on no-tag' > build/demo/transpo.in (see frame-reader-sim --help) and logs the
# frames it receives to build/demo/<name>-sim.log. The encoder is our stand-in encoder library;
# it takes its commands (a card presented, taken away) on the socket build/demo/hidlibx.sock.
# The fingerprint scanner is our stand-in scanner and matcher libraries; a finger goes on it
# with "finger <n>" on the socket build/demo/ufscanner.sock (see sim/ufscanner/README.md). The
# fingerprint sensor Dactyl1 is our stand-in sensor library (finger 1 on it; "finger <n>" on
# build/demo/lumiapi.sock) with a simulated fingerprint controller on 127.0.0.1:5005
# (build/bin/controller-sim, log build/demo/controller-sim.log). The MRZ reader is velt-sim-mrz
# behind COM5; pass a document through it with: echo td3 > build/demo/mrzline.in (see
# velt-sim-mrz --help). The ASCII card reader (Proxima, COM3) and the tag reader (Nordtag,
# COM4, a made-up tag every 5 s) are ascii-reader-sim, with pipes build/demo/proxima.in and
# build/demo/nordtag.in (see ascii-reader-sim --help). The DESFire reader Tessera1 is our
# stand-in reader library; cards are laid on it through build/demo/masterrd.sock (see
# sim/masterrd/README.md).
# VELT_BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELT_BUILD_DIR:-build}
bash scripts/install-deps.sh
cmake -S . -B "$build" >/dev/null
# Only what the demo runs: the server, the device plug-ins, the stand-in scanner, encoder,
# fingerprint and DESFire reader libraries, the simulators, the program that sends a stand-in
# its commands and the sample documents.
cmake --build "$build" -j"$(nproc)" --target veltdriver folium calamo idvista ICAR transpo lowband \
  frame-reader-sim encodix hidlibx velt-sim-hidlibx papilla UFScanner UFMatcher \
  dactyl LumiAPI KOVRCOMM controller-sim mrzline velt-sim-mrz proxima nordtag ascii-reader-sim \
  tessera MasterRD velt-sim-control demo-documents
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
start_ascii() { # name device com [options]
  rm -f "$demo/$1.in"
  mkfifo -m 600 "$demo/$1.in"
  "$build/bin/ascii-reader-sim" --device "$2" --com "$3" --ports "$demo/ports" "${@:4}" \
    <"$demo/$1.in" >"$demo/$1-sim.log" 2>&1 &
}
start_reader transpo transpo 1 9600
start_reader lowband lowband 2 19200
start_ascii proxima card 3
start_ascii nordtag tag 4 --every 5
# The controller simulator ends with its input, like the readers.
rm -f "$demo/controller.in" "$demo/mrzline.in"
mkfifo -m 600 "$demo/controller.in" "$demo/mrzline.in"
"$build/bin/controller-sim" --tcp 127.0.0.1:5005 --key 7 <"$demo/controller.in" \
  >"$demo/controller-sim.log" 2>&1 &
"$build/bin/velt-sim-mrz" --com 5 --ports "$demo/ports" <"$demo/mrzline.in" \
  >"$demo/mrzline-sim.log" 2>&1 &
exec 7>"$demo/controller.in" 8>"$demo/transpo.in" 9>"$demo/lowband.in" \
  5>"$demo/proxima.in" 6>"$demo/nordtag.in" 4>"$demo/mrzline.in"
echo "card 305419896" >&5
logs="transpo-sim lowband-sim controller-sim proxima-sim nordtag-sim mrzline-sim"
for _ in $(seq 50); do  # each simulator links its COM port (or listens) once it runs
  ready=1
  for log in $logs; do grep -qs . "$demo/$log.log" || ready=0; done
  [ "$ready" = 1 ] && break
  sleep 0.1
done
for log in $logs; do head -n 1 "$demo/$log.log"; done
echo "Demo registry: $build/demo/registry.reg (trace log: $build/demo/veltdriver.log)"
echo "Talk to it from another terminal: python3 demo/client.py   (Ctrl-C here stops it)"
echo "Present a card to Encodix1: $build/bin/velt-sim-hidlibx --socket $build/demo/hidlibx.sock 'card 1 00012345'"
echo "Pass a passport through Mrzline1: echo td3 > $build/demo/mrzline.in"
echo "Lay a card on Tessera1: $build/bin/velt-sim-control $build/demo/masterrd.sock 'card desfire 04A1B2C3D4E5F6'"
exec env VELT_REGISTRY="$demo/registry.reg" VELT_PORTS="$demo/ports" \
  VELT_SIM_ICAR_DOCUMENTS="$PWD/sim/icar/samples" VELT_SIM_ICAR="$demo/icar.sock" \
  VELT_SIM_HIDLIBX="$demo/hidlibx.sock" \
  VELT_SIM_UFSCANNER="$demo/ufscanner.sock" VELT_SIM_LUMIAPI="$demo/lumiapi.sock" \
  VELT_SIM_MASTERRD="$demo/masterrd.sock" \
  "$build/bin/veltdriver" -d
