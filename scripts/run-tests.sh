#!/usr/bin/env bash
# Installs what is needed, builds the project and runs every test:
#   - AddressSanitizer + UndefinedBehaviorSanitizer build: every test;
#   - ThreadSanitizer build: only the targets of the tests labelled "threads", and those tests;
#   - clang fuzz build: the fuzz targets, each run for FUZZ_SECONDS (default 60);
#   - plain build: only the tests a sanitizer distorts: the soak test (its memory figures and
#     time bounds) and the short benchmark (labels "soak" and "bench"); it is also the build
#     without the test console's Qt dialog (VELT_QT_CONSOLE=OFF, as the service is built),
#     whose installed program is checked for it (label "qtconsole").
# The end of the output names the failed phases and the time each phase took.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# Most tests wait on simulated devices, timers and peers (at one test per core the
# AddressSanitizer tests keep the processors busy less than a fifth of the time): two tests
# run per core.
test_jobs=$((2 * jobs))
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
status=0
failed=()
timings=()
# Runs one phase; a failing phase is remembered and named again at the very end, so the end
# of the output tells what failed. Each phase's time is printed at the end too.
phase() { # name command...
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@" || { status=1; failed+=("$name"); }
  timings+=("$(printf '%5d s  %s' $((SECONDS - start)) "$name")")
}
# Every build is a unity build (sources compiled in batches; see README "Building by hand"),
# with Ninja where the folder is new, linked by lld (several times faster than ld).
# Arguments starting with -D are cache settings of the configuration, the others targets.
build() { # dir sanitizer [-Dsetting...] [target...]
  local dir=$1 sanitizer=$2
  shift 2
  local targets=() settings=() generator=() arg
  for arg in "$@"; do
    if [[ $arg == -D* ]]; then settings+=("$arg"); else targets+=("$arg"); fi
  done
  ((${#targets[@]} > 0)) && targets=(--target "${targets[@]}")
  [[ -f $dir/CMakeCache.txt ]] || generator=(-G Ninja)
  cmake -S . -B "$dir" "${generator[@]}" -DVELT_SANITIZE="$sanitizer" -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
    "${settings[@]}" >/dev/null &&
    cmake --build "$dir" -j"$jobs" "${targets[@]}" >"$dir.log" 2>&1 ||
    { cat "$dir.log"; return 1; }
}
# End-to-end tests (label "e2e") run the real server with time bounds; on a busy shared
# machine a bound can be missed once, so scripts/run-ctest.sh runs each of them up to three
# times and every other test once. Tests that passed only on a retry are named at the end.
retried=$(mktemp)
trap 'rm -f "$retried"' EXIT
export RETRIED_FILE=$retried
run_tests() { # dir timeout [ctest options...]
  local dir=$1 timeout=$2
  shift 2
  bash scripts/run-ctest.sh "$dir" -j"$test_jobs" --timeout "$timeout" "$@"
}
phase "build, AddressSanitizer" build build-asan address
phase "tests, AddressSanitizer build" run_tests build-asan 900
phase "build, ThreadSanitizer (threads tests only)" build build-tsan thread tests_threads
phase "tests, ThreadSanitizer build" run_tests build-tsan 600 -L threads
phase "fuzzing" bash scripts/run-fuzz.sh "${FUZZ_SECONDS:-60}"
phase "build, plain (soak, benchmark, no Qt dialog)" build build "" -DVELT_QT_CONSOLE=OFF \
  tests_soak_own tests_bench_own tests_qtconsole_own
phase "tests, plain build (soak, benchmark, no Qt dialog)" run_tests build 900 -L 'soak|bench|qtconsole'
if [[ -s $retried ]]; then
  echo "PASSED ONLY ON A RETRY (flaky tests are defects to fix):"
  sed 's/^/  /' "$retried"
fi
echo "== time per phase"
printf '%s\n' "${timings[@]}"
((status == 0)) || printf 'FAILED: %s\n' "${failed[@]}"
exit $status
