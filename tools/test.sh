#!/usr/bin/env bash
# The whole check, as CI runs it: install what is missing, build the three
# builds, run every build's tests, and say what passed.
#
#   tools/test.sh [native|x86_64|i686]...
#
# Without a lane name it runs all three, as CI does; with names it builds
# and tests those lanes only (in the order below, whatever order they are
# named in), and the summary names the lanes that were not asked for, so
# its counts are those of the chosen lanes alone.
#
# Per build, the tests run in one CTest run, under xvfb-run when the build
# has tests labelled "gui": those run one at a time in Wine's X11 prefix,
# beside the others in its null-driver prefix.
# The x86_64 build comes first and its tests run while the other builds
# compile: much of a Windows test's time is spent waiting for Wine's server
# and for other processes, which the compilers fill. The native tests (no
# Wine) likewise run while i686 compiles. Background output is shown when
# it ends, so nothing interleaves. The i686 tests run after the x86_64 ones,
# never beside them: both would serve the same host-wide loopback port. The
# i686 test programs are built and linked on every host (tools/build.sh), so
# a compile error at either width fails the run anywhere; where this host
# cannot run 32-bit programs the summary says, on a line of its own above the
# counts, that the lane's tests were not run and why.
# Exits non-zero if anything failed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc)
LANES=(x86_64 native i686)  # every lane, in the order they run

usage() {
    echo "usage: tools/test.sh [native|x86_64|i686]...  (no name: every lane)"
}
asked=()
for arg in "$@"; do
    case $arg in
        native|x86_64|i686) asked+=("$arg") ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
BUILDS=()          # the lanes this run builds and tests
not_asked=()       # the lanes left out by the command line
for b in "${LANES[@]}"; do
    if ((${#asked[@]} == 0)) || [[ " ${asked[*]} " == *" $b "* ]]; then
        BUILDS+=("$b")
    else
        not_asked+=("$b")
    fi
done
LOGDIR=$(mktemp -d "${TMPDIR:-/tmp}/zimo-test.XXXXXX")
lanes=()       # process groups of the test passes running in the background
laned=()       # their builds, in the order their output is shown

# shellcheck disable=SC2317  # run from the trap
stop_wine() {
    local b
    for b in "${BUILDS[@]}"; do
        [[ $b == native ]] || "$ROOT/tools/wine-prefix.sh" stop "$ROOT/build/$b" || true
    done
}
# shellcheck disable=SC2317  # run from the trap
on_exit() {
    # An interrupted run must not leave the background tests running.
    local lane
    for lane in "${lanes[@]}"; do
        if kill -0 "$lane" 2>/dev/null; then
            kill -TERM -- "-$lane" 2>/dev/null || kill -TERM "$lane" 2>/dev/null || true
            wait "$lane" 2>/dev/null || true
        fi
    done
    stop_wine
    rm -rf "$LOGDIR"
}
# Nothing of Wine may outlive the run, however it ends.
trap on_exit EXIT

# Only the x86_64 libraries before the first build: the i686 ones are built
# by the i686 build, while the x86_64 tests run, where on a machine of few
# cores they no longer hold up everything behind them. Without the x86_64
# lane none: the build of a Windows lane builds what its target lacks.
if [[ " ${BUILDS[*]} " == *" x86_64 "* ]]; then
    "$ROOT/tools/setup.sh" x86_64-w64-mingw32
else
    "$ROOT/tools/setup.sh" --packages-only
fi

# pass <build> <what> <live|quiet> <command...>: one CTest run, its output
# kept for the counts (and shown as it comes when live), its exit status
# beside it, its name added to the build's list of passes.
pass() {
    local build=$1 what=$2 mode=$3 rc
    shift 3
    local log=$LOGDIR/$build-$what.log
    echo "$what" >>"$LOGDIR/$build.passes"
    set +e
    if [[ $mode == live ]]; then
        echo
        echo "=== $build: $what tests ==="
        "$@" 2>&1 | tee "$log"
        rc=${PIPESTATUS[0]}
    else
        "$@" >"$log" 2>&1
        rc=$?
    fi
    set -e
    echo "$rc" >"$log.rc"
}

# test_build <build> <live|quiet>: the build's tests, in one CTest run.
test_build() {
    local b=$1 mode=$2 dir=$ROOT/build/$1 gui why
    # A lane this host cannot run is named in the summary with the reason,
    # whether or not its test programs were built.
    if [[ $b == i686 ]] && ! why=$("$ROOT/tools/wine-prefix.sh" can-run-32 2>&1); then
        echo "lane skipped: i686 (32-bit Windows): ${why:-this host cannot run 32-bit programs}; its deliverables and test programs were built and linked, its tests not run" \
            >"$LOGDIR/$b.skipped"
        return
    fi
    if [[ $(sed -n 's/^ZIMO_TESTS:BOOL=//p' "$dir/CMakeCache.txt") == OFF ]]; then
        echo "lane skipped: $b: configured without test programs (ZIMO_TESTS=OFF in $dir)" >"$LOGDIR/$b.skipped"
        return
    fi
    gui=$(ctest --test-dir "$dir" -N -L gui | sed -n 's/^Total Tests: //p')
    if [[ ${gui:-0} -eq 0 ]]; then
        if [[ $b != native ]] && ! "$ROOT/tools/wine-prefix.sh" ensure "$dir"; then
            echo "cannot set up the Wine prefix of $dir" >"$LOGDIR/$b.failed"
            return
        fi
        pass "$b" all "$mode" ctest --test-dir "$dir" --output-on-failure -j"$JOBS"
        [[ $b == native ]] || "$ROOT/tools/wine-prefix.sh" stop "$dir"
        return
    fi
    # The picture tests run one at a time per X display, in two lanes (two
    # displays, a Wine prefix each), beside the rest (their display locks,
    # see cmake/ZimoCommon.cmake), so the run holds two lanes more than
    # there are cores: they mostly wait for windows to settle. That needs a
    # loopback of their prefixes' own (both kinds serve the host-wide
    # delegation port); where the host cannot give one, they run after the
    # rest, one at a time on one display. The prefixes are made and their
    # servers warmed before the tests start, not by whichever tests come
    # first (on a fresh machine that took minutes of their time-outs, with
    # the other tests queued behind it); the X11 prefixes' servers are
    # started inside this X session and stopped before the session ends.
    # The lane shown live runs alone, after every build: most of its
    # tests wait on Wine, on windows and on one another's processes, with
    # the processor idle, so it holds two lanes more again.
    local jobs=$((JOBS + 2)) together=1
    [[ $mode == live ]] && jobs=$((JOBS + 4))
    if [[ ${ZIMO_WINE_OWN_NETWORK:-1} == 0 ]] || ! "$ROOT/tools/wine-prefix.sh" separate-networks; then
        jobs=$JOBS together=0
    fi
    # shellcheck disable=SC2016  # expanded by the inner shell
    pass "$b" all "$mode" xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
        second=
        if (($4)); then
            # The second lane'"'"'s display: a server of its own, which picks a
            # free display number and says which.
            number=$(mktemp)
            Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number" 2>/dev/null &
            second=$!
            for _ in $(seq 300); do [[ -s $number ]] && break; sleep 0.1; done
            if [[ -s $number ]]; then
                export ZIMO_XVFB2_DISPLAY=:$(tr -d "[:space:]" <"$number")
            else
                echo "no second X display: the picture tests share one" >&2
                kill "$second" 2>/dev/null
                second=
            fi
            rm -f "$number"
        fi
        # The three prefixes are made side by side: each has its own lock
        # and server, and a new one spends much of its minute waiting. The
        # two X11 ones are copies of one template: where there is none yet,
        # the first makes it while the other waits.
        made=()
        for display in null xvfb xvfb2; do
            ZIMO_WINE_DISPLAY=$display "$3/tools/wine-prefix.sh" ensure "$1" &
            made+=($!)
        done
        for pid in "${made[@]}"; do wait "$pid" || exit 1; done
        if [[ -n $second ]]; then
            ctest --test-dir "$1" --output-on-failure -j"$2"
            rc=$?
        else
            ctest --test-dir "$1" --output-on-failure -j"$2" -LE gui
            rc=$?
            ctest --test-dir "$1" --output-on-failure -j1 -L gui || rc=$?
        fi
        "$3/tools/wine-prefix.sh" stop "$1"
        [[ -n $second ]] && kill "$second" 2>/dev/null
        exit $rc' _ "$dir" "$jobs" "$ROOT" "$together"
}

# build <build>: builds it, or records that it failed (its tests then do not run).
build() {
    if "$ROOT/tools/build.sh" "$1"; then
        return 0
    fi
    echo "build failed" >"$LOGDIR/$1.failed"
    return 1
}

# background <build>: its test passes in the background.
background() {
    echo "=== $1: tests running in the background; their output follows the builds ==="
    set -m  # its own process group, so that an interrupt ends all of it
    test_build "$1" quiet &
    lanes+=($!)
    laned+=("$1")
    set +m
}

for b in "${BUILDS[@]}"; do
    build "$b" || continue
    case $b in
        x86_64|native) background "$b" ;;
    esac
done
for i in "${!lanes[@]}"; do
    wait "${lanes[$i]}" || true
    while read -r what; do
        echo
        echo "=== ${laned[$i]}: $what tests ==="
        cat "$LOGDIR/${laned[$i]}-$what.log"
    done < <(cat "$LOGDIR/${laned[$i]}.passes" 2>/dev/null)
done
lanes=()
for b in "${BUILDS[@]}"; do
    case $b in
        x86_64|native) ;;
        *) [[ -f $LOGDIR/$b.failed ]] || test_build "$b" live ;;
    esac
done

total=0 failed=0 skipped=0 status=0
results=()
lanes_skipped=()

# Adds one CTest run's counts, read from its summary, to the totals.
count() {
    local log=$1 t f s
    # Every CTest summary of the log (a build's run may be two).
    t=$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests\{0,1\} failed out of \([0-9]*\)$/\1/p' "$log" |
        awk '{ n += $1 } END { print n + 0 }')
    f=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of [0-9]*$/\1/p' "$log" |
        awk '{ n += $1 } END { print n + 0 }')
    s=$(grep -c '^[[:space:]]*[0-9]* - .* (Skipped)$' "$log" || true)
    total=$((total + ${t:-0}))
    failed=$((failed + ${f:-0}))
    skipped=$((skipped + ${s:-0}))
}

for b in "${BUILDS[@]}"; do
    if [[ -f $LOGDIR/$b.failed ]]; then
        status=1
        results+=("$b: FAILED ($(<"$LOGDIR/$b.failed"))")
        continue
    fi
    while read -r what; do
        log=$LOGDIR/$b-$what.log
        count "$log"
        rc=$(cat "$log.rc")
        if ((rc != 0)); then
            status=1
            results+=("$b $what: FAILED (ctest exit $rc)")
        else
            results+=("$b $what: ok")
        fi
    done < <(cat "$LOGDIR/$b.passes" 2>/dev/null)
    [[ -f $LOGDIR/$b.skipped ]] && lanes_skipped+=("$(<"$LOGDIR/$b.skipped")")
done

echo
echo "=== summary ==="
printf '%s\n' "${results[@]}"
((${#lanes_skipped[@]} == 0)) || printf '%s\n' "${lanes_skipped[@]}"
if ((${#not_asked[@]})); then
    echo "lanes not asked for: ${not_asked[*]}; neither built nor tested by this run"
fi
echo "total: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
exit "$status"
