#!/usr/bin/env bash
# The demo: the real tarvo-upload sends a generated file of some tens of MiB to a local storage
# stand-in while nemra-host, standing in for the messaging client's window, shows the progress
# records and the result. Then the stored object is compared with the source, byte for byte.
#
# tarvo-upload reads no configuration at run time, so it is built for this run (build-demo/) with
# its service hosts pointing at a stand-in on a port picked now. Everything the demo starts is
# stopped when it ends, however it ends.
#
# By default everything runs over https, as every real upload does: the stand-in serves a
# certificate for localhost made now by a throwaway CA (tests/support/make-test-certs.sh), and the
# uploader is the test variant tarvo-upload-testhosts, whose one difference here is that it trusts
# that CA (TARVO_TEST_CA_FILE); the shipped program trusts only the system's CAs.
#
#   run-demo.sh [--http]   --http: plain http and the shipped program, for debugging
#
#   DEMO_MIB        size of the generated file in MiB (default 40)
#   DEMO_READ_RATE  the stand-in's read cap in bytes per second (default 8 MiB/s), so the
#                   progress is visible
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build-demo"
MIB=${DEMO_MIB:-40}
READ_RATE=${DEMO_READ_RATE:-$((8 * 1024 * 1024))}
SECRET="demo-secret-$RANDOM$RANDOM"
BUCKET=demo-bucket
KEY="videos/holiday 2024.mp4"

TLS=1
case "${1:-}" in
  "") ;;
  --http) TLS=0 ;;
  *) echo "usage: run-demo.sh [--http]" >&2; exit 2 ;;
esac

say() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-demo-XXXXXX")
STORAGE_PID=
HOST_PID=
cleanup() {
  for pid in $HOST_PID $STORAGE_PID; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A free port, asked of the kernel: bind port 0 and read what it gave.
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
TLS_OPTIONS=()
UPLOADER="$BUILD/launcher/tarvo-upload"
if [ "$TLS" = 1 ]; then
  URL="https://localhost:$PORT"  # the certificate names localhost; the stand-in listens on 127.0.0.1
  UPLOADER="$BUILD/launcher/tarvo-upload-testhosts"
else
  URL="http://127.0.0.1:$PORT"
fi

say "building tarvo-upload for $URL (build-demo/)"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVO_WERROR=ON -DTARVO_BUILD_TESTS=OFF \
  "-DTARVO_UC_HOSTS=$URL" "-DTARVO_UP_HOST=$URL" >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target tarvo-upload tarvo-upload-testhosts tarvo-storage nemra-host >/dev/null

if [ "$TLS" = 1 ]; then
  say "running over TLS (https): a throwaway CA and a certificate for localhost, made now"
  "$ROOT/tests/support/make-test-certs.sh" "$WORK/certs"
  TLS_OPTIONS=(--cert "$WORK/certs/localhost.pem" --key "$WORK/certs/localhost.key")
  export TARVO_TEST_CA_FILE="$WORK/certs/ca.pem"
  echo "    the uploader trusts $TARVO_TEST_CA_FILE ($(openssl x509 -in "$TARVO_TEST_CA_FILE" -noout -subject))"
else
  say "running over plain http (--http)"
fi

say "starting the storage stand-in on $URL, reading at most $((READ_RATE / 1024)) KiB/s"
mkdir -p "$WORK/store"
"$BUILD/standins/storage/tarvo-storage" --root "$WORK/store" --port "$PORT" --secret "$SECRET" \
  --read-rate "$READ_RATE" "${TLS_OPTIONS[@]}" >"$WORK/storage.out" 2>&1 &
STORAGE_PID=$!
for _ in $(seq 100); do
  grep -q '^listening ' "$WORK/storage.out" 2>/dev/null && break
  kill -0 "$STORAGE_PID" 2>/dev/null || { cat "$WORK/storage.out" >&2; exit 1; }
  sleep 0.1
done
grep -q '^listening ' "$WORK/storage.out" || { echo "the stand-in did not start" >&2; exit 1; }
sed 's/^/    /' "$WORK/storage.out"

# The window lives in a private directory of this run, apart from any other nemra-host.
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

say "starting nemra-host (the messaging client's window); its output follows"
"$BUILD/standins/host/nemra-host" --exit-on-result --log "$WORK/host.log" &
HOST_PID=$!
# The window can be found once its socket is in place.
for _ in $(seq 100); do
  compgen -G "$XDG_RUNTIME_DIR/tarvo-windows/w-*.sock" >/dev/null && break
  kill -0 "$HOST_PID" 2>/dev/null || exit 1
  sleep 0.05
done

say "minting an upload token for bucket $BUCKET"
TOKEN=$("$BUILD/standins/storage/tarvo-storage" mint-token --access-key demo-ak --secret "$SECRET" --bucket "$BUCKET")
echo "    ${TOKEN:0:48}..."

SOURCE="$WORK/my holiday video.mp4"
say "generating $MIB MiB of random bytes: $SOURCE"
head -c "$((MIB * 1024 * 1024))" /dev/urandom >"$SOURCE"

say "$(basename "$UPLOADER") \"<path>,<token>,$KEY,\" over $([ "$TLS" = 1 ] && echo "TLS (https)" || echo "plain http")"
START=$(date +%s.%N)
set +e
"$UPLOADER" "$SOURCE,$TOKEN,$KEY,"
UPLOAD_EXIT=$?
set -e
END=$(date +%s.%N)
# The host exits after the completion message.
wait "$HOST_PID" || true
HOST_PID=
printf '\n    %s exited with %s after %.1f s\n' "$(basename "$UPLOADER")" "$UPLOAD_EXIT" "$(python3 -c "print($END - $START)")"

RECORDS=$(grep -c '^copydata ' "$WORK/host.log" || true)
say "the host received $RECORDS progress records and this completion message:"
grep '^post ' "$WORK/host.log" | sed 's/^/    /'

STORED="$WORK/store/$BUCKET/$KEY"
say "comparing the stored object with the source (sha256)"
SOURCE_SUM=$(sha256sum "$SOURCE" | cut -d' ' -f1)
STORED_SUM=$( [ -f "$STORED" ] && sha256sum "$STORED" | cut -d' ' -f1 || echo "(no stored object)")
echo "    source $SOURCE_SUM"
echo "    stored $STORED_SUM"
if [ "$SOURCE_SUM" = "$STORED_SUM" ] && grep -q '^post msg=0x1105 wParam=0 lParam=0$' "$WORK/host.log"; then
  say "demo passed over $([ "$TLS" = 1 ] && echo "TLS" || echo "plain http"): the object is stored byte for byte and the host got success (lParam 0)"
else
  say "demo FAILED"
  exit 1
fi
