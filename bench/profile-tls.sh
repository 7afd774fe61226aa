#!/usr/bin/env bash
# Where the clients spend their work over TLS: curl -F, file mode (tarvo-upload-testhosts) and
# stream mode (tarvo-bench-upload), each uploading the same file to the bare TLS sink, counted in
# ways that other work on the machine does not move:
#
#   - instructions executed in the client (valgrind --tool=callgrind), for a 1 MiB file and for
#     SIZE, and from the two the instructions per byte sent; then the functions with the most
#     instructions of their own at SIZE;
#   - the client's system calls at SIZE (strace -c -f).
#
#   bench/profile-tls.sh [SIZE]        SIZE as 64M (the default) or 256M
#
# Builds and uses the Release build in build-bench/, as bench/run-bench.sh does. Takes one to two
# minutes for 64 MiB: callgrind runs a client some fifty times slower than it runs natively.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
SIZE=${1:-64M}
JOBS=${JOBS:-$(nproc)}
for tool in valgrind callgrind_annotate strace curl; do
  command -v "$tool" >/dev/null || { echo "profile-tls.sh needs $tool" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVO_WERROR=ON -DTARVO_BUILD_BENCH=ON \
  -DTARVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tarvo-upload-testhosts tarvo-storage nemra-host tarvo-bench-upload \
  tarvo-bench-tls-sink >/dev/null

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

bash "$ROOT/tests/support/make-test-certs.sh" "$WORK/certs" >/dev/null
CA=$WORK/certs/ca.pem
"$BUILD/bench/tarvo-bench-tls-sink" --cert "$WORK/certs/localhost.pem" --key "$WORK/certs/localhost.key" \
  >"$WORK/sink.out" &
PIDS+=($!)
mkdir -m 700 "$WORK/run"
export XDG_RUNTIME_DIR=$WORK/run
"$BUILD/standins/host/nemra-host" --log "$WORK/host.log" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do [ -s "$WORK/sink.out" ] && break; sleep 0.1; done
URL=$(awk '{print $2}' "$WORK/sink.out")
TOKEN=$("$BUILD/standins/storage/tarvo-storage" mint-token --access-key ak --secret s --bucket b)
export TARVO_TEST_UC_HOSTS=$URL TARVO_TEST_UP_HOST=$URL TARVO_TEST_CA_FILE=$CA

head -c 1M /dev/urandom >"$WORK/small.bin"
head -c "$SIZE" /dev/urandom >"$WORK/large.bin"
BYTES=$(stat -c %s "$WORK/large.bin")
SMALL=$(stat -c %s "$WORK/small.bin")

# The command line of one upload of FILE by client NAME, into the array CLIENT.
client() {
  case $1 in
    curl) CLIENT=(curl -sS -o /dev/null --cacert "$CA" -F "token=$TOKEN" -F key=k -F "file=@$2" "$URL/") ;;
    file) CLIENT=("$BUILD/launcher/tarvo-upload-testhosts" "$2,$TOKEN,k,") ;;
    stream) CLIENT=("$BUILD/bench/tarvo-bench-upload" --uc-host "$URL" --ca-file "$CA" "$TOKEN" k "$2") ;;
  esac
}

echo "sink $URL; $BYTES bytes; machine load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| client | instructions, 1 MiB | instructions, $SIZE | per byte sent |"
echo "|---|---|---|---|"
for name in curl file stream; do
  for which in small large; do
    client "$name" "$WORK/$which.bin"
    valgrind --tool=callgrind --callgrind-out-file="$WORK/$name-$which.cg" "${CLIENT[@]}" >/dev/null 2>&1
  done
  small=$(awk '/^summary:/ {print $2; exit}' "$WORK/$name-small.cg")
  large=$(awk '/^summary:/ {print $2; exit}' "$WORK/$name-large.cg")
  echo "| $name | $small | $large | $(awk -v a="$small" -v b="$large" -v s="$SMALL" -v l="$BYTES" \
    'BEGIN {printf "%.3f", (b - a) / (l - s)}') |"
done
echo
for name in curl file stream; do
  echo "$name, $SIZE: the functions with the most instructions of their own"
  callgrind_annotate "$WORK/$name-large.cg" 2>/dev/null | sed -n '/^Ir *file:function/,$p' | sed -n '3,10p'
  echo
done
# strace -c: calls are the fourth column, the name the last (an errors column may sit between).
echo "| client | sendto | read | pread64 | poll | rt_sigaction | all system calls |"
echo "|---|---|---|---|---|---|---|"
for name in curl file stream; do
  client "$name" "$WORK/large.bin"
  strace -f -c -o "$WORK/$name.strace" "${CLIENT[@]}" >/dev/null 2>&1
  count() { awk -v c="$1" '$NF == c {n = $4} END {print n + 0}' "$WORK/$name.strace"; }
  echo "| $name | $(count sendto) | $(count read) | $(count pread64) | $(count poll) | $(count rt_sigaction) |" \
    "$(count total) |"
done
