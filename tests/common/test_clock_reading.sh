#!/usr/bin/env bash
# The clock's reading of the boot (CSPReadClock) must not move while Wine's
# server waits for a processor, as it does on a loaded machine: the
# delegation client reads a drop of it as the clock set back and then does
# not send again a request whose server ended before it went out. The tick
# count stands still meanwhile (Wine's server keeps it), so a reading made
# with it moved by as long as the server stood. Here the probe reads both
# while this script holds the prefix's server still, twice for 400 ms; the
# tick-based spread shows the hold took.
#
#   test_clock_reading.sh <source-tree> <build-dir>
set -euo pipefail

root=${1:?source tree}
build=$(cd "${2:?build dir}" && pwd)
export ZIMO_WINE_PREFIX_TAG=clock-reading
prefix=$build/wineprefix-$ZIMO_WINE_PREFIX_TAG
out=$(mktemp)
fail() { echo "FAIL: $*" >&2; cat "$out" >&2; exit 1; }
cleanup() {
    [[ -n ${server:-} ]] && kill -CONT "$server" 2>/dev/null
    "$root/tools/wine-prefix.sh" stop-selected "$build" >/dev/null 2>&1 || true
    rm -f "$out"
}
trap cleanup EXIT

# The server first, so that the probe's own start is not what is timed.
"$root/tools/wine-prefix.sh" ensure "$build"
set +e
"$root/tools/wine-run.sh" --build-dir "$build" "$build/bin/clock_probe.exe" 5 >"$out" 2>&1 &
probe=$!
set -e
for _ in $(seq 600); do
    grep -q '^ready' "$out" && break
    if ! kill -0 "$probe" 2>/dev/null; then
        wait "$probe" && rc=0 || rc=$?
        # 77: this host cannot run the build's programs.
        [[ $rc == 77 ]] && exit 77
        fail "the probe ended before it was ready"
    fi
    sleep 0.1
done
grep -q '^ready' "$out" || fail "the probe did not start within 60 s"

# The prefix's server: the one whose environment names this prefix.
server=
for pid in $(pgrep -f 'wineserver' || true); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$prefix"; then
        server=$pid
        break
    fi
done
[[ -n $server ]] || fail "no Wine server of $prefix found"
sleep 0.5
for _ in 1 2; do
    kill -STOP "$server"
    sleep 0.4
    kill -CONT "$server"
    sleep 0.6
done
wait "$probe" || fail "the probe failed"

counter=$(tr -d '\r' <"$out" | awk '$1 == "boot-by-counter-spread-ms" {print $2}')
ticks=$(tr -d '\r' <"$out" | awk '$1 == "boot-by-ticks-spread-ms" {print $2}')
[[ -n $counter && -n $ticks ]] || fail "the probe printed no spreads"
echo "boot reading spread while the server stood still: ${counter} ms by the counter, ${ticks} ms by the tick count"
# The hold must show where the tick count is read, or nothing was tested.
(( ticks >= 300 )) || fail "the server's hold did not show in the tick count (${ticks} ms)"
# The client takes less than 100 ms of drop as no set-back.
(( counter < 100 )) || fail "the boot reading moved by ${counter} ms while Wine's server stood still"
