#!/usr/bin/env bash
# Checks the relative links of Markdown documents: every [text](target)
# whose target is no URL must name a file or folder of this tree, and a
# "#anchor" must be a heading of the file it names (GitHub's anchors: the
# heading in lower case, blanks as "-", other punctuation dropped).
#
#   tools/doc-links.sh [FILE...]
#
# Without files it checks README.md, DEVELOPING.md and docs/*.md. Prints
# each broken link with its file and line and ends with 1, else 0.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ $# -eq 0 ]]; then
    set -- "$ROOT/README.md" "$ROOT/DEVELOPING.md"
    for f in "$ROOT"/docs/*.md; do [[ -e $f ]] && set -- "$@" "$f"; done
fi

# The anchors of a file's headings, one a line (outside fenced code).
anchors() {
    awk '/^[ ]*```/ { fence = !fence; next }
         !fence && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
        tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}

broken=0
for file in "$@"; do
    dir=$(dirname "$file")
    # file:line:target for every inline link outside fenced code.
    while IFS=$'\t' read -r line target; do
        [[ $target =~ ^[a-z]+: ]] && continue
        path=${target%%#*}
        anchor=
        [[ $target == *#* ]] && anchor=${target#*#}
        if [[ -z $path ]]; then dest=$file; else dest=$dir/$path; fi
        if [[ ! -e $dest ]]; then
            echo "${file#"$ROOT"/}:$line: $target: no such file" >&2
            broken=1
            continue
        fi
        if [[ -n $anchor ]] && ! anchors "$dest" | grep -qxF -- "$anchor"; then
            echo "${file#"$ROOT"/}:$line: $target: no such heading" >&2
            broken=1
        fi
    done < <(awk '/^[ ]*```/ { fence = !fence; next }
                  !fence {
                      s = $0
                      while (match(s, /\]\([^) ]+\)/)) {
                          print FNR "\t" substr(s, RSTART + 2, RLENGTH - 3)
                          s = substr(s, RSTART + RLENGTH)
                      }
                  }' "$file")
done
exit "$broken"
