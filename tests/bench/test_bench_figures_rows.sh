#!/usr/bin/env bash
# tools/bench-figures.sh's rows from benchmark output as Wine prints it (CR
# LF line ends), without running a benchmark: the script runs from a copy
# of the tree whose tools/wine-run.sh and native benchmark print canned
# figure lines. Each row must be one line of the table's six columns, a
# reference row's empty goal and verdict the table's dash; a goal "met" by a
# negative figure has no verdict; a row that cannot be one line fails the
# run before a table is written. A run of every
# benchmark writes the whole table into the document; a later --only run
# merges its rows into it, and the table names both runs. Last, the prose
# of DEVELOPING.md, README.md and the pages under docs/ holds no measured
# figure: those live in the generated table alone.
#
#   test_bench_figures_rows.sh <source root>
set -euo pipefail

ROOT=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tools" "$work/build/bench/bin"
cp "$ROOT/tools/bench-figures.sh" "$work/tools/"

# What every benchmark prints: two goal lines, one of them "met" by a
# negative cost, and one reference line, CR LF.
cat >"$work/figures.txt" <<'EOF'
Running the benchmark
goal | Shell and frame over the core | 99.6 % (470 us against 1.5 us a call) | < 5 % | not met
goal | CPU of the wait after a command | -85 us (422 against 507 us an exchange) | <= 500 us | met
figure | The device lock's part of a call | 84.6 % (584 of 690 us) | - | -
EOF
sed -i 's/$/\r/' "$work/figures.txt"
printf '#!/bin/sh\ncat "%s"\n' "$work/figures.txt" >"$work/tools/wine-run.sh"
cp "$work/tools/wine-run.sh" "$work/build/bench/bin/zimo_crypto_bench"
chmod +x "$work/tools/wine-run.sh" "$work/build/bench/bin/zimo_crypto_bench"

fail() { echo "FAIL: $*" >&2; exit 1; }

# One benchmark's rows (--only prints the table and leaves the document).
table=$("$work/tools/bench-figures.sh" --no-build --only bench_provider 2>/dev/null)
rows=$(grep '`bench_provider`' <<<"$table") || fail "no rows: $table"
[[ $(wc -l <<<"$rows") == 3 ]] || fail "not three rows: $rows"
if grep -q $'\r' <<<"$table"; then fail "a carriage return in the table"; fi
while IFS= read -r row; do
    [[ $(awk -F'|' '{ print NF }' <<<"$row") == 8 && $row == '| '*' |' ]] || fail "not one row of six columns: $row"
done <<<"$rows"
grep -qx '| Shell and frame over the core | `bench_provider` | < 5 % | 99.6 % (470 us against 1.5 us a call) | not met | .* |' \
    <<<"$(sed 's/| run 1: [0-9.]*\/[0-9.]*\/[0-9.]* |$/| .* |/' <<<"$rows")" || fail "the goal row: $rows"
grep -q "^| The device lock's part of a call | \`bench_provider\` | — | 84.6 % (584 of 690 us) | — | " <<<"$rows" ||
    fail "the reference row's goal and verdict are not the table's dash: $rows"
grep -q '^| CPU of the wait after a command | `bench_provider` | ≤ 500 us | -85 us (422 against 507 us an exchange) | no verdict: negative figure | ' \
    <<<"$rows" || fail "a goal met by a negative figure: $rows"

# A run of every benchmark writes the whole table between the document's
# markers; an --only run then merges its rows, the others staying as the
# first run wrote them, and each row says which run it came from.
printf 'Before\n<!-- figures table: x -->\nold\n<!-- figures table end -->\nAfter\n' >"$work/FIGURES.md"
"$work/tools/bench-figures.sh" --no-build --doc "$work/FIGURES.md" 2>/dev/null || fail "the full run failed"
[[ $(grep -c '| run 1: ' "$work/FIGURES.md") == 42 ]] || fail "not three rows of each of 14 runs: $(cat "$work/FIGURES.md")"
grep -q '^Run 1: .* one run of every benchmark' "$work/FIGURES.md" || fail "the run is not named: $(cat "$work/FIGURES.md")"
sed -i 's/99.6 %/42.0 %/' "$work/figures.txt"
"$work/tools/bench-figures.sh" --no-build --only bench_delegation --doc "$work/FIGURES.md" >/dev/null 2>&1 ||
    fail "the --only run failed"
merged=$(cat "$work/FIGURES.md")
[[ $(grep -c '| run 1: ' <<<"$merged") == 39 && $(grep -c '`bench_delegation` .*| run 2: ' <<<"$merged") == 3 ]] ||
    fail "the --only run's rows are not merged: $merged"
grep -q '^Run 2: .*`--only bench_delegation`' <<<"$merged" || fail "the second run is not named: $merged"
grep -q '`bench_provider` | < 5 % | 99.6 %' <<<"$merged" || fail "another benchmark's rows changed: $merged"
grep -q '`bench_delegation` | < 5 % | 42.0 %' <<<"$merged" || fail "the --only run's figures are not in: $merged"
[[ $(head -1 <<<"$merged") == Before && $(tail -1 <<<"$merged") == After && $merged != *old* ]] ||
    fail "the document around the table changed: $merged"

# A row that would spill out of the table (a separator inside a figure's
# name): the run fails before it writes a table.
sed -i 's/^goal | Shell and frame/goal | Shell|frame/' "$work/figures.txt"
if out=$("$work/tools/bench-figures.sh" --no-build --only bench_provider 2>"$work/err"); then
    fail "a row of seven columns was written: $out"
fi
grep -q 'not one line of 6 columns' "$work/err" || fail "no word of the bad row: $(cat "$work/err")"
# Measured figures in a document's prose, one "line: figure" each: outside
# the generated figures table, fenced blocks and code spans (a span may
# wrap), each shape the table's measured column prints: a number with a
# unit of time, a rate (any unit a second), a share (%, ‰, per cent) or a
# ratio (2.78x; also a range or list of numbers ending in one of these), a
# fraction of cores, numbers joined by "/", or a load. A constant of the
# code is named in a code span or written without its value; a measurement
# is read from the table, never typed.
#   prose_figures all|pages FILE
# "pages" (README.md and the pages under docs/, which tell users the
# product's own time-outs and waits): a whole number of ms, seconds,
# minutes or hours is such a time and passes; a time with a fraction, in
# us or ns, and every other shape is still a measurement.
prose_figures() {
    perl -CSD -e '
        my $pages = shift @ARGV eq "pages";
        local $/;
        my $text = <>;
        my @lines = split /\n/, $text, -1;
        my ($table, $fence) = (0, 0);
        for (@lines) {
            if (/^<!-- figures table: /) { $table = 1; $_ = ""; next }
            if (/^<!-- figures table end -->/) { $table = 0; $_ = ""; next }
            if (/^\s*```/) { $fence = !$fence; $_ = ""; next }
            $_ = "" if $table || $fence;
        }
        $text = join "\n", @lines;
        $text =~ s/`([^`]*)`/"\n" x ($1 =~ tr|\n||)/ge;
        my $n = qr/[-−]?\d[\d,]*(?:\.\d+)?/;
        my $fraction = qr/[-−]?\d[\d,]*\.\d+/;
        my $figure = qr{
              (?<![\w.])$n(?:\s*(?:to|and|–|-)\s*$n)*\s*
                (?:%|‰|per\s*cent\b|percent\b|ms\b|µs\b|us\b|ns\b|s\b|sec\b|seconds?\b|min\b|minutes?\b|hours?\b
                  |times\b|(?:[A-Za-z]+\s*)?(?:/s\b|per\s+second\b))
            | (?<![\w.])$n[x×](?![\w%])
            | (?<![\w.])$fraction\s*(?:cores?\b|of\s+(?:a|one)\s+core\b)
            | (?<![\w.])$n\s*/\s*$n(?![\w.])
            | \bloads?\s+(?:averages?\s+)?(?:of\s+)?$n
        }x;
        my $kept_time = qr/\d\s*(?:ms|s|sec|seconds?|min|minutes?|hours?)$/;
        my $line = 0;
        for my $l (split /\n/, $text, -1) {
            ++$line;
            while ($l =~ /($figure)/g) {
                my $found = $1;
                next if $pages && $found =~ $kept_time && $found !~ /\d\.\d/;
                print "$line: $found\n";
            }
        }' "$1" "$2"
}

# The check itself: figures in the table, in code spans and in a fence pass;
# each shape of figure in prose is found, and a whole count of cores, a
# formula's "x" and a hexadecimal number are not figures.
cat >"$work/prose.md" <<'EOF'
Prose naming `kInputIdleWaitMs` (`3000`, a `--share_calls=300` of
`build/x86_64`) and the row `CSP: 95 %`, 20 rounds of 300 calls.
```
time: 12.5 s
```
<!-- figures table: x -->
| a | `b` | ≥ 95 % | 93.8 % (205/215 us) | not met | run 1: 75/80/94 |
<!-- figures table end -->
at 93.8 % and 89.6 %, 355/430 µs
beside 1,200 exchanges/s at load 75 to 94, 0.16 times one, in 2.4 ms
a ratio of 2.78x, 314.9 MB/s and 825.1/s, 0.71 cores busy, 0.2 of one core
that is 5.8 per cent more, 12 percent of 454 us, 3 ns
on 2 cores, 4 x N turns of a 350 x 240 page, 0x8010000a
EOF
found=$(prose_figures all "$work/prose.md")
expected=$'9: 93.8 %\n9: 89.6 %\n9: 355/430\n10: 1,200 exchanges/s\n10: load 75\n10: 0.16 times\n10: 2.4 ms'
expected+=$'\n11: 2.78x\n11: 314.9 MB/s\n11: 825.1/s\n11: 0.71 cores\n11: 0.2 of one core'
expected+=$'\n12: 5.8 per cent\n12: 12 percent\n12: 454 us\n12: 3 ns'
[[ $found == "$expected" ]] || fail "the prose check found: $found"
# A user's page: the product's whole-number time-outs pass, measurements
# of every shape do not.
cat >"$work/page.md" <<'EOF'
Each answer is awaited for at most 2 s, an idle connection 10 minutes,
a wait of 500 ms; a call with no manager failed after 0.8-5.3 s,
another took 454 us, 2.78x the rate, at 5.8 %.
EOF
found=$(prose_figures pages "$work/page.md")
[[ $found == $'2: 0.8-5.3 s\n3: 454 us\n3: 2.78x\n3: 5.8 %' ]] || fail "the pages check found: $found"
found=$(prose_figures all "$ROOT/DEVELOPING.md")
[[ -z $found ]] || fail "DEVELOPING.md's prose holds measured figures (name the table's rows instead):
$found"
for page in "$ROOT/README.md" "$ROOT"/docs/*.md; do
    [[ -f $page ]] || continue
    found=$(prose_figures pages "$page")
    [[ -z $found ]] || fail "${page#"$ROOT"/}'s prose holds measured figures (name DEVELOPING.md's table rows instead):
$found"
done

echo "bench-figures.sh writes one six-column row per figure from CR LF output and refuses a row that is not"
