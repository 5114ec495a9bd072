#!/usr/bin/env bash
# Starts the demo on a built tree (scripts/run-demo.sh installs what is needed, builds, then
# runs this): the simulators, then the server in the foreground on the demo configuration
# (build/demo/registry.reg, port 8100) until Ctrl-C. Nothing is installed or built here.
#
# The devices and what plays them:
# - two document-folder devices and a card writer (folders under build/demo);
# - a document scanner: our stand-in library, reading the samples of sim/icar/samples in turn;
#   it takes test commands on the socket build/demo/icar.sock (see sim/icar/README.md);
# - two serial RFID readers: frame-reader-sim behind COM1 (Transpo) and COM2 (Lowband) of the
#   demo's ports folder; each reads commands from a named pipe (echo 'on no-tag' >
#   build/demo/transpo.in, see frame-reader-sim --help) and logs the frames it receives to
#   build/demo/<name>-sim.log;
# - a card encoder: our stand-in encoder library; it takes its commands (a card presented,
#   taken away) on the socket build/demo/hidlibx.sock;
# - a fingerprint scanner: our stand-in scanner and matcher libraries; a finger goes on it
#   with "finger <n>" on the socket build/demo/ufscanner.sock (see sim/ufscanner/README.md);
# - a fingerprint sensor Dactyl1: our stand-in sensor library (finger 1 on it; "finger <n>" on
#   build/demo/lumiapi.sock) with a simulated fingerprint controller on 127.0.0.1:5005
#   (build/bin/controller-sim, log build/demo/controller-sim.log);
# - an MRZ reader: velt-sim-mrz behind COM5; pass a document through it with
#   echo td3 > build/demo/mrzline.in (see velt-sim-mrz --help);
# - an ASCII card reader (Proxima, COM3) and a tag reader (Nordtag, COM4, a made-up tag every
#   5 s): ascii-reader-sim, with pipes build/demo/proxima.in and build/demo/nordtag.in (see
#   ascii-reader-sim --help);
# - a DESFire reader Tessera1: our stand-in reader library; cards are laid on it through
#   build/demo/masterrd.sock (see sim/masterrd/README.md);
# - two PC/SC readers, Chipsy1 and Pulsar1: vpcd's virtual readers on a pcscd of the demo's
#   own, in a namespace of its own (scripts/demo-pcscd.sh; the machine's pcscd is never
#   touched), with an identity card and a proximity badge played by velt-sim-pcsc-card; each
#   takes remove and insert on build/demo/chipsy.in and build/demo/pulsar.in;
# - a barcode scanner Lineola1: the made-up USB scanner of sim/lineola/, which umockdev-run
#   plays on /dev/hidraw0 for the server; each read scans the next card of its script
#   (build/demo/scanner.script).
# Every simulator ends when the server ends: each reads a named pipe whose only writer is the
# server.
# VELT_BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELT_BUILD_DIR:-build}
demo="$(cd "$build" && pwd)/demo"
bin="$(cd "$build" && pwd)/bin"
mkdir -p "$demo/ports"
# A named pipe, made anew: fifo name.
fifo() {
  rm -f "$demo/$1.in"
  mkfifo -m 600 "$demo/$1.in"
}
start_reader() { # name dialect com rate
  fifo "$1"
  "$build/bin/frame-reader-sim" --dialect "$2" --com "$3" --rate "$4" --ports "$demo/ports" \
    <"$demo/$1.in" >"$demo/$1-sim.log" 2>&1 &
}
start_ascii() { # name device com [options]
  fifo "$1"
  "$build/bin/ascii-reader-sim" --device "$2" --com "$3" --ports "$demo/ports" "${@:4}" \
    <"$demo/$1.in" >"$demo/$1-sim.log" 2>&1 &
}
start_reader transpo transpo 1 9600
start_reader lowband lowband 2 19200
start_ascii proxima card 3
start_ascii nordtag tag 4 --every 5
# The controller simulator ends with its input, like the readers.
fifo controller
fifo mrzline
"$build/bin/controller-sim" --tcp 127.0.0.1:5005 --key 7 <"$demo/controller.in" \
  >"$demo/controller-sim.log" 2>&1 &
"$build/bin/velt-sim-mrz" --com 5 --ports "$demo/ports" <"$demo/mrzline.in" \
  >"$demo/mrzline-sim.log" 2>&1 &
logs="transpo-sim lowband-sim controller-sim proxima-sim nordtag-sim mrzline-sim"

# The PC/SC readers: a pcscd in a mount and network namespace of its own; as root, or as
# another user where user namespaces are allowed. The server reaches the daemon through its
# socket in build/demo/pcscd (never the machine's pcscd, even when none could be started).
pcsc_namespace=()
for candidate in "unshare --mount --net --propagation private" \
  "unshare --user --map-root-user --mount --net --propagation private"; do
  if $candidate true 2>/dev/null; then
    read -r -a pcsc_namespace <<<"$candidate"
    break
  fi
done
rm -f "$demo/pcscd-sim.log"
if [ ${#pcsc_namespace[@]} -gt 0 ]; then
  fifo pcscd
  fifo chipsy
  fifo pulsar
  "${pcsc_namespace[@]}" -- bash scripts/demo-pcscd.sh "$demo" "$bin" \
    <"$demo/pcscd.in" 3<"$demo/chipsy.in" 4<"$demo/pulsar.in" >"$demo/pcscd-sim.log" 2>&1 &
  logs="$logs pcscd-sim"
else
  echo "pcscd: no namespace of its own can be made here (needs root or user namespaces):" \
    "Chipsy1 and Pulsar1 stay without readers"
fi

# The barcode scanner: the server runs under umockdev-run, which plays the scanner. umockdev's
# preload library hands the terminal requests (ioctls) on every /dev node outside its test
# bed to its default handler, the socket ioctl/_default of the test bed, which refuses them:
# the serial readers' ptys (/dev/pts/N) would fail. Without that socket the requests reach
# the kernel; the scanner's node keeps its own handler (ioctl/dev/hidraw0). The shell keeps
# the scanner's node open for the server's whole run, so umockdev plays the script once from
# start to end, one card per read.
scanner=()
umockdev_run=$(command -v umockdev-run || true)
if [ -n "$umockdev_run" ]; then
  # umockdev's preload library comes before the runtime of an AddressSanitizer build.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
  # shellcheck disable=SC2016 # the shell under umockdev-run expands these
  scanner=("$umockdev_run" -d sim/lineola/scanner.umockdev
    -i "/dev/hidraw0=$build/sim/lineola/scanner.ioctl" -s "/dev/hidraw0=$demo/scanner.script"
    -- sh -c 'rm -f "$UMOCKDEV_DIR/ioctl/_default"; exec 3<>/dev/hidraw0; exec "$@"' sh)
else
  echo "umockdev-run is missing (package umockdev): Lineola1 stays without its scanner"
fi

# The server holds the writing ends of every pipe (bash numbers the PC/SC ones from 10 up: 3
# is for the shell that keeps the scanner's node open).
exec 7>"$demo/controller.in" 8>"$demo/transpo.in" 9>"$demo/lowband.in" \
  5>"$demo/proxima.in" 6>"$demo/nordtag.in" 4>"$demo/mrzline.in"
if [ ${#pcsc_namespace[@]} -gt 0 ]; then
  # shellcheck disable=SC2034 # the descriptors are only held, never written here
  exec {pcscd_in}>"$demo/pcscd.in" {chipsy_in}>"$demo/chipsy.in" {pulsar_in}>"$demo/pulsar.in"
fi
echo "card 305419896" >&5
for _ in $(seq 100); do # each simulator links its COM port (or listens) once it runs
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
if [ ${#pcsc_namespace[@]} -gt 0 ]; then
  echo "Take the identity card off Chipsy1: echo remove > $build/demo/chipsy.in   (echo insert lays it on again; Pulsar1's badge: $build/demo/pulsar.in)"
fi
if [ ${#scanner[@]} -gt 0 ]; then
  echo "Scan a card with Lineola1: python3 demo/client.py \"<Request DeviceId='115'/>\" \"<Invoke DeviceId='115' Action='ReadDocument'/>\""
fi
exec "${scanner[@]}" env VELT_REGISTRY="$demo/registry.reg" VELT_PORTS="$demo/ports" \
  VELT_SIM_ICAR_DOCUMENTS="$PWD/sim/icar/samples" VELT_SIM_ICAR="$demo/icar.sock" \
  VELT_SIM_HIDLIBX="$demo/hidlibx.sock" \
  VELT_SIM_UFSCANNER="$demo/ufscanner.sock" VELT_SIM_LUMIAPI="$demo/lumiapi.sock" \
  VELT_SIM_MASTERRD="$demo/masterrd.sock" PCSCLITE_CSOCK_NAME="$demo/pcscd/pcscd.comm" \
  "$build/bin/veltdriver" -d
