#!/usr/bin/env bash
# Holds README.md and docs/*.md to sentences a reader takes in at once (at
# most 60 words outside tables and code) and every relative link of them
# and DEVELOPING.md to a file and heading that exist. First the checks
# themselves, on canned pages: each must refuse what it is there to refuse.
set -euo pipefail

ROOT=${1:?source tree}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

words() { local n=$1 w="Word "; for ((i = 1; i < n; i++)); do w+="word "; done; printf "%s" "${w% }"; }

# The sentence check: a table of pages and whether --max 60 passes them.
# Each row: name, expected status, page text.
check_sentences() {
    local name=$1 want=$2
    printf '%s\n' "$3" >"$work/page.md"
    local got=0
    "$ROOT/tools/doc-sentences.sh" --max 60 "$work/page.md" >/dev/null 2>&1 || got=$?
    [[ $got == "$want" ]] || fail "sentences, $name: status $got, not $want"
}
check_sentences "60 words pass" 0 "$(words 59) end."
check_sentences "61 words fail" 1 "$(words 60) end."
check_sentences "a long list item fails" 1 "Intro.

- $(words 70)."
check_sentences "two short sentences pass" 0 "$(words 40). $(words 40)."
check_sentences "e.g. ends no sentence" 1 "$(words 30) e.g. Two $(words 30)."
check_sentences "a wrapped sentence is one" 1 "$(words 35)
$(words 35)."
check_sentences "a table row is no sentence" 0 "Short.

| $(words 80) |"
check_sentences "fenced code is no sentence" 0 "Intro.

\`\`\`sh
$(words 80)
\`\`\`"
check_sentences "a comment is no sentence" 0 "<!-- $(words 80) -->
Short."

# The link check: broken file and heading links are refused, good ones
# and URLs pass.
mkdir -p "$work/links/docs"
printf '# Top\n\n## A heading, with punctuation\n\nText.\n' >"$work/links/docs/page.md"
check_links() {
    local name=$1 want=$2
    printf '%s\n' "$3" >"$work/links/README.md"
    local got=0
    "$ROOT/tools/doc-links.sh" "$work/links/README.md" >/dev/null 2>&1 || got=$?
    [[ $got == "$want" ]] || fail "links, $name: status $got, not $want"
}
check_links "a page and its heading" 0 "[a](docs/page.md#a-heading-with-punctuation)"
check_links "a URL" 0 "[a](https://example.org/x.md#y)"
check_links "a missing page" 1 "[a](docs/none.md)"
check_links "a missing heading" 1 "[a](docs/page.md#no-such-heading)"
check_links "a missing heading of its own" 1 "[a](#nowhere)"

# The tree's own pages.
"$ROOT/tools/doc-sentences.sh" --max 60 || fail "README.md or docs/*.md holds a sentence over 60 words (listed above)"
"$ROOT/tools/doc-links.sh" || fail "a relative link of the documents is broken (listed above)"
echo "the documents' sentences run to at most 60 words and their links resolve"
