#!/usr/bin/env bash
# Builds the 32-bit Windows libraries the program and its tests link, from Debian's own source
# packages, into a prefix that later runs reuse:
#
#   libcurl     static, TLS by Schannel, HTTP and HTTPS only, no optional library, no pthreads,
#               file names in UTF-8
#   cJSON       static, its symbols hidden (nothing is exported from our executables)
#   GoogleTest  static, for the Windows test programs
#
# Beside them, share/tarvo-deps/sources names the Debian source package and version of each
# archive in lib/, and share/doc/<source package>/copyright holds that package's copyright file.
#
# The prefix is named by a key made of the source package versions, the cross compiler's
# version and this script, so a change of any of them builds a fresh prefix. It lives outside the
# clone (default /var/cache/tarvo-windows-deps) so that a fresh clone on the same machine finds
# it. Prints the prefix on the last line of standard output.
#
#   windows-tools/build-deps.sh [--print-prefix]
#
# Needs deb-src entries for the installed suites (windows-tools/wine.sh setup-apt adds them),
# dpkg-dev, cmake, make and the mingw-w64 cross compiler.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
CACHE=${TARVO_WINDOWS_DEPS_CACHE:-/var/cache/tarvo-windows-deps}
JOBS=${JOBS:-$(nproc)}
TOOLCHAIN="$ROOT/cmake/mingw-i686.cmake"

log() { printf '==> %s\n' "$*" >&2; }

source_version() {  # the version apt-get source would fetch
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n1
}

curl_version=$(source_version curl)
cjson_version=$(source_version cjson)
gtest_version=$(source_version googletest)
if [ -z "$curl_version" ] || [ -z "$cjson_version" ] || [ -z "$gtest_version" ]; then
  echo "build-deps: no source packages known to apt (deb-src entries and apt-get update needed)" >&2
  exit 1
fi
compiler_version=$(i686-w64-mingw32-gcc-posix -dumpversion)
key_text="curl=$curl_version cjson=$cjson_version googletest=$gtest_version gcc=$compiler_version
$(cat "$0" "$TOOLCHAIN")"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
PREFIX="$CACHE/$key"

if [ "${1:-}" = "--print-prefix" ]; then echo "$PREFIX"; exit 0; fi
if [ -f "$PREFIX/.complete" ]; then
  log "Windows libraries: reusing $PREFIX"
  echo "$PREFIX"
  exit 0
fi

mkdir -p "$CACHE"
WORK=$(mktemp -d "$CACHE/work.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# Installed package configurations hold absolute paths, so the libraries are installed in place;
# the marker file written last tells a complete prefix from an interrupted one.
STAGE=$PREFIX
rm -rf "$STAGE"
log "Windows libraries: building into $PREFIX (curl $curl_version, cJSON $cjson_version, GoogleTest $gtest_version)"

(cd "$WORK" && apt-get source -qq "curl=$curl_version" "cjson=$cjson_version" "googletest=$gtest_version" >/dev/null 2>&1) ||
  (cd "$WORK" && apt-get source "curl=$curl_version" "cjson=$cjson_version" "googletest=$gtest_version" >&2)

# The libraries' own file names (in assertion texts and debug information) end up in the
# program; relative to the work folder, they name no folder of this machine and stay the same
# from one build of the prefix to the next.
cmake_build() {  # source dir, build dir, cmake args...
  local src=$1 build=$2; shift 2
  cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$WORK/=" -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$WORK/=" \
    -DCMAKE_INSTALL_PREFIX="$STAGE" -DTARVO_WINDOWS_DEPS="$STAGE" "$@" >"$build.log" 2>&1 ||
    { cat "$build.log" >&2; return 1; }
  cmake --build "$build" -j "$JOBS" >>"$build.log" 2>&1 || { tail -n 60 "$build.log" >&2; return 1; }
  cmake --install "$build" >>"$build.log" 2>&1 || { tail -n 30 "$build.log" >&2; return 1; }
}

# libcurl: HTTP_ONLY switches every other protocol off; each optional library is off by name so
# that nothing on the build machine is picked up. On Windows the threaded resolver uses the
# system's threads, never pthreads. ENABLE_UNICODE: libcurl opens a form's file by a UTF-8 name
# (the launcher converts the path from the ANSI code page to UTF-8 for it); without it the
# UTF-8 bytes would be read as ANSI and any name beyond ASCII would not be found.
log "libcurl"
cmake_build "$WORK/curl-${curl_version%%-*}" "$WORK/build-curl" \
  -DBUILD_SHARED_LIBS=OFF -DENABLE_UNICODE=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
  -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF -DENABLE_ARES=OFF -DENABLE_UNIX_SOCKETS=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON

# cJSON: one static library whose functions carry no dllexport; users of the header must say
# so too, which the installed package configuration now does.
log "cJSON"
cmake_build "$WORK/cjson-${cjson_version%%-*}" "$WORK/build-cjson" \
  -DBUILD_SHARED_LIBS=OFF -DENABLE_PUBLIC_SYMBOLS=OFF -DENABLE_HIDDEN_SYMBOLS=ON \
  -DENABLE_CJSON_TEST=OFF -DENABLE_CJSON_UTILS=OFF -DENABLE_CUSTOM_COMPILER_FLAGS=OFF
cat >>"$STAGE/lib/cmake/cJSON/cJSONConfig.cmake" <<'CMAKE'

# Static library built with CJSON_HIDE_SYMBOLS: its users must not declare the functions as
# imported or exported.
if(TARGET cjson)
  set_property(TARGET cjson APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CJSON_HIDE_SYMBOLS)
endif()
CMAKE

log "GoogleTest"
cmake_build "$WORK/googletest-${gtest_version%%-*}" "$WORK/build-googletest" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON

# libcurl must not use pthreads: on Windows its resolver thread is the system's own.
if i686-w64-mingw32-nm -A "$STAGE/lib/libcurl.a" 2>/dev/null | grep -q ' U _*pthread_'; then
  echo "build-deps: libcurl refers to pthreads" >&2
  exit 1
fi

# What the release's notices and bill of materials say about these libraries: each installed
# archive with the Debian source package and version it was built from, and that package's
# copyright file (debian/copyright), which carries the licence texts.
mkdir -p "$STAGE/share/tarvo-deps"
for source in "curl $curl_version" "cjson $cjson_version" "googletest $gtest_version"; do
  read -r name version <<<"$source"
  mkdir -p "$STAGE/share/doc/$name"
  cp "$WORK/$name-${version%%-*}/debian/copyright" "$STAGE/share/doc/$name/copyright"
done
(
  cd "$STAGE/lib"
  for archive in *.a; do
    case $archive in
      libcurl*) echo "$archive curl $curl_version" ;;
      libcjson*) echo "$archive cjson $cjson_version" ;;
      libgtest* | libgmock*) echo "$archive googletest $gtest_version" ;;
      *) echo "build-deps: $archive belongs to no source package" >&2; exit 1 ;;
    esac
  done
) >"$STAGE/share/tarvo-deps/sources"

touch "$PREFIX/.complete"
log "Windows libraries ready in $PREFIX"
echo "$PREFIX"
