#!/usr/bin/env bash
# The whole check, as CI runs it: install what is missing, build the three
# builds, run every build's tests, and say what passed.
#
#   tools/test.sh
#
# Per build, the tests run in two passes: everything not labelled "gui"
# (Windows programs under Wine with its null display driver), then the "gui"
# tests under xvfb-run, with the wineserver started inside that X session.
# Exits non-zero if anything failed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc)
BUILDS=(native x86_64 i686 fuzz)
LOGDIR=$(mktemp -d "${TMPDIR:-/tmp}/zimo-test.XXXXXX")

# shellcheck disable=SC2317  # run from the trap
stop_wine() {
    local b
    for b in x86_64 i686; do
        "$ROOT/tools/wine-prefix.sh" stop "$ROOT/build/$b" || true
    done
}
# Nothing of Wine may outlive the run, however it ends.
trap 'stop_wine; rm -rf "$LOGDIR"' EXIT

"$ROOT/tools/setup.sh"
"$ROOT/tools/build.sh" "${BUILDS[@]}"

total=0 failed=0 skipped=0 status=0
results=()

# Adds one CTest run's counts, read from its summary, to the totals.
count() {
    local log=$1 t f s
    t=$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests\{0,1\} failed out of \([0-9]*\)$/\1/p' "$log" | tail -n1)
    f=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of [0-9]*$/\1/p' "$log" | tail -n1)
    s=$(grep -c '^[[:space:]]*[0-9]* - .* (Skipped)$' "$log" || true)
    total=$((total + ${t:-0}))
    failed=$((failed + ${f:-0}))
    skipped=$((skipped + ${s:-0}))
}

# run_pass <build> <label> <command...>: one CTest run, its output shown and
# kept for the counts.
run_pass() {
    local build=$1 what=$2 rc
    shift 2
    local log=$LOGDIR/$build-$what.log
    echo
    echo "=== $build: $what tests ==="
    set +e
    "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    set -e
    count "$log"
    if ((rc != 0)); then
        status=1
        results+=("$build $what: FAILED (ctest exit $rc)")
    else
        results+=("$build $what: ok")
    fi
}

for b in "${BUILDS[@]}"; do
    dir=$ROOT/build/$b
    if [[ $b == fuzz ]]; then
        # The fuzz build holds the fuzz targets only; each runs a bounded
        # number of inputs from its seed corpus.
        run_pass "$b" fuzz ctest --test-dir "$dir" --output-on-failure -j"$JOBS" -L fuzz
        continue
    fi
    run_pass "$b" main ctest --test-dir "$dir" --output-on-failure -j"$JOBS" -LE gui
    [[ $b == native ]] || "$ROOT/tools/wine-prefix.sh" stop "$dir"

    gui=$(ctest --test-dir "$dir" -N -L gui | sed -n 's/^Total Tests: //p')
    if [[ ${gui:-0} -gt 0 ]]; then
        # The wineserver for the X11 prefix is started by the first test
        # inside this X session and stopped before the session ends.
        # shellcheck disable=SC2016  # expanded by the inner shell
        run_pass "$b" gui xvfb-run -a -s "-screen 0 1280x1024x24" \
            env ZIMO_WINE_DISPLAY=xvfb bash -c '
                ctest --test-dir "$1" --output-on-failure -j"$2" -L gui
                rc=$?
                [[ $3 == native ]] || "$4/tools/wine-prefix.sh" stop "$1"
                exit $rc' _ "$dir" "$JOBS" "$b" "$ROOT"
    else
        echo "=== $b: no gui tests ==="
    fi
done

echo
echo "=== summary ==="
printf '%s\n' "${results[@]}"
echo "total: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
exit "$status"
