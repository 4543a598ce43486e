#!/usr/bin/env bash
# Runs any Windows program under Wine against simulated tokens: starts a
# simulated token server with the tokens asked for, registers the provider
# in the build's Wine prefix, runs the program with the shim DLLs in front
# of the platform's hid, setupapi, winscard and winusb, prints the tokens'
# command logs when asked, and stops the server when the program ends (also
# when it crashes or this script is interrupted).
#
#   tools/sim-run.sh [--build-dir DIR] [--token FAMILY[:TRANSPORT[:COUNT]]]...
#                    [--key CONTAINER] [--log] [--pin-file FILE | --pin - | --pin PIN]
#                    [--choose N] [--state DIR] [--display] [--screenshot FILE]
#                    [--] PROGRAM.exe [ARGS...]
#   tools/sim-run.sh --help
#
#   --token    sm2 or rsa, then hid (default), ccid, winusb or msc, then a
#              count from 1 to 16 (default 1); repeatable; default one SM2
#              token over HID. The provider and the PKCS#11 module read HID
#              tokens only: a token over another transport is there for
#              --key and --state, not for the program
#   --key      puts a signature key pair (SM2, or RSA-2048 on an RSA token)
#              with a certificate OpenSSL issued for it into this container
#              of the first token
#   --log      prints every command the tokens were sent, with its name, at
#              the end
#   --pin-file reads the PIN from FILE, which must be this user's and
#              readable by no one else
#   --pin -    reads the PIN from standard input (from the terminal without
#              echo when it is one)
#   --pin PIN  takes it from the command line, where every user of this host
#              can read it while the run lasts (said on each run)
#              With a PIN, every PIN dialog of the product that the program
#              (or a process it starts) shows is answered with it, typed as
#              key presses; after the token refuses it once, no more are
#              answered
#   --choose   answers the provider's device chooser (two or more HID
#              tokens) with the N-th token it lists, from 1; without it, and
#              with a PIN or a screenshot asked for, the first
#   --state    keeps the tokens from one run to the next in DIR (made if
#              missing, for this user only: it holds their keys and PINs):
#              token n starts as the previous run left it, and --key leaves
#              a kept first token as it is
#   --display  runs the program on a virtual X display of its own (Xvfb), in
#              the build's X11 prefix for sim-run; runs with a display take
#              turns
#   --screenshot  implies --display; saves the screen to FILE (PNG) as each
#              PIN dialog shows and whenever this script gets SIGUSR1
#   --build-dir  the build (default build/x86_64 of this tree for a 64-bit
#              program, build/i686 for a 32-bit one), built with
#              tools/build.sh x86_64 (or i686)
#
# The program runs from a folder of its own that links to everything beside
# it in its real folder, plus the shim DLLs: Wine loads them only from the
# program's folder. Its exit status is this script's; 2 means a usage error
# or a program that does not exist, 77 a 32-bit program on a host that
# cannot run one, 128 + the signal's number an interrupted run (SIGINT,
# SIGTERM or SIGHUP: the program and what it started are ended, the tokens
# saved to --state, the server stopped).
set -euo pipefail
# The program may want the host's network, even in the X11 prefix (which
# otherwise gets a loopback of its own for the picture tests).
export ZIMO_WINE_OWN_NETWORK=${ZIMO_WINE_OWN_NETWORK:-0}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

# The comment block above, from the synopsis to the last option.
print_usage() {
    sed -n '9,/^# The program runs/p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'
}
usage() {
    print_usage >&2
    exit 2
}

build=""
launcher_args=()
# The PIN lives in this shell's memory only: it reaches the launcher in a
# file only this user can open, which the launcher deletes as it reads it;
# never an environment or another process's command line.
pin=""
pin_source=""
display=0
screenshot=""
state=""
# Reads a whole first line, also one without a newline at its end.
read_pin_line() { IFS= read -r pin || [[ -n $pin ]]; }
while [[ $# -gt 0 ]]; do
    case $1 in
        -h | --help) print_usage; exit 0 ;;
        --build-dir) [[ $# -ge 2 ]] || usage; build=$2; shift 2 ;;
        --token | --key | --choose) [[ $# -ge 2 ]] || usage; launcher_args+=("$1" "$2"); shift 2 ;;
        --log) launcher_args+=("$1"); shift ;;
        --pin-file)
            [[ $# -ge 2 && -n $2 && -z $pin_source ]] || usage
            file=$2
            shift 2
            [[ -f $file && -r $file ]] || { echo "sim-run: no PIN file $file" >&2; exit 2; }
            # Asked of the file itself, not of a link to it.
            read -r mode owner < <(stat -L -c '%a %u' -- "$file")
            if [[ $owner != "$(id -u)" ]] || ((8#$mode & 8#077)); then
                echo "sim-run: $file is open to other users (mode $mode): a PIN file is this user's alone (chmod 600)" >&2
                exit 2
            fi
            read_pin_line <"$file" || true
            pin_source=file
            ;;
        --pin)
            [[ $# -ge 2 && -n $2 && -z $pin_source ]] || usage
            if [[ $2 == - ]]; then
                if [[ -t 0 ]]; then
                    read -r -s -p "PIN: " pin || true
                    echo >&2
                else
                    read_pin_line || true
                fi
                pin_source=input
            else
                pin=$2
                pin_source=argument
            fi
            shift 2
            ;;
        --state) [[ $# -ge 2 && -n $2 ]] || usage; state=$2; shift 2 ;;
        --display) display=1; shift ;;
        --screenshot) [[ $# -ge 2 && -n $2 ]] || usage; screenshot=$2; display=1; shift 2 ;;
        --) shift; break ;;
        -*) echo "sim-run: unknown option $1" >&2; usage ;;
        *) break ;;
    esac
done
if [[ -n $pin_source && -z $pin ]]; then
    echo "sim-run: the PIN is empty" >&2
    exit 2
fi
if [[ $pin_source == argument ]]; then
    echo "sim-run: warning: --pin PIN is on this script's command line, which every user of this host can read while the run lasts; --pin-file FILE or --pin - keep it out of sight" >&2
fi
[[ $# -ge 1 ]] || usage
program=$1
shift
if [[ ! -f $program ]]; then
    echo "sim-run: no such program: $program" >&2
    exit 2
fi

# The program's width picks the build: the PE header's machine field.
pe_machine() {
    local offset
    offset=$(od -An -t u4 -j 60 -N 4 "$1" 2>/dev/null | tr -d ' ')
    [[ -n $offset ]] && od -An -t u2 -j $((offset + 4)) -N 2 "$1" 2>/dev/null | tr -d ' '
}
case $(pe_machine "$program") in
    34404) width=x86_64 ;;
    332) width=i686 ;;
    *) echo "sim-run: $program is not an x86 or x64 Windows program" >&2; exit 2 ;;
esac
# No build can help a host that runs no 32-bit programs: say so first.
if [[ $width == i686 ]] && ! why=$("$here/wine-prefix.sh" can-run-32 2>&1); then
    echo "sim-run: skipped: $program is a 32-bit program and this host cannot run one${why:+ ($why)}" >&2
    exit 77
fi
[[ -n $build ]] || build=$root/build/$width
build_dir=$build
build=$(cd "$build_dir" 2>/dev/null && pwd) || {
    echo "sim-run: no build folder $build_dir: run tools/build.sh $width first, or name one with --build-dir" >&2
    exit 2
}
launcher=$build/bin/zimosimrun.exe
[[ -f $launcher ]] || { echo "sim-run: $launcher missing: run tools/build.sh $width first" >&2; exit 2; }
if [[ $(pe_machine "$launcher") != $(pe_machine "$program") ]]; then
    echo "sim-run: $build is not the $width build a program of this width runs against" >&2
    exit 2
fi

program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
# Each run has its own folder (mode 0700, mktemp's): runs side by side
# never share one. The program's staging folder is inside it, beside the
# files only the launcher reads.
run_dir=$(mktemp -d "$build/.sim-run.XXXXXX")
stage=$run_dir/program
mkdir "$stage"
xvfb=""
# shellcheck disable=SC2317  # run from the trap
cleanup() {
    rm -rf "$run_dir"
    if [[ -n $xvfb ]]; then
        # Only sim-run's own X11 prefix: the build's other prefixes may be
        # serving other programs (a test run) at this moment.
        ZIMO_WINE_DISPLAY=xvfb "$here/wine-prefix.sh" stop-selected "$build" >/dev/null 2>&1 || true
        kill "$xvfb" 2>/dev/null || true
    fi
}
trap cleanup EXIT

if ((display)); then
    # One X11 prefix of sim-run's own (the picture tests keep theirs); its
    # server belongs to one X display, so runs with a display take turns.
    export ZIMO_WINE_PREFIX_TAG=simrun ZIMO_WINE_DISPLAY=xvfb
    # fd 8 holds the turn; no child keeps it (8>&- below).
    exec 8>"$build/.sim-run-display.lock"
    flock 8
    number=$run_dir/display
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number" 2>/dev/null 8>&- &
    xvfb=$!
    for _ in $(seq 300); do [[ -s $number ]] && break; sleep 0.1; done
    [[ -s $number ]] || { echo "sim-run: Xvfb did not start" >&2; exit 1; }
    DISPLAY=:$(tr -d '[:space:]' <"$number")
    export DISPLAY
    rm -f "$number"
    echo "sim-run: display $DISPLAY" >&2
fi
if [[ -n $state ]]; then
    (umask 077 && mkdir -p "$state") || { echo "sim-run: cannot make the state folder $state" >&2; exit 2; }
    chmod 700 "$state"
    state=$(cd "$state" && pwd)
    launcher_args+=(--state "Z:${state//\//\\}")
fi
if [[ -n $screenshot ]]; then
    screenshot=$(cd "$(dirname "$screenshot")" && pwd)/$(basename "$screenshot")
    launcher_args+=(--screenshot "Z:${screenshot//\//\\}")
fi
# One ln for the whole folder (a test program's holds over a hundred
# files): one process each cost seconds a run on a loaded machine.
entries=()
for entry in "$(dirname "$program")"/* "$(dirname "$program")"/.[!.]*; do
    [[ -e $entry ]] && entries+=("$entry")
done
ln -s -t "$stage" -- "${entries[@]}"
ln -sf -t "$stage" -- "$build/bin/hid.dll" "$build/bin/setupapi.dll" "$build/bin/winscard.dll" "$build/bin/winusb.dll"
winpath="Z:${stage//\//\\}\\$(basename "$program")"

# The prefix's server is started here, not by the launcher: it would keep
# the launcher's environment (the run's server id) for good.
"$here/wine-prefix.sh" ensure "$build" >/dev/null 8>&-

# shellcheck disable=SC2317  # run from the trap
take_screenshot() {
    if import -display "$DISPLAY" -window root "$screenshot" 2>/dev/null; then
        echo "sim-run: screen saved to $screenshot" >&2
    else
        echo "sim-run: cannot save the screen to $screenshot" >&2
    fi
}
[[ -n $screenshot ]] && trap take_screenshot USR1

# The PIN goes to the launcher alone: a file in this run's folder (mode
# 0700), made 0600 by a builtin so that no helper process ever holds it,
# which the launcher deletes as it reads it, before anything starts.
if [[ -n $pin ]]; then
    (umask 077 && printf '%s' "$pin" >"$run_dir/pin")
    pin=""
    launcher_args+=(--pin-file "Z:${run_dir//\//\\}\\pin")
fi
# The launcher watches this folder for "stop": an interrupted run ends the
# program and what it started, saves the tokens and stops the server there.
launcher_args+=(--stop-file "Z:${run_dir//\//\\}\\stop")

# wine-run.sh puts the shim overrides in the environment the launcher and
# the program inherit; the launcher stops its server before it returns, and
# the server ends by itself should the launcher be killed. It runs in the
# background so that a signal for a screenshot or an interrupt is taken at
# once.
set +e
"$here/wine-run.sh" --build-dir "$build" "$launcher" "${launcher_args[@]}" -- "$winpath" "$@" 8>&- &
run=$!
signal=0
# shellcheck disable=SC2317  # run from the trap
interrupted() {
    ((signal == 0)) || return 0
    signal=$1
    echo "sim-run: interrupted: ending the program" >&2
    : >"$run_dir/stop"
    # Should the launcher not end by itself, its wine-run.sh ends it.
    (
        trap 'kill "$pause" 2>/dev/null; exit 0' TERM
        sleep 60 &
        pause=$!
        wait "$pause" && kill -TERM "$run" 2>/dev/null
    ) </dev/null >/dev/null 2>&1 8>&- &
    watchdog=$!
}
watchdog=""
trap 'interrupted 2' INT
trap 'interrupted 15' TERM
trap 'interrupted 1' HUP
while :; do
    wait "$run"
    rc=$?
    kill -0 "$run" 2>/dev/null || break
done
[[ -n $watchdog ]] && kill "$watchdog" 2>/dev/null
set -e
((signal == 0)) || exit $((128 + signal))
exit "$rc"
