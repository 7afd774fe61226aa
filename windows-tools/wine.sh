#!/usr/bin/env bash
# Runs our 32-bit Windows programs under Wine, headless.
#
#   wine.sh setup-apt            i386 packages and deb-src entries for apt (root)
#   wine.sh setup-emulation      when this machine can't run 32-bit x86 programs itself, makes it
#                                run them by user-mode emulation (root; see below)
#   wine.sh check                fails unless the 32-bit Wine loader can start here
#   wine.sh create PREFIX        a fresh 32-bit prefix with the null graphics driver, and a
#                                wineserver that stays until "stop"
#   wine.sh run PREFIX PROGRAM [ARGS...]
#                                runs PROGRAM in PREFIX with no input, its exit code passed on
#   wine.sh stop PREFIX          ends the prefix's wineserver and checks that it is gone
#
# The null graphics driver (HKCU\Software\Wine\Drivers, Graphics = null) gives real windows and
# window messages without any X server.
#
# 32-bit programs on a 64-bit kernel without its 32-bit layer: some kernels are started with
# ia32_emulation off, and then no 32-bit x86 program runs at all, the 32-bit Wine loader
# included. setup-emulation then registers a user-mode emulator for 32-bit x86 ELF programs
# with the kernel (binfmt_misc), so the Wine loader and every Windows process it starts run
# emulated. Debian 12's qemu 7.2 can't run Wine (it ignores the address reservations Wine
# makes), so the static qemu-i386 of Debian 13's qemu-user package is used: fetched once from
# the Debian archive with a private apt configuration (the machine's own apt state is not
# touched) and kept in the cache folder.
set -euo pipefail
CACHE=${TARVO_WINDOWS_DEPS_CACHE:-/var/cache/tarvo-windows-deps}
BINFMT=/proc/sys/fs/binfmt_misc
BINFMT_NAME=tarvo-i386
WINE_LOADER=/usr/lib/wine/wine
QEMU_SUITE=trixie

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'wine.sh: %s\n' "$*" >&2; exit 1; }

setup_apt() {
  local changed=0
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    changed=1
  fi
  # apt-get source needs deb-src entries for the suites the machine installs from.
  local sources
  sources=$(apt-cache showsrc curl 2>/dev/null || true)
  if ! grep -q '^Version:' <<<"$sources"; then
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -e "$f" ] || continue
      grep -q 'deb\.debian\.org\|debian-security\|/debian' "$f" || continue
      sed -i -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb deb-src/' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -e "$f" ] || continue
      grep -q '^deb .*debian' "$f" || continue
      grep -E '^deb .*debian' "$f" | sed 's/^deb /deb-src /' | while read -r line; do
        grep -qxF "$line" "$f" || echo "$line" >>"$f"
      done
    done
    changed=1
  fi
  if [ "$changed" = 1 ]; then
    log "apt: i386 packages and source packages enabled"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
  fi
}

loader_runs() { "$WINE_LOADER" --version >/dev/null 2>&1; }

archive_uri() {  # the Debian archive this machine installs from
  local uri
  uri=$(grep -h -o -E 'https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
    grep -v security | head -n1 | tr -d ' ')
  echo "${uri:-http://deb.debian.org/debian}"
}

fetch_qemu() {  # prints the path of a static qemu-i386 that can run Wine
  local dir="$CACHE/qemu-i386-$QEMU_SUITE"
  if [ -x "$dir/qemu-i386" ]; then echo "$dir/qemu-i386"; return; fi
  log "fetching qemu-i386 from Debian's $QEMU_SUITE qemu-user package"
  local work
  work=$(mktemp -d "$CACHE/qemu.XXXXXX")
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/etc"
  echo "deb $(archive_uri) $QEMU_SUITE main" >"$work/etc/sources.list"
  : >"$work/etc/status"
  local opts=(-o "Dir::Etc::SourceList=$work/etc/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o "Dir::State::status=$work/etc/status"
    -o APT::Architecture=amd64 -o APT::Architectures=amd64 -o Debug::NoLocking=1
    -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update -qq
  (cd "$work" && apt-get "${opts[@]}" download qemu-user >/dev/null 2>&1)
  dpkg-deb -x "$work"/qemu-user_*.deb "$work/x"
  mkdir -p "$dir"
  cp "$work/x/usr/bin/qemu-i386" "$dir/qemu-i386.new"
  mv "$dir/qemu-i386.new" "$dir/qemu-i386"
  rm -rf "$work"
  echo "$dir/qemu-i386"
}

setup_emulation() {
  if loader_runs; then return 0; fi
  [ -x "$WINE_LOADER" ] || die "$WINE_LOADER is missing (install wine32:i386)"
  log "this kernel runs no 32-bit x86 programs: registering user-mode emulation for them"
  mkdir -p "$CACHE"
  local qemu
  qemu=$(fetch_qemu)
  if [ ! -e "$BINFMT/register" ]; then mount -t binfmt_misc binfmt_misc "$BINFMT"; fi
  if [ -e "$BINFMT/$BINFMT_NAME" ]; then echo -1 >"$BINFMT/$BINFMT_NAME"; fi
  # 32-bit little-endian ELF executables and shared objects for the 80386. F: the kernel opens
  # the emulator now, so it works inside any mount namespace later.
  printf '%s' ":$BINFMT_NAME:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$qemu:F" \
    >"$BINFMT/register"
  loader_runs || die "the 32-bit Wine loader still does not start"
}

check() {
  loader_runs || die "the 32-bit Wine loader does not start here (run: wine.sh setup-emulation)"
}

# Every Wine command here runs in the same environment, whatever the caller's: the prefix, no
# display, and one locale. Wine takes the Unix locale for the Windows one: with C.UTF-8 it reads
# command lines and file names as UTF-8 and gives the programs the ANSI code page 1252; with none
# set (the C locale) it cannot name a file beyond ASCII on the Linux side at all. LC_ALL wins
# over every other locale variable, so none of the caller's reaches Wine.
wine_env() {  # prefix
  export WINEPREFIX=$1 WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export LC_ALL=C.UTF-8
  unset DISPLAY WAYLAND_DISPLAY LANGUAGE
}

# The process ids of the wineservers that serve this prefix (each keeps WINEPREFIX from its start).
prefix_servers() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    case "$(readlink "$exe" 2>/dev/null)" in
      */wineserver*) tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$1" && echo "$pid" ;;
    esac
  done
  return 0
}

create() {
  local prefix=$1
  check
  if [ -d "$prefix" ]; then stop "$prefix"; fi
  rm -rf "$prefix"
  mkdir -p "$prefix"
  prefix=$(cd "$prefix" && pwd)
  wine_env "$prefix"
  # The server and the prefix's own processes (services, the desktop) outlive this command; none
  # of them may hold on to its output, or whoever reads that output waits for them to end.
  wineserver -p </dev/null >/dev/null 2>&1  # persistent until "stop"
  wineboot -i </dev/null >/dev/null 2>&1 || die "wineboot failed in $prefix"
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 ||
    die "could not select the null graphics driver"
  # The server writes the registry out when it ends; the driver is read at the next start.
  stop "$prefix"
  grep -q '"Graphics"="null"' "$prefix/user.reg" 2>/dev/null || die "no usable registry in $prefix"
  wineserver -p </dev/null >/dev/null 2>&1
  # Start the desktop now, so that no test's program starts it (and hands it its output).
  wine rundll32 user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
  log "Wine prefix ready: $prefix"
}

run() {
  local prefix=$1; shift
  [ -d "$prefix" ] || die "no prefix $prefix (wine.sh create)"
  wine_env "$(cd "$prefix" && pwd)"
  exec wine "$@" </dev/null  # none of our programs reads input; CI may give none at all
}

stop() {
  local prefix=$1
  [ -d "$prefix" ] || return 0
  prefix=$(cd "$prefix" && pwd)
  wine_env "$prefix"
  wineserver -k 2>/dev/null || true
  local i
  for i in $(seq 1 100); do
    [ -z "$(prefix_servers "$prefix")" ] && return 0
    sleep 0.1
  done
  die "the wineserver of $prefix is still running (pid $(prefix_servers "$prefix" | tr '\n' ' '))"
}

cmd=${1:-}
shift || true
case "$cmd" in
  setup-apt) setup_apt ;;
  setup-emulation) setup_emulation ;;
  check) check ;;
  create) [ $# -eq 1 ] || die "usage: wine.sh create PREFIX"; create "$1" ;;
  run) [ $# -ge 2 ] || die "usage: wine.sh run PREFIX PROGRAM [ARGS...]"; run "$@" ;;
  stop) [ $# -eq 1 ] || die "usage: wine.sh stop PREFIX"; stop "$1" ;;
  *) sed -n '2,15p' "$0" >&2; exit 2 ;;
esac
