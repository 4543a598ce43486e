#!/usr/bin/env bash
# Runs any Windows program under Wine against simulated tokens: starts a
# simulated token server with the tokens asked for, registers the provider
# in the build's Wine prefix, runs the program with the shim DLLs in front
# of the platform's hid, setupapi, winscard and winusb, prints the tokens'
# decoded command logs when asked, and stops the server when the program
# ends (also when it crashes or this script is interrupted).
#
#   tools/sim-run.sh [--build-dir DIR] [--token FAMILY[:TRANSPORT[:COUNT]]]...
#                    [--key CONTAINER] [--log] [--] PROGRAM.exe [ARGS...]
#
#   --token    sm2 or rsa, then hid (default), ccid, winusb or msc, then a
#              count from 1 to 16 (default 1); repeatable; default one SM2
#              token over HID
#   --key      puts a signature key pair (SM2, or RSA-2048 on an RSA token)
#              with a certificate OpenSSL issued for it into this container
#              of the first token
#   --log      prints every command the tokens were sent, decoded, at the end
#   --build-dir  the 64-bit build (default build/x86_64 of this tree), built
#              with tools/build.sh x86_64
#
# The program is a 64-bit Windows executable. It runs from a folder of its
# own that links to everything beside it in its real folder, plus the shim
# DLLs: Wine loads them only from the program's folder. Its exit status is
# this script's; 2 means a usage error or a program that does not exist.
set -euo pipefail
# The program may want the host's network, even in the X11 prefix (which
# otherwise gets a loopback of its own for the picture tests).
export ZIMO_WINE_OWN_NETWORK=${ZIMO_WINE_OWN_NETWORK:-0}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

usage() {
    sed -n '9,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

build=$root/build/x86_64
launcher_args=()
while [[ $# -gt 0 ]]; do
    case $1 in
        --build-dir) [[ $# -ge 2 ]] || usage; build=$2; shift 2 ;;
        --token | --key) [[ $# -ge 2 ]] || usage; launcher_args+=("$1" "$2"); shift 2 ;;
        --log) launcher_args+=("$1"); shift ;;
        --) shift; break ;;
        -*) echo "sim-run: unknown option $1" >&2; usage ;;
        *) break ;;
    esac
done
[[ $# -ge 1 ]] || usage
program=$1
shift
if [[ ! -f $program ]]; then
    echo "sim-run: no such program: $program" >&2
    exit 2
fi
build=$(cd "$build" 2>/dev/null && pwd) || { echo "sim-run: no build folder $build" >&2; exit 2; }
launcher=$build/bin/zimosimrun.exe
[[ -f $launcher ]] || { echo "sim-run: $launcher missing: run tools/build.sh x86_64 first" >&2; exit 2; }

program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
# Each run has its own staging folder: runs side by side never share one.
stage=$(mktemp -d "$build/.sim-run.XXXXXX")
# shellcheck disable=SC2317  # run from the trap
cleanup() { rm -rf "$stage"; }
trap cleanup EXIT
for entry in "$(dirname "$program")"/* "$(dirname "$program")"/.[!.]*; do
    [[ -e $entry ]] && ln -s "$entry" "$stage/"
done
for dll in hid setupapi winscard winusb; do
    ln -sfn "$build/bin/$dll.dll" "$stage/$dll.dll"
done
winpath="Z:${stage//\//\\}\\$(basename "$program")"

# wine-run.sh puts the shim overrides in the environment the launcher and
# the program inherit; the launcher stops its server before it returns, and
# the server ends by itself should the launcher be killed.
set +e
"$here/wine-run.sh" --build-dir "$build" "$launcher" "${launcher_args[@]}" -- "$winpath" "$@"
rc=$?
set -e
exit "$rc"
