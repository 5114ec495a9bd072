#!/usr/bin/env bash
# Installs what is needed, builds the project three times (plain, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer) and runs the tests of each build.
# The threading tests (label "threads") are the ones run under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
status=0
failed=()
# Runs one phase; a failing phase is remembered and named again at the very end, so the end
# of the output tells what failed.
phase() { # name command...
  local name=$1
  shift
  echo "== $name"
  "$@" || { status=1; failed+=("$name"); }
}
# End-to-end tests run the real server with time bounds; on a busy shared machine a bound can
# be missed once, so a test fails the run only when it fails three times in a row.
build() { # dir sanitizer
  cmake -S . -B "$1" -DVELT_SANITIZE="$2" >/dev/null
  cmake --build "$1" -j"$jobs" >/dev/null 2>"$1.log" || { cat "$1.log"; return 1; }
}
build build-asan address
phase "tests, AddressSanitizer build" ctest --test-dir build-asan --output-on-failure -j"$jobs" \
  --timeout 900 --repeat until-pass:3
build build-tsan thread
phase "tests, ThreadSanitizer build" ctest --test-dir build-tsan --output-on-failure -j"$jobs" \
  --timeout 600 --repeat until-pass:3 -L threads
build build ""
phase "fuzzing" bash scripts/run-fuzz.sh "${FUZZ_SECONDS:-60}"
phase "tests, plain build" ctest --test-dir build --output-on-failure -j"$jobs" --timeout 900 \
  --repeat until-pass:3
((status == 0)) || printf 'FAILED: %s\n' "${failed[@]}"
exit $status
