#!/usr/bin/env bash
# Measures the sentences of Markdown documents, for a reader who wants one
# fact and should not have to read a page for it.
#
#   tools/doc-sentences.sh [--max N] [--list N] [FILE...]
#
# Without files it reads README.md and docs/*.md of this tree. It prints,
# for all the files together, the number of words and sentences and the
# distribution of sentence lengths in words (median, 90th percentile,
# longest, how many run over 40, 60 and 80). --list N prints every sentence
# longer than N words with its file and line. --max N ends with 1 when any
# sentence is longer than N words (and lists them), else 0.
#
# What counts: the prose of paragraphs and list items. Fenced and indented
# code blocks, table rows, headings and HTML comments are left out (a table
# row is a record, not a sentence). A sentence ends at ".", "?" or "!"
# (after any closing bracket, quote or code mark) followed by a blank and a
# capital letter, a digit, a code mark, a quote or an opening bracket, or at
# the end of its paragraph or list item; "e.g." and "i.e." end none.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
max=
list=
while [[ $# -gt 0 ]]; do
    case $1 in
        --max) max=$2; shift 2 ;;
        --list) list=$2; shift 2 ;;
        -h|--help) sed -n '2,19p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        --) shift; break ;;
        -*) echo "unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
if [[ $# -eq 0 ]]; then
    set -- "$ROOT/README.md"
    for f in "$ROOT"/docs/*.md; do [[ -e $f ]] && set -- "$@" "$f"; done
fi
[[ -n $max && -z $list ]] && list=$max

# One line per sentence: words<TAB>file:line<TAB>text.
sentences() {
    awk '
    function flush(   n, i, words, text, rest, pos, cut, c) {
        if (unit == "") return
        text = unit
        while (text != "") {
            # The first end of a sentence in what is left.
            cut = 0
            rest = text
            pos = 0
            while (match(rest, /[.?!][)"'"'"'`*]*[ ]+[A-Z0-9`"'"'"'(\[*]/)) {
                c = pos + RSTART
                # "e.g." and "i.e." end no sentence.
                if (substr(text, c - 3, 4) ~ /e\.g\.|i\.e\./) {
                    pos += RSTART + RLENGTH - 1
                    rest = substr(text, pos + 1)
                    continue
                }
                cut = c
                while (substr(text, cut + 1, 1) ~ /[)"'"'"'`*]/) cut++
                break
            }
            if (cut == 0) { sentence = text; text = "" }
            else { sentence = substr(text, 1, cut); text = substr(text, cut + 1); sub(/^ +/, "", text) }
            n = split(sentence, words, /[ ]+/)
            if (n > 0) printf "%d\t%s:%d\t%s\n", n, FILENAME, unitline, sentence
        }
        unit = ""
    }
    FNR == 1 { flush(); fence = 0; comment = 0; prevblank = 1; inlist = 0 }
    {
        line = $0
        if (fence) { if (line ~ /^[ ]*(```|~~~)/) fence = 0; next }
        if (line ~ /^[ ]*(```|~~~)/) { flush(); fence = 1; next }
        if (comment) { if (line ~ /-->/) comment = 0; next }
        if (line ~ /^[ ]*<!--/) { flush(); if (line !~ /-->/) comment = 1; next }
        if (line ~ /^[ ]*$/) { flush(); prevblank = 1; next }
        if (line ~ /^[ ]*\|/) { flush(); prevblank = 0; next }
        if (line ~ /^#/) { flush(); prevblank = 0; inlist = 0; next }
        # An indented code block: four blanks after a blank line, outside a list.
        if (line ~ /^    / && (incode || (prevblank && !inlist))) { flush(); incode = 1; prevblank = 0; next }
        incode = 0
        if (line ~ /^[ ]*([-*+]|[0-9]+\.)[ ]+/) {
            flush(); inlist = 1
            sub(/^[ ]*([-*+]|[0-9]+\.)[ ]+/, "", line)
        } else if (line !~ /^[ ]/ && prevblank) {
            inlist = 0
        }
        sub(/^[ ]+/, "", line); sub(/[ ]+$/, "", line)
        if (unit == "") { unit = line; unitline = FNR } else unit = unit " " line
        prevblank = 0
    }
    END { flush() }' "$@"
}

all=$(sentences "$@")
if [[ -z $all ]]; then echo "no sentences in $*" >&2; exit 1; fi
lengths=$(cut -f1 <<<"$all" | sort -n)
count=$(wc -l <<<"$lengths")
words=$(awk '{ s += $1 } END { print s }' <<<"$lengths")
pick() { sed -n "$1p" <<<"$lengths"; }
median=$(pick $(((count + 1) / 2)))
p90=$(pick $(((count * 9 + 9) / 10)))
longest=$(pick "$count")
over() { awk -v n="$1" '$1 > n { c++ } END { print c + 0 }' <<<"$lengths"; }
echo "words in sentences: $words; sentences: $count; median $median, 90th percentile $p90, longest $longest;" \
     "over 40: $(over 40), over 60: $(over 60), over 80: $(over 80)"
if [[ -n $list ]]; then
    awk -F'\t' -v n="$list" -v root="$ROOT/" '$1 > n { f = $2; sub(root, "", f); print $1 " words, " f ": " $3 }' <<<"$all"
fi
if [[ -n $max && $longest -gt $max ]]; then
    echo "$(over "$max") sentences run over $max words" >&2
    exit 1
fi
exit 0
