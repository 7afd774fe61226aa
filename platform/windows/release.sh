#!/usr/bin/env bash
# The program as shipped: the release build of tarvo-upload.exe, the dist/ folder, and the check
# that the build is reproducible.
#
#   release.sh build BUILD_DIR [CMAKE_ARGS...]
#       configure this checkout for 32-bit Windows (RelWithDebInfo) and build tarvo-upload.exe,
#       stripped, with tarvo-upload.debug beside it; CMAKE_ARGS set build settings such as
#       -DTARVO_UP_HOST=...
#   release.sh dist BUILD_DIR DIST_DIR [CMAKE_ARGS...]
#       build as above, then fill DIST_DIR with the program, its debug file, BUILD.txt (version,
#       commit, build settings) and SHA256SUMS
#   release.sh reproducible
#       build the committed tree (HEAD) twice, one build after the other, in two unrelated folders
#       of different depth (one build folder inside its sources, one outside), without a compiler
#       cache, and compare the two programs and debug files byte for byte
#
# Expects the Windows libraries from build-deps.sh (./run release and ./run test-reproducible
# set them up). The PE timestamp is SOURCE_DATE_EPOCH when set, else the commit's time.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
JOBS=${JOBS:-$(nproc)}

log() { printf '==> %s\n' "$*" >&2; }
die() { echo "release.sh: $*" >&2; exit 1; }

build() {  # source dir, build dir, cmake args...
  local src=$1 dir=$2; shift 2
  local deps
  deps=$("$src/platform/windows/build-deps.sh" | tail -n1)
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

dist() {  # build dir, dist dir, cmake args...
  local dir=$1 out=$2; shift 2
  build "$ROOT" "$dir" "$@"
  rm -rf "$out"
  mkdir -p "$out"
  cp "$dir/launcher/tarvo-upload.exe" "$dir/launcher/tarvo-upload.debug" "$out/"
  {
    echo "tarvo-upload.exe for 32-bit Windows"
    echo "commit $(commit)"
    cat "$dir/launcher/tarvo-upload-build.txt"
  } >"$out/BUILD.txt"
  (cd "$out" && sha256sum tarvo-upload.exe tarvo-upload.debug BUILD.txt >SHA256SUMS && sha256sum -c --quiet SHA256SUMS)
  log "release in $out:"
  (cd "$out" && ls -l && cat BUILD.txt SHA256SUMS) >&2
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
  for name in tarvo-upload.exe tarvo-upload.debug; do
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
  dist) [ $# -ge 2 ] || die "usage: release.sh dist BUILD_DIR DIST_DIR [CMAKE_ARGS...]"; dist "$@" ;;
  reproducible) reproducible ;;
  *) sed -n '2,19p' "$0" >&2; exit 2 ;;
esac
