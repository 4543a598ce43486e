#!/usr/bin/env bash
# Runs every benchmark once and writes the figures table of DEVELOPING.md
# from their own output: each line a benchmark prints as
#   goal | <figure> | <measured> | <goal> | met|not met
#   figure | <figure> | <measured> | - | -
# becomes one row, with the benchmark's name and the load (uptime's 1, 5
# and 15 minute averages) when it started. A goal "met" by a measured
# figure that opens with a negative number (a cost read below zero: the
# noise of two figures taken apart) is "no verdict: negative figure"
# instead, whichever benchmark printed it.
#
#   tools/bench-figures.sh [--no-build] [--only NAME]... [--doc FILE]
#
# Builds the optimised native benchmark and the x86_64 build first (unless
# --no-build), runs the Windows benchmarks under Wine (in a network
# namespace of their own where the host gives one, else those that start the
# manager or its delegation server under the loopback lock), and
# keeps each benchmark's whole output in build/figures/<name>.txt (the
# native one's in <name>.native.txt) and its rows, with the run they came
# from, in <name>.rows (<name>.native.rows). The table, every benchmark's
# stored rows, replaces what stands between the two "figures table" markers
# of DEVELOPING.md (or --doc FILE); its header names each run and every row's load column says
# which run it came from. --only: run just the named benchmarks, print
# their rows and merge them into the table with the other benchmarks' rows
# of earlier runs (the file is left as it was while a benchmark has no
# stored rows). About 25 to 40 minutes on 8 cores, most of it the Windows
# benchmarks' alternated rounds.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The manager's delegation server takes a host-wide loopback port, which a
# test or another worktree's run may hold. Where the host allows a network
# namespace (root and iproute2's ip) the whole run goes into one of its own,
# with this build's wineserver started in it (Wine creates every socket in
# its server); elsewhere everything that serves the port takes this lock
# (tools/wine-run.sh takes it when ZIMO_LOOPBACK_LOCK names it, as CTest
# has it do for the tests that serve the port).
LOOPBACK_LOCK=/tmp/zimo-loopback.lock
if [[ -z ${ZIMO_FIGURES_OWN_NETWORK:-} ]] && unshare --net sh -c 'ip link set lo up' >/dev/null 2>&1; then
    ZIMO_FIGURES_OWN_NETWORK=1 exec unshare --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
OUT=$ROOT/build/figures
DOC=$ROOT/DEVELOPING.md
build=1
only=()
while (($#)); do
    case $1 in
        --no-build) build=0 ;;
        --only) only+=("$2"); shift ;;
        --doc) DOC=$2; shift ;;
        *) echo "usage: $0 [--no-build] [--only NAME]... [--doc FILE]" >&2; exit 2 ;;
    esac
    shift
done

# name | how it runs (native, wine, wine-locked) | arguments
BENCHMARKS=(
    "zimo_crypto_bench|native|"
    "zimo_crypto_bench|wine|"
    "bench_hid_path|wine|"
    "bench_apdu_counts|wine|"
    "bench_operator_counts|wine|"
    "bench_flat_api|wine|"
    "bench_transports|wine|"
    "bench_ui_paint|wine|"
    "bench_provider|wine|"
    "bench_provider_sign|wine|"
    "bench_delegation|wine-locked|"
    "bench_p11_find_objects|wine|"
    "bench_p11_sign|wine|"
    "bench_manager|wine-locked|"
)

if ((build)); then
    export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-3}
    "$ROOT/tools/build.sh" bench x86_64
fi
mkdir -p "$OUT"
prefix_tool=$ROOT/tools/wine-prefix.sh
if [[ -n ${ZIMO_FIGURES_OWN_NETWORK:-} && -x $prefix_tool ]]; then
    # A server started outside would keep serving this prefix on the host's
    # network: start one in here, and end it with the run.
    "$prefix_tool" stop "$ROOT/build/x86_64"
    "$prefix_tool" ensure "$ROOT/build/x86_64"
    trap '"$prefix_tool" stop "$ROOT/build/x86_64"' EXIT
fi
started=$(date +%s)
# Nanoseconds: two runs in one second stay apart.
run_id=$(date +%s%N)
if ((${#only[@]})); then
    run_what="\`--only ${only[*]}\`"
else
    run_what="one run of every benchmark"
fi

wanted() {
    ((${#only[@]} == 0)) && return 0
    local n
    for n in "${only[@]}"; do [[ $n == "$1" ]] && return 0; done
    return 1
}

for entry in "${BENCHMARKS[@]}"; do
    IFS='|' read -r name how args <<<"$entry"
    wanted "$name" || continue
    load=$(cut -d' ' -f1-3 /proc/loadavg | tr ' ' '/')
    case $how in
        native) log=$OUT/$name.native.txt; label="$name (native)"
                cmd=("$ROOT/build/bench/bin/$name") ;;
        wine) log=$OUT/$name.txt; label=$name
              cmd=("$ROOT/tools/wine-run.sh" "$ROOT/build/x86_64/bin/$name.exe") ;;
        wine-locked) log=$OUT/$name.txt; label=$name
                     cmd=("$ROOT/tools/wine-run.sh" "$ROOT/build/x86_64/bin/$name.exe")
                     [[ -z ${ZIMO_FIGURES_OWN_NETWORK:-} ]] && cmd=(env "ZIMO_LOOPBACK_LOCK=$LOOPBACK_LOCK" "${cmd[@]}") ;;
    esac
    [[ $name == zimo_crypto_bench && $how == wine ]] && label="$name (x86_64 under Wine)"
    stored=${log%.txt}.rows
    rows=$stored.new
    echo "# run $run_id" >"$rows"
    echo "bench-figures: $label (load $load)" >&2
    t0=$(date +%s)
    # shellcheck disable=SC2086
    if ! "${cmd[@]}" $args >"$log" 2>&1; then
        echo "bench-figures: $label failed, see $log" >&2
        printf '| %s | `%s` | | no figures: the benchmark failed | | %s |\n' "$label" "$name" "$load" >>"$rows"
        mv "$rows" "$stored"
        continue
    fi
    echo "bench-figures: $label took $(($(date +%s) - t0)) s" >&2
    # Escape-free rows: the colour codes some benchmarks print are dropped,
    # and so are the carriage returns of Wine's console output (one left at
    # a line's end would end the row in the middle and keep "-" from
    # matching).
    sed 's/\x1b\[[0-9;]*m//g; s/\r//g' "$log" | awk -F' [|] ' -v bench="$name" -v load="$load" '
        /^(goal|figure) \| / {
            gsub(/>=/, "≥", $4); gsub(/<=/, "≤", $4)
            verdict = $5 == "-" ? "—" : $5
            if (verdict == "met" && $3 ~ /^-[0-9]/) verdict = "no verdict: negative figure"
            printf "| %s | `%s` | %s | %s | %s | %s |\n", $2, bench, ($4 == "-" ? "—" : $4), $3, verdict, load
        }' >>"$rows"
    mv "$rows" "$stored"
done

minutes=$(( ($(date +%s) - started + 59) / 60 ))
echo "$(date -u -d "@$started" '+%Y-%m-%d %H:%M') UTC on $(nproc) cores, $run_what, $minutes min" >"$OUT/run-$run_id.txt"

# Every benchmark's stored rows in the table's order, each row's load column
# prefixed with its run's number, the runs numbered from the earliest. A
# benchmark without stored rows leaves the file alone.
stored_of() {
    if [[ $2 == native ]]; then echo "$OUT/$1.native.rows"; else echo "$OUT/$1.rows"; fi
}
runs=()
missing=()
for entry in "${BENCHMARKS[@]}"; do
    IFS='|' read -r name how args <<<"$entry"
    id=$(sed -n '1s/^# run //p' "$(stored_of "$name" "$how")" 2>/dev/null || true)
    if [[ -z $id || ! -f $OUT/run-$id.txt ]]; then
        missing+=("$name")
    elif (($(wc -l <"$(stored_of "$name" "$how")") > 1)); then
        runs+=("$id")  # a run is named when it has rows in the table
    fi
done
((${#runs[@]})) && mapfile -t runs < <(printf '%s\n' "${runs[@]}" | sort -n -u)
rows=$OUT/rows.txt
: >"$rows"
for entry in "${BENCHMARKS[@]}"; do
    IFS='|' read -r name how args <<<"$entry"
    stored=$(stored_of "$name" "$how")
    id=$(sed -n '1s/^# run //p' "$stored" 2>/dev/null || true)
    [[ -n $id ]] || continue
    for i in "${!runs[@]}"; do
        [[ ${runs[$i]} == "$id" ]] && sed 1d "$stored" | sed "s/| \([^|]*\) |\$/| run $((i + 1)): \1 |/" >>"$rows"
    done
done
table=$OUT/table.md
header="| figure | benchmark | goal | measured | verdict | load |"
# Every row one line with the header's columns: a row with a line break or
# a carriage return in it, cut short or holding a stray separator would
# spill out of the table, so then none is written and the run fails.
columns=$(awk -F'|' '{ print NF - 2 }' <<<"$header")
bad=$(awk -F'|' -v want="$((columns + 2))" \
    '!/^[|] .* [|]$/ || /[[:cntrl:]]/ || NF != want { printf "  row %d: %s\n", NR, $0 }' "$rows")
if [[ -n $bad ]]; then
    echo "bench-figures: rows that are not one line of $columns columns (the file is left as it was; the rows are in $rows):" >&2
    sed "s/\r/\\\\r/g" <<<"$bad" >&2
    exit 1
fi
{
    echo "<!-- figures table: written by tools/bench-figures.sh, do not edit by hand -->"
    echo
    for i in "${!runs[@]}"; do
        echo "Run $((i + 1)): $(cat "$OUT/run-${runs[$i]}.txt")."
    done
    echo
    echo "Load is the row's run and uptime's 1/5/15 minute averages when its benchmark started."
    echo
    echo "$header"
    echo "|---|---|---|---|---|---|"
    cat "$rows"
    echo
    echo "<!-- figures table end -->"
} >"$table"

if ((${#only[@]})); then
    for i in "${!runs[@]}"; do
        [[ ${runs[$i]} == "$run_id" ]] && { grep -F "| run $((i + 1)): " "$rows" || true; }
    done
    if ((${#missing[@]})); then
        echo "bench-figures: no stored rows of ${missing[*]}: the file is left as it was (the table is in $table)" >&2
        exit 0
    fi
fi
# The table between the markers, the rest of the file as it was.
awk -v table="$table" '
    /^<!-- figures table: / { while ((getline line < table) > 0) print line; skip = 1; next }
    /^<!-- figures table end -->/ { skip = 0; next }
    !skip { print }' "$DOC" >"$DOC.new"
if ! grep -q '^<!-- figures table: ' "$DOC"; then
    echo "bench-figures: no figures table markers in $DOC; the table is in $table" >&2
    rm -f "$DOC.new"
    exit 1
fi
mv "$DOC.new" "$DOC"
echo "bench-figures: $DOC updated ($minutes minutes)" >&2
