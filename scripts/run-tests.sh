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
# End-to-end tests (label "e2e") run the real server with time bounds; on a busy shared
# machine a bound can be missed once, so scripts/run-ctest.sh runs each of them up to three
# times and every other test once. Tests that passed only on a retry are named at the end.
retried=$(mktemp)
trap 'rm -f "$retried"' EXIT
export RETRIED_FILE=$retried
build() { # dir sanitizer
  cmake -S . -B "$1" -DVELT_SANITIZE="$2" >/dev/null
  cmake --build "$1" -j"$jobs" >/dev/null 2>"$1.log" || { cat "$1.log"; return 1; }
}
build build-asan address
phase "tests, AddressSanitizer build" bash scripts/run-ctest.sh build-asan -j"$jobs" --timeout 900
build build-tsan thread
phase "tests, ThreadSanitizer build" bash scripts/run-ctest.sh build-tsan -j"$jobs" --timeout 600 \
  -L threads
build build ""
phase "fuzzing" bash scripts/run-fuzz.sh "${FUZZ_SECONDS:-60}"
phase "tests, plain build" bash scripts/run-ctest.sh build -j"$jobs" --timeout 900
if [[ -s $retried ]]; then
  echo "PASSED ONLY ON A RETRY (flaky tests are defects to fix):"
  sed 's/^/  /' "$retried"
fi
((status == 0)) || printf 'FAILED: %s\n' "${failed[@]}"
exit $status
