#!/usr/bin/env bash
# scripts/run-ctest.sh against a small project of its own: tests that fail on their first
# run and pass on the second. Only those labelled "e2e" get a second run; each one that
# needed it is named in the report and in $RETRIED_FILE; a non-"e2e" test that fails once
# fails the run.
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# Each test counts its runs in a file of its own; "flaky" ones fail their first run.
mkdir -p "$work/src"
cat >"$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(retry_probe NONE)
enable_testing()
function(probe name first labels)
  add_test(NAME ${name} COMMAND sh -c
    "n=$(cat ${name}.runs 2>/dev/null || echo 0); n=$((n+1)); echo $n >${name}.runs; [ $n -gt 1 ] || exit ${first}"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}")
endfunction()
probe(e2e_flaky 1 "e2e")
probe(e2e_threads_flaky 1 "threads;e2e")
probe(e2e_steady 0 "e2e")
probe(unit_flaky 1 "threads")
probe(unit_steady 0 "")
probe(named_e2e_but_not_labelled 1 "folium_e2e")
probe(e2e_skipped 77 "e2e")
set_tests_properties(e2e_skipped PROPERTIES SKIP_RETURN_CODE 77)
CMAKE
cmake -S "$work/src" -B "$work/b" >/dev/null || fail "the probe project does not configure"
runs() { cat "$work/b/$1.runs" 2>/dev/null || echo 0; }

# A full run: the e2e ones are retried and reported, the others fail the run.
export RETRIED_FILE=$work/retried
out=$(bash "$script" "$work/b" -j2 2>&1)
status=$?
echo "$out"
((status != 0)) || fail "a non-e2e test failed on its one run, yet the run passed"
for t in e2e_flaky:2 e2e_threads_flaky:2 e2e_steady:1 unit_flaky:1 unit_steady:1 \
  named_e2e_but_not_labelled:1 e2e_skipped:1; do
  [[ $(runs "${t%%:*}") == "${t##*:}" ]] || fail "${t%%:*} ran $(runs "${t%%:*}") times"
done
report=$(sed -n '/^Passed only on a retry/,$p' <<<"$out" | sed -n 's/^  //p')
[[ $report == $'e2e_flaky\ne2e_threads_flaky' ]] || fail "report: [$report]"
[[ $(cat "$RETRIED_FILE") == "e2e_flaky ($work/b)"$'\n'"e2e_threads_flaky ($work/b)" ]] ||
  fail "retried file: [$(cat "$RETRIED_FILE")]"

# Again with the options of the sanitizer run (-L threads): every test passes now; the one
# e2e test of that label that fails once more is still reported.
rm -f "$RETRIED_FILE" "$work/b/e2e_threads_flaky.runs"
out=$(bash "$script" "$work/b" -L threads 2>&1)
status=$?
echo "$out"
((status == 0)) || fail "every test passed, yet the run failed"
[[ $(runs e2e_flaky) == 2 ]] || fail "-L threads ran a test without that label"
[[ $(runs e2e_threads_flaky) == 2 ]] || fail "e2e_threads_flaky ran $(runs e2e_threads_flaky) times"
[[ $(cat "$RETRIED_FILE") == "e2e_threads_flaky ($work/b)" ]] ||
  fail "retried file: [$(cat "$RETRIED_FILE")]"

# A clean run reports nothing.
rm -f "$RETRIED_FILE"
out=$(bash "$script" "$work/b" 2>&1)
status=$?
((status == 0)) || fail "a clean run failed: $out"
! grep -q "retry" <<<"$out" || fail "a clean run reported a retry: $out"
[[ ! -e $RETRIED_FILE ]] || fail "a clean run wrote $RETRIED_FILE"
echo "ok"
