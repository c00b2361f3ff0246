#!/usr/bin/env bash
# Test of the Wine wrapper's rerun (cmake/wine-run.in): wine_fault.exe ends
# its first runs the way Wine ends a process of its own accord, or the way a
# program fails by itself, and the wrapper must rerun the one and pass the
# other on.
#
#   tests/windows/wine_run_test.sh WINE_RUN WINE_FAULT_EXE
set -euo pipefail

wine_run=$1
fake=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-wine-run-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset KELVANE_WINE_RERUN
export KELVANE_WINE_RERUN_LOG=$work/notes
client_error='wine client error:0: recvmsg: Connection reset by peer'
count_file="Z:${work//\//\\}\\count"

failures=0
# expect LABEL EXPECTED ACTUAL: compares two texts.
expect() {
  if [ "$2" = "$3" ]; then
    echo "  ok    $1"
  else
    echo "  FAIL  $1"
    echo "        expected: $(printf '%q' "$2")"
    echo "        actual:   $(printf '%q' "$3")"
    failures=$((failures + 1))
  fi
}

# attempt STREAMS FAULTS STATUS TEXT: runs the fake through the wrapper with
# its count at 0, standard output and error to files of their own (STREAMS
# "apart") or both to one file ("merged"); sets rc, out, err, runs and notes.
attempt() {
  rm -f "$work/count"
  : >"$work/notes"
  set +e
  if [ "$1" = merged ]; then
    "$wine_run" "$fake" "$count_file" "$2" "$3" "$4" </dev/null >"$work/out" 2>&1
    rc=$?
    : >"$work/err"
  else
    "$wine_run" "$fake" "$count_file" "$2" "$3" "$4" </dev/null >"$work/out" 2>"$work/err"
    rc=$?
  fi
  set -e
  out=$(cat "$work/out"; printf x)
  err=$(cat "$work/err"; printf x)
  runs=$(cat "$work/count" 2>/dev/null || echo 0)
  notes=$(cat "$work/notes")
}

echo "wine-run: reruns of a run that Wine ended"

attempt apart 1 1 "$client_error"
expect "client error once: run twice" 2 "$runs"
expect "client error once: the second run's status" 0 "$rc"
expect "client error once: only the second run's standard error" $'run 2\nx' "$err"
expect "client error once: only the second run's standard output" $'done\nx' "$out"
expect "client error once: a note naming the run" \
  "wine-run: $fake $count_file 1 1 $client_error ended with Wine's client error (status 1: $client_error); running it once more" \
  "$notes"

attempt merged 2 1 "$client_error"
expect "client error twice: not run a third time" 2 "$runs"
expect "client error twice: the second run's status" 1 "$rc"
expect "client error twice: the second run's output, the line included" "$client_error"$'\nx' "$out"
expect "client error twice: a note for each" 2 "$(grep -c '^wine-run: ' <<<"$notes")"
expect "client error twice: the second note says the run stands" 1 "$(grep -c " again; that run stands$" <<<"$notes")"

attempt apart 1 1 ""
expect "status 1 and nothing written: run twice" 2 "$runs"
expect "status 1 and nothing written: the second run's status" 0 "$rc"
expect "status 1 and nothing written: the second run's output" $'done\nx' "$out"
expect "status 1 and nothing written: a note naming the run" \
  "wine-run: $fake $count_file 1 1  ended with status 1 and nothing written; running it once more" "$notes"

# The fake writes standard error first: one file for both keeps that order.
attempt merged 0 0 ""
expect "one file for both streams: the lines in the order written" $'run 1\ndone\nx' "$out"

# Our own failures are not Wine's: they pass on as they ended, run once.
attempt apart 1 1 "error listing models: connection refused"
expect "status 1 with another message: run once" 1 "$runs"
expect "status 1 with another message: its status" 1 "$rc"
expect "status 1 with another message: its standard error" $'error listing models: connection refused\nx' "$err"
expect "status 1 with another message: no note" "" "$notes"

attempt apart 1 2 "$client_error"
expect "client error with status 2: run once" 1 "$runs"
expect "client error with status 2: its status" 2 "$rc"
expect "client error with status 2: its standard error" "$client_error"$'\nx' "$err"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of the Wine wrapper failed" >&2
  exit 1
fi
