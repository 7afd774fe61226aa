#!/usr/bin/env bash
# Runs one GoogleTest program under Wine and passes only when it really ran: exit code 0, the
# "[  PASSED  ]" summary line, and no failed test. (A Wine that can't start a 32-bit program may
# exit 0 without a word.)
#   run_gtest.sh WINE_SH PREFIX PROGRAM.exe [ARGS...]
set -uo pipefail
wine_sh=$1 prefix=$2; shift 2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$wine_sh" run "$prefix" "$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then echo "run_gtest.sh: exit code $status" >&2; exit 1; fi
if ! grep -q '^\[  PASSED  \] [0-9]* test' "$out"; then echo "run_gtest.sh: no summary: the program did not run" >&2; exit 1; fi
if grep -q '^\[  FAILED  \]' "$out"; then exit 1; fi
exit 0
