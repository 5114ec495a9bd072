#!/usr/bin/env bash
# Runs the tests of one build folder. Tests labelled "e2e" run real processes under time
# bounds, which a busy shared machine can miss once: each of them runs up to three times
# until it passes. Every other test runs once. A test that passed only on a retry is flaky,
# a defect to fix: each one is named at the end, and appended to the file $RETRIED_FILE
# when that is set.
#
# Usage: run-ctest.sh <build folder> [ctest options...]   (e.g. -j8 --timeout 900 -L threads)
# Exit status: 0 when every test passed (on its first run, or for "e2e" on a retry).
set -uo pipefail
dir=$1
shift
status=0
ctest --test-dir "$dir" --output-on-failure --no-tests=ignore -LE '^e2e$' "$@" || status=1
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --test-dir "$dir" --output-on-failure --no-tests=ignore -L '^e2e$' \
  --repeat until-pass:3 "$@" | tee "$log" || status=1

# ctest prints one result line per run of a test: "[k/n ]Test #<number>: <name> ...<result>",
# where a failed run's result begins with "***" (Failed, Timeout, Exception, ...). A test
# that skipped itself shows "***Skipped" and is not run again, so it is never listed.
declare -A names failed passed
while IFS= read -r line; do
  [[ $line =~ Test\ +#([0-9]+):\ (.*[^ ])\ +\.+\ *(\*\*\*)?([A-Za-z]+) ]] || continue
  number=${BASH_REMATCH[1]}
  names[$number]=${BASH_REMATCH[2]}
  if [[ -n ${BASH_REMATCH[3]} ]]; then
    failed[$number]=1
  elif [[ ${BASH_REMATCH[4]} == Passed ]]; then
    passed[$number]=1
  fi
done <"$log"
retried=()
for number in $(printf '%s\n' "${!passed[@]}" | sort -n); do
  [[ -n ${failed[$number]:-} ]] && retried+=("${names[$number]}")
done
if ((${#retried[@]} > 0)); then
  echo "Passed only on a retry in $dir (flaky, to be fixed):"
  printf '  %s\n' "${retried[@]}"
  if [[ -n ${RETRIED_FILE:-} ]]; then
    for name in "${retried[@]}"; do printf '%s (%s)\n' "$name" "$dir" >>"$RETRIED_FILE"; done
  fi
fi
exit $status
