#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz and runs each for a number of seconds (default 60; FUZZ_SECONDS or the first
# argument), all at once, each on a copy of its seed corpus: the message path end to end
# (fuzz_message, a scripted device on its own thread) and at full speed (fuzz_requests,
# devices that answer at once), the codecs, the registry file parser and the controller
# frames. A target that finds a fault stops with the input that caused it (crash-*, leak-*,
# timeout-* in build-fuzz/findings).
#
#   bash scripts/run-fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-60}}
targets=(fuzz_message fuzz_requests fuzz_codecs fuzz_registry fuzz_kovr_frame)
declare -A corpus_of=([fuzz_message]=message [fuzz_requests]="requests message"
                      [fuzz_codecs]=codecs [fuzz_registry]=registry
                      [fuzz_kovr_frame]=kovr_frame)

generator=()
[[ -f build-fuzz/CMakeCache.txt ]] || generator=(-G Ninja)
CC=clang CXX=clang++ cmake -S . -B build-fuzz "${generator[@]}" -DVELT_FUZZ=ON \
  -DVELT_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}" scripted fuzz_sync_device \
  >build-fuzz/build.log 2>&1 ||
  { cat build-fuzz/build.log; exit 1; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build-fuzz/findings
status=0
pids=()
for t in "${targets[@]}"; do
  work=build-fuzz/corpus/$t
  rm -rf "$work" && mkdir -p "$work"
  for c in ${corpus_of[$t]}; do cp tests/fuzz/corpus/"$c"/* "$work"/; done
  (cd build-fuzz/findings &&
     ../bin/"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
       -print_final_stats=1 ../corpus/"$t" >"../$t.log" 2>&1) &
  pids+=($!)
done
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(awk '/^stat::number_of_executed_units/ {print $2}' build-fuzz/"$t".log)
    rate=$(awk '/^stat::average_exec_per_sec/ {print $2}' build-fuzz/"$t".log)
    echo "$t: $runs runs ($rate a second), no fault"
  else
    echo "$t: FAULT FOUND (log: build-fuzz/$t.log)"
    tail -40 build-fuzz/"$t".log
    status=1
  fi
done
exit $status
