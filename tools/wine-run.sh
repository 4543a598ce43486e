#!/usr/bin/env bash
# Runs one cross-built Windows program under Wine; CTest uses it as the
# CMAKE_CROSSCOMPILING_EMULATOR of the mingw builds.
#
#   tools/wine-run.sh [--build-dir <dir>] <program.exe> [args...]
#
# The build folder (found from the program's location when not given) owns
# the Wine prefix; see wine-prefix.sh. ZIMO_WINE_DISPLAY=xvfb selects the
# prefix with the X11 driver, for use under xvfb-run. ZIMO_WINEDLLOVERRIDES
# adds DLL overrides after the standard ones. ZIMO_WINE_LOCALE (a locale such
# as zh_HK.UTF-8) becomes the program's LC_ALL, from which Wine takes the
# user's locale and interface language (on a host without that locale
# installed Wine still honours LC_ALL, though not LANG or LC_MESSAGES). It is
# set for the program only, so this script's own shell does not complain.
#
# Exit status: the program's own; 77 (CTest SKIP_RETURN_CODE) when this host
# cannot run a 32-bit program at all.
#
# Every test program goes through here, and a fork costs around 10 ms on
# some machines: the script avoids needless subshells and helpers.
set -euo pipefail

here=${BASH_SOURCE[0]%/*}
[[ $here == "${BASH_SOURCE[0]}" ]] && here=.
# shellcheck source=SCRIPTDIR/wine-prefix.sh
source "$here/wine-prefix.sh"

build=""
if [[ ${1:-} == --build-dir ]]; then
    build=$2
    shift 2
fi
[[ $# -ge 1 ]] || { echo "usage: $0 [--build-dir <dir>] <program.exe> [args...]" >&2; exit 2; }
program=$1
shift
[[ -f $program ]] || { echo "wine-run: no such program: $program" >&2; exit 2; }

# A program run by hand: the nearest folder above it with a CMakeCache.txt,
# leaving out try_compile's own projects under CMakeFiles.
if [[ -z $build ]]; then
    dir=$(cd "$(dirname "$program")" && pwd)
    while [[ $dir != / ]]; do
        if [[ -f $dir/CMakeCache.txt && $dir != */CMakeFiles/* ]]; then
            build=$dir
            break
        fi
        dir=$(dirname "$dir")
    done
    [[ -n $build ]] || { echo "wine-run: $program is not inside a build folder; pass --build-dir" >&2; exit 2; }
fi

zw_find_wine

# The PE header says which loader the program needs: the 64-bit one cannot
# start a 32-bit program in-process, and going through it costs a re-exec.
# One od call: the header offset (at 60) and, usually within the first 1 KiB,
# the machine field that follows the "PE\0\0" signature.
read -r -d '' -a head < <(od -An -v -t u1 -N 1024 "$program") || true
pe=$((head[60] | head[61] << 8 | head[62] << 16 | head[63] << 24))
if ((pe + 5 < ${#head[@]})); then
    machine=$((head[pe + 4] | head[pe + 5] << 8))
else
    read -r machine < <(od -An -t u2 -j $((pe + 4)) -N 2 "$program")
fi
case $machine in
    34404) loader=$ZW_WINE64 ;; # 0x8664, x64
    332)                        # 0x014c, x86
        loader=$ZW_WINE32
        if ! zw_can_run_32; then
            echo "wine-run: skipped ${program##*/}: this host cannot execute 32-bit x86 binaries, which Wine needs for 32-bit programs" >&2
            exit 77
        fi
        ;;
    *) echo "wine-run: $program is not an x86 or x64 Windows program (machine $machine)" >&2; exit 2 ;;
esac

zw_select "$build"
zw_ensure

# The project's shim DLLs beside the test programs replace the system ones;
# "n,b" falls back to Wine's own when a shim is absent.
overrides="mscoree,mshtml=;setupapi,hid,winscard,winusb,iphlpapi=n,b"
[[ -n ${ZIMO_WINEDLLOVERRIDES:-} ]] && overrides+=";$ZIMO_WINEDLLOVERRIDES"
export WINEDLLOVERRIDES=$overrides

# The program writes to files, not to our stdout/stderr: processes Wine
# starts on its behalf (explorer for a desktop window, services) outlive it
# and would keep CTest's pipes open. tail streams the files as they grow, so
# a test that CTest kills on timeout still shows how far it got, and ends
# as soon as the program does (it polls for that every 20 ms). The files
# live in the build folder, so even those of a killed run go away with it.
[[ -d $ZW_BUILD/.wine-run ]] || mkdir -p "$ZW_BUILD/.wine-run"
out=$ZW_BUILD/.wine-run/$$.$RANDOM
# shellcheck disable=SC2317  # run from the trap
cleanup() { rm -f "$out.stdout" "$out.stderr"; }
trap cleanup EXIT
set -o noclobber
: >"$out.stdout"
: >"$out.stderr"
set +o noclobber

locale=()
[[ -n ${ZIMO_WINE_LOCALE:-} ]] && locale=(env "LC_ALL=$ZIMO_WINE_LOCALE")
# ZIMO_LOOPBACK_LOCK (a lock file; CTest sets it for the tests that serve
# the manager's host-wide delegation port): this script holds it while the
# program runs, unless the prefix has a loopback of its own
# (zw_own_loopback). The program
# does not get the descriptor: what Wine starts for it and leaves running
# must not keep the lock.
lock_fd=
if [[ -n ${ZIMO_LOOPBACK_LOCK:-} ]] && ! zw_own_loopback; then
    exec {lock_fd}>>"$ZIMO_LOOPBACK_LOCK"
    flock "$lock_fd"
fi
if [[ -n $lock_fd ]]; then
    "${locale[@]}" "${ZW_LAUNCH[@]}" "$loader" "$program" "$@" </dev/null >>"$out.stdout" 2>>"$out.stderr" {lock_fd}>&- &
else
    "${locale[@]}" "${ZW_LAUNCH[@]}" "$loader" "$program" "$@" </dev/null >>"$out.stdout" 2>>"$out.stderr" &
fi
pid=$!
tail -q -s 0.02 --pid="$pid" -n +1 -f "$out.stdout" &
tail_out=$!
tail -q -s 0.02 --pid="$pid" -n +1 -f "$out.stderr" >&2 &
tail_err=$!

# On an interrupt, end the program rather than leave it running.
# shellcheck disable=SC2317  # run from the trap
stop_program() {
    kill -TERM "$pid" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.5
    done
    kill -KILL "$pid" 2>/dev/null || true
}
trap 'stop_program' TERM INT HUP

set +e
while :; do
    wait "$pid"
    rc=$?
    kill -0 "$pid" 2>/dev/null || break
done
wait "$tail_out" "$tail_err"
set -e
trap - TERM INT HUP
# A program that ends before it writes anything (killed, or ended by Wine's
# loader while it starts) would otherwise leave a failed test with no word
# at all. Wine's exit status is the low byte of the process's exit code, or
# 1 where that byte is 0.
if ((rc != 0)) && [[ ! -s $out.stdout && ! -s $out.stderr ]]; then
    printf 'wine-run: %s ended with status %d (0x%X) before writing anything\n' "${program##*/}" "$rc" "$rc" >&2
fi
exit "$rc"
