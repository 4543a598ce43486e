#!/usr/bin/env bash
# Where four tokens stop short of four times one, asked of the machine
# rather than of the product: SM2 signatures through the flat API, one
# token each, by whole processes (`bench_p11_sign.exe --lone_signer`, a
# simulator process of its own each), so that nothing of the product is
# shared between them. Each round times one such process alone and then
# four at once, placed three ways on the first four CPUs this script may
# use (`taskset -c 4-7 tools/bench-sign-stacks.sh` uses 4 to 7):
#
#   one prefix      the four in one Wine prefix (one Wine server), on all
#                   four CPUs, as the threads of bench_p11_sign are
#   four prefixes   each in a prefix of its own (a Wine server each), all
#                   on all four CPUs
#   a core each     each in a prefix of its own, its signer, simulator,
#                   Wine server and Wine's services on one CPU of its own;
#                   the lone one on the first CPU
#   one server      the four in one prefix, each signer with its simulator
#                   on one CPU of its own, the one Wine server and Wine's
#                   services on all four
#
# and prints each round's rates and, per placement, the median ratio of
# four to one with its extremes and the median rates. The tagged prefixes (stack2 to stack4) are
# made on first use, about 1.3 GB each.
#
#   tools/bench-sign-stacks.sh [--rounds N] [--seconds S] [--build-dir DIR]
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Wine makes every socket in its server: a server started here must not
# meet another worktree's on the host's loopback.
if [[ -z ${ZIMO_STACKS_OWN_NETWORK:-} ]] && unshare --net sh -c 'ip link set lo up' >/dev/null 2>&1; then
    # shellcheck disable=SC2016  # expanded by the inner shell
    ZIMO_STACKS_OWN_NETWORK=1 exec unshare --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
rounds=3
seconds=5
build=$ROOT/build/x86_64
while (($#)); do
    case $1 in
        --rounds) rounds=$2; shift ;;
        --seconds) seconds=$2; shift ;;
        --build-dir) build=$2; shift ;;
        *) echo "usage: $0 [--rounds N] [--seconds S] [--build-dir DIR]" >&2; exit 2 ;;
    esac
    shift
done
program=$build/bin/bench_p11_sign.exe
[[ -f $program ]] || { echo "bench-sign-stacks: build $build first (tools/build.sh x86_64)" >&2; exit 2; }

# The first four CPUs of this process's own set.
cpus=()
IFS=, read -ra ranges <<< "$(taskset -cp $$ | sed 's/.*: //')"
for range in "${ranges[@]}"; do
    for ((c = ${range%-*}; c <= ${range#*-}; c++)); do cpus+=("$c"); done
done
((${#cpus[@]} >= 4)) || { echo "bench-sign-stacks: needs four CPUs, has ${#cpus[@]}" >&2; exit 2; }
cpus=("${cpus[@]:0:4}")
all=$(IFS=,; echo "${cpus[*]}")
tags=("" stack2 stack3 stack4)
out=$(mktemp -d)
prefix() { ZIMO_WINE_PREFIX_TAG=$1 "$ROOT/tools/wine-prefix.sh" "${@:2}"; }
stop_all() { for t in "${tags[@]}"; do prefix "$t" stop-selected "$build" >/dev/null 2>&1 || true; done; }
trap 'stop_all; rm -rf "$out"' EXIT

# Starts the servers and services of the first prefixes, one CPU list a
# prefix: a server keeps the CPUs it started on, and so do its children.
servers_on() {
    stop_all
    local i=0 list
    for list in "$@"; do
        ZIMO_WINE_PREFIX_TAG=${tags[$i]} taskset -c "$list" "$ROOT/tools/wine-prefix.sh" ensure "$build" >/dev/null ||
            { echo "bench-sign-stacks: prefix ${tags[$i]:-(default)} did not start" >&2; exit 1; }
        i=$((i + 1))
    done
}

# One timed run: "prefix-index:cpus" for each process; prints the summed rate.
run() {
    local start=$(($(date +%s) + 10)) pids=() i=0 spec
    rm -f "$out"/*.txt
    for spec in "$@"; do
        ZIMO_WINE_PREFIX_TAG=${tags[${spec%%:*}]} taskset -c "${spec#*:}" \
            "$ROOT/tools/wine-run.sh" "$program" "--lone_signer=$start,$seconds" >"$out/$i.txt" 2>&1 &
        pids+=($!)
        i=$((i + 1))
    done
    local failed=0
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    if ((failed)); then
        echo "bench-sign-stacks: a signer failed:" >&2
        cat "$out"/*.txt >&2
        exit 1
    fi
    cat "$out"/*.txt | tr -d '\r' | sed -n 's/.*, \([0-9.]*\)\/s.*/\1/p' | awk '{ s += $1 } END { printf "%.1f", s }'
}

declare -A ratios fours ones
placements=("one prefix" "four prefixes" "a core each" "one server")
echo "SM2 signatures per second, flat API, one token a process; four processes against one (load: $(uptime | sed 's/.*average: //'))"
for ((round = 1; round <= rounds; round++)); do
    for placement in "${placements[@]}"; do
        case $placement in
            "one prefix")
                servers_on "$all"
                one=$(run "0:$all")
                four=$(run "0:$all" "0:$all" "0:$all" "0:$all")
                ;;
            "four prefixes")
                servers_on "$all" "$all" "$all" "$all"
                one=$(run "0:$all")
                four=$(run "0:$all" "1:$all" "2:$all" "3:$all")
                ;;
            "a core each")
                servers_on "${cpus[@]}"
                one=$(run "0:${cpus[0]}")
                four=$(run "0:${cpus[0]}" "1:${cpus[1]}" "2:${cpus[2]}" "3:${cpus[3]}")
                ;;
            "one server")
                servers_on "$all"
                one=$(run "0:${cpus[0]}")
                four=$(run "0:${cpus[0]}" "0:${cpus[1]}" "0:${cpus[2]}" "0:${cpus[3]}")
                ;;
        esac
        ratio=$(awk -v a="$four" -v b="$one" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
        ratios[$placement]+="$ratio "
        fours[$placement]+="$four "
        ones[$placement]+="$one "
        printf '  round %d, %-14s four %7.1f/s, one %6.1f/s: %sx\n' "$round" "$placement" "$four" "$one" "$ratio"
    done
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for placement in "${placements[@]}"; do
    # shellcheck disable=SC2086
    read -ra r <<< "$(printf '%s\n' ${ratios[$placement]} | sort -n | tr '\n' ' ')"
    # shellcheck disable=SC2086
    printf '%-14s four against one: %.2fx (rounds %.2f to %.2f; %.0f/s against %.0f/s)\n' "$placement" \
        "$(median "${r[@]}")" "${r[0]}" "${r[-1]}" "$(median ${fours[$placement]})" "$(median ${ones[$placement]})"
done
