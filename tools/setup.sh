#!/usr/bin/env bash
# Installs what the three builds and their tests need on Debian 12, then
# cross-builds the third-party libraries (tools/build-deps.sh). Safe to run
# again and again: with everything in place it only checks, in seconds.
# Installing needs root; checking does not.
#
#   tools/setup.sh [x86_64-w64-mingw32|i686-w64-mingw32]...   (default: both)
#   tools/setup.sh --packages-only                            (no libraries)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

PACKAGES=(
    # build
    cmake ninja-build make perl g++ dpkg-dev file xz-utils
    # compiler cache kept beside the dependency cache (tools/build.sh)
    ccache
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix mingw-w64-tools
    # native build's libraries (the cross builds get theirs from build-deps.sh)
    libssl-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
    # the standard PKCS#11 definitions (header only, used by every build)
    libp11-kit-dev
    # the fuzz build (native clang with libFuzzer)
    clang libclang-rt-14-dev
    # the linker of the native build and of the Windows test programs
    lld
    # running the Windows programs; wine32 for 32-bit ones
    wine wine64 wine32:i386
    # tests that need a real X display, and looking at their screenshots
    xvfb xauth x11-utils imagemagick
    # a loopback of their own for the picture tests' Wine prefix (ip)
    iproute2
    # real pointer input for the tray tests (X test extension)
    xdotool
    # a CJK font for the dialogs' Chinese texts (Wine maps the dialog faces to it)
    fonts-wqy-microhei
    # the installer host that drives the installer plug-in's tests (makensis)
    nsis
    # OpenSSL's command line and xxd: the documented SM2 and RSA commands and their test
    openssl xxd
)

log() { printf 'setup: %s\n' "$*" >&2; }

installed() {
    [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) == "ii " ]]
}

missing=()
for pkg in "${PACKAGES[@]}"; do
    installed "$pkg" || missing+=("$pkg")
done

if ((${#missing[@]})); then
    [[ $(id -u) == 0 ]] || { log "missing packages: ${missing[*]}; run this script as root"; exit 1; }
    export DEBIAN_FRONTEND=noninteractive
    # wine32 comes from the i386 architecture. It must be installed before
    # any Wine prefix is made: one made without it stays broken for 32-bit
    # programs (the test prefixes live in build folders made later).
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        log "enabling the i386 architecture for wine32"
        dpkg --add-architecture i386
    fi
    log "installing: ${missing[*]}"
    apt-get update -q
    apt-get install -y -q "${missing[@]}"
fi

# The cross-built OpenSSL, GoogleTest and Benchmark (cached per user; a
# second run takes about a second each), for the targets named on the
# command line or else both. A caller that builds one target later may leave
# it out here: tools/build.sh builds what its target lacks.
targets=("$@")
if [[ ${1:-} == --packages-only ]]; then
    targets=()
elif ((${#targets[@]} == 0)); then
    targets=(x86_64-w64-mingw32 i686-w64-mingw32)
fi
# Both widths get what tools/build.sh builds with: it compiles the test
# programs of each on every host, and the benchmarks at x86_64 only.
for target in "${targets[@]}"; do
    if [[ $target == i686-* ]]; then
        "$ROOT/tools/build-deps.sh" --no-benchmark "$target" >/dev/null
    else
        "$ROOT/tools/build-deps.sh" "$target" >/dev/null
    fi
done
log "ready"
