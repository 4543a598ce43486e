#!/usr/bin/env bash
# tools/wine-prefix.sh makes the first prefix of a kind with wineboot, keeps
# it as a template and copies it for the next ones. Here against a fake Wine
# (a wineboot that takes a while, a registry that reaches the disk only
# when the server ends), so that the locking and publishing show without a
# real prefix's minute and 1.3 GB.
set -euo pipefail

ROOT=${1:?source tree}
work=$(mktemp -d)
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

fake=$work/fake
mkdir -p "$fake"
cat >"$fake/wineserver" <<'FAKE'
#!/usr/bin/env bash
# Registry changes are the server's until it ends, as with Wine's.
running=$WINEPREFIX.fake-server
case $1 in
    -p) : >"$running"; echo "wine-$RANDOM" >"$WINEPREFIX/wineserver" ;;
    -k0) [[ -f $running ]] ;;
    -k)
        if [[ -f $WINEPREFIX/.pending ]]; then
            cat "$WINEPREFIX/.pending" >>"$WINEPREFIX/system.reg"
            rm -f "$WINEPREFIX/.pending"
        fi
        rm -f "$running"
        ;;
esac
exit 0
FAKE
cat >"$fake/wine64" <<'FAKE'
#!/usr/bin/env bash
case "$*" in
    --version) echo wine-fake ;;
    "wineboot --init")
        echo "$WINEPREFIX" >>"$FAKE_INITS"
        sleep 0.3
        mkdir -p "$WINEPREFIX/dosdevices" "$WINEPREFIX/drive_c/windows/system32"
        echo original >"$WINEPREFIX/drive_c/windows/system32/kernel32.dll"
        echo "WINE REGISTRY Version 2" >"$WINEPREFIX/system.reg"
        echo "WINE REGISTRY Version 2" >"$WINEPREFIX/user.reg"
        ln -s / "$WINEPREFIX/dosdevices/z:"
        case ${FAKE_SELF:-} in
            registry)
                ln -s ../drive_c "$WINEPREFIX/dosdevices/c:"
                p=${WINEPREFIX//\//\\\\}
                echo "\"Home\"=\"Z:$p\\\\drive_c\"" >>"$WINEPREFIX/user.reg"
                ;;
            link) ln -s "$WINEPREFIX/drive_c" "$WINEPREFIX/dosdevices/c:" ;;
            *) ln -s ../drive_c "$WINEPREFIX/dosdevices/c:" ;;
        esac
        ;;
    wineboot) ;;
    "reg add"*) shift 2; echo "$*" >>"$WINEPREFIX/.pending" ;;
    *) echo "fake wine64: $*" >&2; exit 1 ;;
esac
FAKE
cat >"$fake/wine-prefix.sh" <<FAKE
#!/usr/bin/env bash
source "$ROOT/tools/wine-prefix.sh"
zw_find_wine() { ZW_WINE64=$fake/wine64 ZW_WINE32=$fake/wine64 ZW_WINESERVER=$fake/wineserver; ZW_LAUNCH=(); }
ZW_PREFIX_RECIPE=\${FAKE_RECIPE:-\$ZW_PREFIX_RECIPE}
zw_main "\$@"
FAKE
chmod +x "$fake"/*

export ZIMO_CACHE=$work/cache FAKE_INITS=$work/inits ZIMO_WINE_OWN_NETWORK=0 DISPLAY=:fake
unset ZIMO_WINE_PREFIX_TAG ZIMO_WINE_DISPLAY ZIMO_XVFB2_DISPLAY ZIMO_WINESERVER_TRACE FAKE_RECIPE FAKE_SELF
templates=$ZIMO_CACHE/wine-prefixes
: >"$FAKE_INITS"
inits() { wc -l <"$FAKE_INITS"; }
# ensure <build> <display> [tag]
ensure() {
    mkdir -p "$1"
    ZIMO_WINE_DISPLAY=$2 ZIMO_WINE_PREFIX_TAG=${3:-} "$fake/wine-prefix.sh" ensure "$1" 2>>"$work/ensure.err"
}
# The same once the build's servers have stopped, as at the end of a run:
# only then does a prefix get compared with what is wanted.
ensure_stopped() {
    "$fake/wine-prefix.sh" stop "$1"
    ensure "$@"
}
# The one template of a mode (name: mode, a dash and 16 hexadecimal digits).
template() {
    local found=("$templates/$1"-????????????????)
    [[ ${#found[@]} == 1 && -d ${found[0]} ]] || fail "$1: not one template: ${found[*]}"
    echo "${found[0]}"
}
# A whole prefix: its marker, its files, a C: drive of its own and the
# registry its set-up server wrote when it ended.
whole() {
    local p=$1
    [[ -f $p/.zimo-prefix ]] || fail "$p: no marker"
    local dll=$p/drive_c/windows/system32/kernel32.dll
    [[ -f $dll && $(<"$dll") == original ]] || fail "$p: system32 not as made"
    [[ $(readlink -f "$p/dosdevices/c:") == "$(readlink -f "$p/drive_c")" ]] || fail "$p: C: is not its own drive_c"
    grep -q 'Enable SDL' "$p/system.reg" || fail "$p: the set-up's registry is not on disk"
    [[ ! -e $p/.pending ]] || fail "$p: registry changes of a running server"
}

# 1. Nine prefixes of two kinds at once, in three build folders: one
# wineboot per kind; every other prefix a whole copy.
pids=()
for b in b1 b2 b3; do
    ensure "$work/$b" null & pids+=($!)
    ensure "$work/$b" xvfb & pids+=($!)
    ensure "$work/$b" null t & pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || { cat "$work/ensure.err" >&2; fail "an ensure failed"; }; done
[[ $(inits) == 2 ]] || fail "side by side: $(inits) prefixes made with wineboot, not 2"
for b in b1 b2 b3; do
    for p in wineprefix wineprefix-x11 wineprefix-t; do whole "$work/$b/$p"; done
done
for mode in null x11; do
    tpl=$(template $mode)
    whole "$tpl"
    [[ ! -e $tpl/wineserver ]] || fail "$mode template names a server's socket folder"
done
leftovers=$(find "$templates" "$work"/b? -maxdepth 1 -name '*.tmp.*' -o -maxdepth 1 -name '.*.copy.*')
[[ -z $leftovers ]] || fail "leftovers: $leftovers"

# 2. A copy is its own: a test changing a file of its system32 in place
# changes neither the template nor another copy.
echo changed >"$work/b2/wineprefix/drive_c/windows/system32/kernel32.dll"
whole "$(template null)"
whole "$work/b3/wineprefix"

# 3. A template not whole is never copied, and the next maker replaces it.
# Each row: what is left where the template should be.
break_template() {
    local tpl=$1
    case $2 in
        maker-died-before-rename) mv "$tpl" "$tpl.tmp.AbCdEf" ;;
        no-marker) rm "$tpl/.zimo-prefix" ;;
        other-marker) echo "wine-other wine32=yes mode=null recipe=1" >"$tpl/.zimo-prefix" ;;
    esac
}
for row in maker-died-before-rename no-marker other-marker; do
    tpl=$(template null)
    before=$(inits)
    break_template "$tpl" $row
    rm -rf "$work/b4"
    ensure "$work/b4" null || fail "$row: ensure failed"
    [[ $(inits) == $((before + 1)) ]] || fail "$row: the template was copied"
    whole "$work/b4/wineprefix"
    whole "$(template null)"
    [[ -z $(find "$templates" -name '*.tmp.*') ]] || fail "$row: the half-made template was left"
done

# 4. A copy cut short (its ensure killed as it copies, the marker already
# across) never becomes the prefix: the next ensure makes a whole one.
mkdir -p "$fake/dies"
cat >"$fake/dies/cp" <<'FAKE'
#!/usr/bin/env bash
args=("$@")
src=${args[-2]} dst=${args[-1]}
mkdir -p "$dst" && /bin/cp "$src/.zimo-prefix" "$dst/"
kill -KILL "$PPID"
exit 1
FAKE
chmod +x "$fake/dies/cp"
rm -rf "$work/b4/wineprefix"
(PATH=$fake/dies:$PATH ensure "$work/b4" null) 2>/dev/null && fail "the ensure that was killed succeeded"
before=$(inits)
ensure "$work/b4" null || fail "after a copy cut short: ensure failed"
[[ $(inits) == "$before" ]] || fail "after a copy cut short: made with wineboot, not copied"
whole "$work/b4/wineprefix"
[[ -z $(find "$work/b4" -maxdepth 1 -name '.*.copy.*') ]] || fail "the copy cut short was left"

# 5. A new recipe remakes the prefix and its template; the mode's earlier templates go,
# except one that is being copied at that moment; the other mode's stays.
old=$(template null)
x11=$(template x11)
exec {held}>>"$old.lock"
flock -s "$held"
before=$(inits)
FAKE_RECIPE=99 ensure_stopped "$work/b1" null || fail "recipe 99: ensure failed"
[[ $(inits) == $((before + 1)) ]] || fail "recipe 99: not remade"
grep -q 'recipe=99$' "$work/b1/wineprefix/.zimo-prefix" || fail "recipe 99: the prefix is the old one"
[[ -d $old ]] || fail "a template was removed while it was being copied"
exec {held}>&-
FAKE_RECIPE=100 ensure_stopped "$work/b1" null || fail "recipe 100: ensure failed"
tpl=$(template null)
grep -q 'recipe=100$' "$tpl/.zimo-prefix" || fail "recipe 100: not the template"
[[ $(template x11) == "$x11" ]] || fail "the other mode's template went"
FAKE_RECIPE=100 ensure_stopped "$work/b2" null || fail "recipe 100, copy: ensure failed"
[[ $(inits) == $((before + 2)) ]] || fail "recipe 100: the new template was not copied"

# 6. A prefix that names its own folder is not kept: every copy would lead
# back to it. Each row: where it names itself.
for self in registry link; do
    before=$(inits)
    for b in b1 b2; do
        FAKE_SELF=$self FAKE_RECIPE=$self ensure_stopped "$work/$b" null || fail "$self: ensure failed"
    done
    [[ $(inits) == $((before + 2)) ]] || fail "$self: a prefix naming itself was copied"
done
echo "wine prefix templates: all checks passed"
