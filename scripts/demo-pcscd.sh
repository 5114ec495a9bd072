#!/usr/bin/env bash
# The demo's PC/SC readers: a pcscd of its own with the two virtual readers of vpcd
# ("Virtual PCD 00 00" and "Virtual PCD 00 01"), and a virtual card on each, played by
# velt-sim-pcsc-card. scripts/start-demo.sh runs this in a mount and network namespace of its
# own (unshare), so the machine's pcscd, its socket and vpcd's TCP ports stay untouched:
#   - the demo's folder DEMO/pcscd lies over /run/pcscd, so the daemon's socket is
#     DEMO/pcscd/pcscd.comm, which the server outside reaches through PCSCLITE_CSOCK_NAME;
#   - vpcd listens on the namespace's own loopback, where the card programs connect.
# Input: standard input (the daemon ends when it is closed, that is when the server ends),
# fd 3 and fd 4 (the card programs' commands: remove, insert). Output: the first line tells
# that the readers are up (or why not); the daemon logs to DEMO/pcscd.log, the card programs
# to DEMO/chipsy-card.log and DEMO/pulsar-card.log.
# usage: demo-pcscd.sh DEMO_FOLDER BIN_FOLDER
set -euo pipefail
demo=$1 bin=$2
PATH=$PATH:/usr/sbin:/sbin # pcscd and ip
vpcd=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
pcscd=$(command -v pcscd || true)
fail() {
  echo "pcscd: $*"
  exit 1
}
[ -n "$pcscd" ] || fail "not installed (package pcscd)"
[ -r "$vpcd" ] || fail "$vpcd is missing (package vsmartcard-vpcd)"

ip link set lo up
mkdir -p "$demo/pcscd" "$demo/pcscd-readers"
rm -f "$demo/pcscd/pcscd.comm" "$demo/pcscd/pcscd.pid"
if [ ! -d /run/pcscd ]; then # no pcscd folder on this machine: a private /run holds one
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir /run/pcscd
fi
mount --bind "$demo/pcscd" /run/pcscd
cat >"$demo/pcscd-readers/vpcd" <<EOF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      $vpcd
CHANNELID    0x8C7B
EOF
"$pcscd" -f -d -c "$demo/pcscd-readers" </dev/null >"$demo/pcscd.log" 2>&1 &
daemon=$!
for _ in $(seq 100); do # the daemon offers no other sign of being ready than its log
  grep -qs "daemon ready" "$demo/pcscd.log" && break
  kill -0 "$daemon" 2>/dev/null || fail "ended at its start (see $demo/pcscd.log)"
  sleep 0.1
done
grep -qs "daemon ready" "$demo/pcscd.log" || fail "not ready after 10 s (see $demo/pcscd.log)"
echo "pcscd: readers Virtual PCD 00 00 and 00 01 on $demo/pcscd/pcscd.comm (log $demo/pcscd.log)"
# The cards lie on the readers from the start; each program ends with its input.
"$bin/velt-sim-pcsc-card" identity --number 99999999R \
  --name "ESPANOLA ESPANOLA, CARMEN (AUTENTICACION)" <&3 >"$demo/chipsy-card.log" 2>&1 &
"$bin/velt-sim-pcsc-card" --port 35964 wiegand --facility 137 --card 291 \
  <&4 >"$demo/pulsar-card.log" 2>&1 &
exec 3<&- 4<&-
cat >/dev/null || true
kill "$daemon" 2>/dev/null || true
wait
