#!/usr/bin/env bash
# The 32-bit Windows build and its tests under Wine (build-windows/):
#
#   1. the target's libraries (build-deps.sh; reused from the cache when present),
#   2. the native stand-ins tarvo-storage and tarvo-proxy in build/ (the end-to-end tests talk to them),
#   3. the release build of the program as it ships (build-release/, release.sh build),
#   4. the Windows build of tests/windows (the program, nemra-host.exe, the unit tests),
#   5. CTest, with no locale variable set: a fresh Wine prefix, the artefact check (the release program included), the
#      release folder made from build-release/ (signed with a key made for the run, and
#      unsigned: signature, notices, bill of materials, checksums), the unit tests and the
#      end-to-end tests under Wine (the release program, unsigned and signed, included), and at
#      the end the check that the prefix's wineserver is gone.
#
# TARVO_CYCLONEDX_SCHEMAS names the CycloneDX schemas the bill of materials is validated against
# (./run fetches them).
#
# Expects the packages and the emulation set up by ./run test-windows (wine.sh setup-apt,
# setup-emulation). Times each stage.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
BUILD="$ROOT/build-windows"

stage_start=$SECONDS
stage() {
  printf '==> %s (after %ss)\n' "$1" "$((SECONDS - stage_start))"
}

"$ROOT/windows-tools/wine.sh" check

stage "Windows libraries"
deps=$("$ROOT/windows-tools/build-deps.sh" | tail -n1)

stage "native storage and proxy stand-ins (build/)"
if [ ! -f "$ROOT/build/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$ROOT/build" -DTARVO_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$ROOT/build" -j "$JOBS" --target tarvo-storage tarvo-proxy
storage="$ROOT/build/standins/storage/tarvo-storage"
proxy="$ROOT/build/standins/proxy/tarvo-proxy"

stage "release build (build-release/)"
"$ROOT/windows-tools/release.sh" build "$ROOT/build-release"

stage "Windows build (build-windows/)"
cmake -S "$ROOT/tests/windows" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" \
  -DTARVO_WINDOWS_DEPS="$deps" -DTARVO_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DTARVO_STORAGE_PROGRAM="$storage" -DTARVO_PROXY_PROGRAM="$proxy" -DTARVO_RELEASE_BUILD="$ROOT/build-release" \
  -DTARVO_CYCLONEDX_SCHEMAS="${TARVO_CYCLONEDX_SCHEMAS:-}" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# The tests run with none of the caller's locale variables, as on a machine where none is set:
# a Wine run that leans on them fails here rather than on that machine (wine.sh sets the one Wine
# needs).
stage "tests under Wine (no locale variables)"
(
  unset LANG LANGUAGE
  for variable in $(compgen -e | grep '^LC_' || true); do unset "$variable"; done
  cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 900
)
stage "done"
