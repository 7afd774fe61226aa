#!/usr/bin/env bash
# The benchmarks: builds the Release configuration with the benchmark programs into build-bench/
# and runs bench/bench_driver.py, which prints the tables recorded in BENCHMARKS.md.
#
#   bench/run-bench.sh [driver options]      e.g. --sizes 1M,64M --reps 5,3 --no-micro
#
# Long (several minutes; the 1 GiB file is written once into build-bench/bench-work/) and
# CPU-heavy: run it on a quiet machine. Not part of ./run test.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
JOBS=${JOBS:-$(nproc)}

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVO_WERROR=ON -DTARVO_BUILD_BENCH=ON \
  -DTARVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tarvo-upload-testhosts tarvo-storage nemra-host tarvo-bench-upload \
  tarvo-micro-bench tarvo-bench-tls-sink
echo "command: bench/run-bench.sh $*" >&2
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exec python3 "$ROOT/bench/bench_driver.py" --build "$BUILD" --json "$BUILD/bench-results.json" "$@"
