#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a fixed time each and prints one summary line
# per target (executions, coverage, corpus size).
#
#   fuzz/run-fuzz.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGET...]
#
# The seed corpus in fuzz/corpus/<target>/ is read but never written: new inputs go to a scratch
# corpus under BUILD_DIR/fuzz-work/. A crash leaves its input in BUILD_DIR/fuzz-work/<target>/
# as crash-* (replay it with: BUILD_DIR/fuzz/<target> <that file>) and fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run-fuzz.sh BUILD_DIR [SECONDS] [TARGET...]}
seconds=${2:-20}
shift 2 || shift $#
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

status=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  if [ ! -x "$bin" ]; then
    echo "$t: not built" >&2
    status=1
    continue
  fi
  work="$build/fuzz-work/$t"
  mkdir -p "$work/corpus"
  log="$work/last-run.log"
  # -close_fd_mask=2: the target's own standard error (the token parser's log line) is muted;
  # libFuzzer and the sanitizers keep writing their reports through a copy of it.
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
      -artifact_prefix="$work/" "$work/corpus" "$here/corpus/$t" >"$log" 2>&1; then
    summary=$(grep -E '^#[0-9]+' "$log" | tail -n1 | sed -E 's/^#([0-9]+)[[:space:]]+[A-Z]+[[:space:]]+/runs=\1 /')
    echo "$t: ok ${seconds}s $summary"
  else
    echo "$t: FAILED (see $log)"
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -n 20 || true
    status=1
  fi
done
exit $status
