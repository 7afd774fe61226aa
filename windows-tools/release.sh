#!/usr/bin/env bash
# The program as shipped: the release build of tarvo-upload.exe, the dist/ folder, and the check
# that the build is reproducible.
#
#   release.sh build BUILD_DIR [CMAKE_ARGS...]
#       configure this checkout for 32-bit Windows (RelWithDebInfo) and build tarvo-upload.exe,
#       stripped, with tarvo-upload.debug beside it; CMAKE_ARGS set build settings such as
#       -DTARVO_UP_HOST=...
#   release.sh dist BUILD_DIR DIST_DIR [CMAKE_ARGS...]
#       build as above, then fill DIST_DIR with the program (signed when TARVO_SIGN_PFX and
#       TARVO_SIGN_PASSWORD_FILE name a key; TARVO_SIGN_TIMESTAMP_URL adds a timestamp), its debug
#       file, THIRD-PARTY-NOTICES.txt, the CycloneDX bill of materials tarvo-upload.cdx.json,
#       BUILD.txt (version, commit, signature, build settings) and SHA256SUMS
#   release.sh package BUILD_DIR DIST_DIR
#       the second half of dist alone: fill DIST_DIR from a build made before
#   release.sh reproducible
#       build the committed tree (HEAD) twice, one build after the other, in two unrelated folders
#       of different depth (one build folder inside its sources, one outside), without a compiler
#       cache, and compare the two programs, debug files and third-party notices byte for byte
#
# Expects the Windows libraries from build-deps.sh (./run release and ./run test-reproducible
# set them up). The PE timestamp is SOURCE_DATE_EPOCH when set, else the commit's time.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-$(nproc)}

log() { printf '==> %s\n' "$*" >&2; }
die() { echo "release.sh: $*" >&2; exit 1; }

build() {  # source dir, build dir, cmake args...
  local src=$1 dir=$2; shift 2
  local deps
  deps=$("$src/windows-tools/build-deps.sh" | tail -n1)
  # The package searches are cached: a build made with another library prefix starts afresh.
  if [ -f "$dir/CMakeCache.txt" ] &&
    [ "$(sed -n 's/^TARVO_WINDOWS_DEPS:[A-Z]*=//p' "$dir/CMakeCache.txt")" != "$deps" ]; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S "$src" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-i686.cmake" -DTARVO_WINDOWS_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BUILD_TESTS=OFF -DTARVO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" --target tarvo-upload >&2
  [ -f "$dir/launcher/tarvo-upload.exe" ] && [ -f "$dir/launcher/tarvo-upload.debug" ] ||
    die "the build in $dir left no tarvo-upload.exe with its debug file"
}

commit() {
  local id
  id=$(git -C "$ROOT" rev-parse HEAD 2>/dev/null) || { echo unknown; return; }
  # Changes not committed (untracked files included: a new source file joins the build).
  if [ -n "$(git -C "$ROOT" status --porcelain 2>/dev/null)" ]; then id+=" (with changes not committed)"; fi
  echo "$id"
}

setting() {  # name, the build's tarvo-upload-build.txt
  sed -n "s/^$1=//p" "$2"
}

# Signs the program with the PKCS#12 file TARVO_SIGN_PFX, whose password is the first line of
# TARVO_SIGN_PASSWORD_FILE: Authenticode with SHA-256, the product's name and web page from the
# build settings, and a timestamp from TARVO_SIGN_TIMESTAMP_URL when that is set. The password
# goes to openssl and osslsigncode as a file name, so it is never on a command line; their output
# names neither it nor the key. Prints the certificate's subject.
sign() {  # unsigned program, signed program, build info
  local in=$1 out=$2 info=$3
  [ -n "${TARVO_SIGN_PASSWORD_FILE:-}" ] ||
    die "TARVO_SIGN_PFX is set but TARVO_SIGN_PASSWORD_FILE is not (the key's password is read from a file)"
  [ -r "$TARVO_SIGN_PFX" ] || die "TARVO_SIGN_PFX: cannot read $TARVO_SIGN_PFX"
  [ -r "$TARVO_SIGN_PASSWORD_FILE" ] || die "TARVO_SIGN_PASSWORD_FILE: cannot read $TARVO_SIGN_PASSWORD_FILE"
  local subject
  subject=$(openssl pkcs12 -in "$TARVO_SIGN_PFX" -passin "file:$TARVO_SIGN_PASSWORD_FILE" -nokeys -clcerts 2>/dev/null |
    openssl x509 -noout -subject -nameopt RFC2253 2>/dev/null) ||
    die "no certificate could be read from TARVO_SIGN_PFX with the password in TARVO_SIGN_PASSWORD_FILE"
  subject=${subject#subject=}
  local args=(sign -pkcs12 "$TARVO_SIGN_PFX" -readpass "$TARVO_SIGN_PASSWORD_FILE" -h sha256
    -n "$(setting TARVO_PRODUCT_NAME "$info")" -i "$(setting TARVO_PRODUCT_URL "$info")")
  if [ -n "${TARVO_SIGN_TIMESTAMP_URL:-}" ]; then args+=(-t "$TARVO_SIGN_TIMESTAMP_URL"); fi
  local output
  output=$(osslsigncode "${args[@]}" -in "$in" -out "$out" 2>&1) || {
    printf '%s\n' "$output" >&2
    die "osslsigncode could not sign the program"
  }
  chmod --reference="$in" "$out"
  log "signed by $subject${TARVO_SIGN_TIMESTAMP_URL:+, timestamp from $TARVO_SIGN_TIMESTAMP_URL}"
  echo "$subject"
}

# The files of DIST_DIR from a finished build: the program (signed when TARVO_SIGN_PFX names a key), its debug file,
# the third-party notices, the bill of materials, BUILD.txt and SHA256SUMS over all of them.
package() {  # build dir, dist dir
  local dir=$1 out=$2
  local info="$dir/launcher/tarvo-upload-build.txt"
  [ -f "$dir/launcher/THIRD-PARTY-NOTICES.txt" ] && [ -f "$dir/launcher/tarvo-upload-components.json" ] ||
    die "the build in $dir left no third-party notices"
  rm -rf "$out"
  mkdir -p "$out"
  local signature=unsigned
  if [ -n "${TARVO_SIGN_PFX:-}" ]; then
    signature="signed by $(sign "$dir/launcher/tarvo-upload.exe" "$out/tarvo-upload.exe" "$info")"
  else
    cp "$dir/launcher/tarvo-upload.exe" "$out/"
  fi
  cp "$dir/launcher/tarvo-upload.debug" "$dir/launcher/THIRD-PARTY-NOTICES.txt" "$out/"
  local id
  id=$(commit)
  {
    echo "tarvo-upload.exe for 32-bit Windows"
    echo "commit $id"
    echo "signature $signature"
    cat "$info"
  } >"$out/BUILD.txt"
  python3 "$ROOT/windows-tools/third_party.py" sbom --components "$dir/launcher/tarvo-upload-components.json" \
    --program "$out/tarvo-upload.exe" --version "$(sed -n 's/^version //p' "$info")" --commit "$id" \
    --name "$(setting TARVO_PRODUCT_NAME "$info")" --url "$(setting TARVO_PRODUCT_URL "$info")" \
    --supplier "$(setting TARVO_COMPANY_NAME "$info")" --epoch "$(setting SOURCE_DATE_EPOCH "$info")" \
    --out "$out/tarvo-upload.cdx.json"
  (cd "$out" && sha256sum $(ls | grep -vx SHA256SUMS) >SHA256SUMS && sha256sum -c --quiet SHA256SUMS)
  log "release in $out:"
  (cd "$out" && ls -l && cat BUILD.txt SHA256SUMS) >&2
}

dist() {  # build dir, dist dir, cmake args...
  local dir=$1 out=$2; shift 2
  build "$ROOT" "$dir" "$@"
  package "$dir" "$out"
}

reproducible() {
  git -C "$ROOT" rev-parse --verify -q HEAD >/dev/null || die "no commit to build"
  local work first second
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-reproducible.XXXXXX")
  first="$work/a"
  second="$work/second/build-of-the-same-commit"
  mkdir -p "$first/src" "$second/sources"
  git -C "$ROOT" archive HEAD | tar -x -C "$first/src"
  git -C "$ROOT" archive HEAD | tar -x -C "$second/sources"
  # The archives carry no history: both builds take the commit's time from here.
  SOURCE_DATE_EPOCH=$(git -C "$ROOT" log -1 --format=%ct HEAD)
  export SOURCE_DATE_EPOCH
  unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
  log "commit $(git -C "$ROOT" rev-parse HEAD), SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
  log "first build at $(date -u +%FT%TZ) in $first/src/build"
  build "$first/src" "$first/src/build"
  log "second build at $(date -u +%FT%TZ) in $second/out"
  build "$second/sources" "$second/out"
  local a b failed=0 name
  for name in tarvo-upload.exe tarvo-upload.debug THIRD-PARTY-NOTICES.txt tarvo-upload-components.json; do
    a=$(sha256sum <"$first/src/build/launcher/$name" | cut -d' ' -f1)
    b=$(sha256sum <"$second/out/launcher/$name" | cut -d' ' -f1)
    printf '%s  first  %s\n%s  second %s\n' "$a" "$name" "$b" "$name"
    if [ "$a" != "$b" ]; then
      failed=1
      echo "release.sh: the two builds of $name differ" >&2
    fi
  done
  if [ "$failed" != 0 ]; then
    echo "release.sh: both builds are kept in $work" >&2
    return 1
  fi
  rm -rf "$work"
  echo "the two builds agree byte for byte"
}

cmd=${1:-}
shift || true
case "$cmd" in
  build) [ $# -ge 1 ] || die "usage: release.sh build BUILD_DIR [CMAKE_ARGS...]"; build "$ROOT" "$@" ;;
  package) [ $# -eq 2 ] || die "usage: release.sh package BUILD_DIR DIST_DIR"; package "$@" ;;
  dist) [ $# -ge 2 ] || die "usage: release.sh dist BUILD_DIR DIST_DIR [CMAKE_ARGS...]"; dist "$@" ;;
  reproducible) reproducible ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
esac
