#!/usr/bin/env bash
# The Wine prefix and the wineserver that a cross build's tests run in.
#
#   tools/wine-prefix.sh ensure <build-dir>   create the prefix if needed, start
#                                             and warm up its wineserver
#   tools/wine-prefix.sh stop <build-dir>     end the wineservers of every prefix
#                                             of the build folder
#   tools/wine-prefix.sh stop-selected <build-dir>
#                                             end the server of the prefix that
#                                             ZIMO_WINE_DISPLAY and
#                                             ZIMO_WINE_PREFIX_TAG select, only
#   tools/wine-prefix.sh env <build-dir>      print the variables to run Wine by hand
#   tools/wine-prefix.sh separate-networks    exit 0 if the X11 prefixes can have
#                                             a loopback of their own here
#   tools/wine-prefix.sh can-run-32           exit 0 if Wine can run 32-bit
#                                             programs here, else say why
#                                             (stderr) and exit 1
#
# Each build folder has its own prefixes:
#   <build-dir>/wineprefix       graphics driver "null": windows and messages
#                                work without any X display (the default)
#   <build-dir>/wineprefix-x11   the X11 driver, for tests that need real
#                                pixels; chosen by ZIMO_WINE_DISPLAY=xvfb and
#                                used from inside an xvfb-run session
#   <build-dir>/wineprefix-x11b  the same on a second X display, for a second
#                                lane of such tests: ZIMO_WINE_DISPLAY=xvfb2
#                                with ZIMO_XVFB2_DISPLAY naming that display
#                                (without it, xvfb2 is the first prefix)
# ZIMO_WINE_PREFIX_TAG=<tag> gives a test its own pair of prefixes
# (wineprefix-<tag>, wineprefix-x11-<tag>) with their own wineserver: a
# system of its own for tests that install into the system directory or set
# machine-wide named objects.
#
# What a prefix holds does not depend on its build folder or tag: a new one
# is a copy of a template kept under ${ZIMO_CACHE:-~/.cache/zimo}/wine-prefixes
# (one per display mode, Wine and recipe), and only the first is made with
# wineboot; see zw_make_prefix.
#
# Every prefix has a loopback of its own where the host allows it (see
# zw_own_loopback): its tests may serve the manager's host-wide delegation
# port beside another prefix's, another build's or another worktree's.
#
# Why a warm, persistent wineserver: test programs load the project's shim
# setupapi/hid/winscard/winusb DLLs from beside them, so they run with those
# DLLs overridden "native, then builtin". Wine's own services (plugplay,
# winedevice, ...) would fail with that override, so they are started first,
# without it, by a wineserver that stays up; test programs started later only
# attach to it. Starting it cold from inside a test also made a run pay about
# 2.5 s and could hang CTest on inherited pipes.
#
# wine-run.sh sources this file for the functions below.
set -euo pipefail

# Bump when the prefix set-up below changes, so existing prefixes are remade.
ZW_PREFIX_RECIPE=4

# Debian keeps the 64-bit loader off PATH; /usr/bin/wine is a shell wrapper
# that prefers the 32-bit loader. Use the loaders themselves.
zw_find_wine() {
    local dir=/usr/lib/wine
    if [[ ! -x $dir/wine64 ]]; then
        dir=$(dpkg -L wine64 2>/dev/null | grep '/wine64$' | head -n1 || true)
        dir=${dir%/wine64}
    fi
    [[ -n $dir && -x $dir/wine64 ]] || { echo "wine: wine64 is not installed (run tools/setup.sh)" >&2; return 1; }
    ZW_WINE64=$dir/wine64
    ZW_WINE32=$dir/wine
    # Every Wine process is started without address randomisation (children
    # inherit it). Debian's loaders have no preloader to reserve the fixed
    # addresses a Windows process needs before anything else is mapped, and
    # Linux places the loader's C heap anywhere in a gigabyte above it: now
    # and then the heap covers the shared user data page (0x7ffe0000) and
    # the process dies while it starts ("failed to map the shared user
    # data", a test ending with status 1 before its first line, or
    # CreateProcess failing with 1359). Without randomisation the heap
    # starts right above the loader, 48 MB below that page.
    # A host whose sandbox refuses the switch runs them as they come.
    ZW_LAUNCH=(setarch "$HOSTTYPE" --addr-no-randomize)
    "${ZW_LAUNCH[@]}" true 2>/dev/null || ZW_LAUNCH=()
    if [[ -x $dir/wineserver64 ]]; then
        ZW_WINESERVER=$dir/wineserver64
    else
        ZW_WINESERVER=$dir/wineserver32
    fi
}

# Some hosts cannot execute 32-bit x86 Linux binaries at all (kernels or
# sandboxes without 32-bit support); Wine then cannot run 32-bit programs.
zw_can_run_32() {
    [[ -x $ZW_WINE32 ]] && "$ZW_WINE32" --version >/dev/null 2>&1
}

# Why not, in one line, for a summary that names the lane it skips.
zw_why_not_32() {
    local said
    if [[ ! -x $ZW_WINE32 ]]; then
        echo "Wine's 32-bit loader is not installed (Debian package wine32:i386, which tools/setup.sh installs)"
        return
    fi
    said=$("$ZW_WINE32" --version 2>&1 | head -n1) || true
    echo "Wine's 32-bit loader does not start here${said:+ ($said)}: the kernel or sandbox executes no 32-bit x86 programs (no IA32 emulation)"
}

# zw_select <build-dir>: the prefix, lock and log for the chosen display mode.
zw_select() {
    local build=$1
    [[ -d $build ]] || { echo "wine: no build folder $build" >&2; return 1; }
    if [[ $build == /* ]]; then
        ZW_BUILD=${build%/}
    else
        ZW_BUILD=$(cd "$build" && pwd)
    fi
    local tag=${ZIMO_WINE_PREFIX_TAG:+-$ZIMO_WINE_PREFIX_TAG}
    case ${ZIMO_WINE_DISPLAY:-null} in
        null)
            ZW_MODE=null
            ZW_PREFIX=$ZW_BUILD/wineprefix$tag
            ;;
        xvfb|x11)
            [[ -n ${DISPLAY:-} ]] || { echo "wine: ZIMO_WINE_DISPLAY=xvfb needs DISPLAY (run under xvfb-run)" >&2; return 1; }
            ZW_MODE=x11
            ZW_PREFIX=$ZW_BUILD/wineprefix-x11$tag
            ;;
        xvfb2)
            # The second picture lane: its own display and prefix where the
            # caller started one; otherwise the first lane's.
            if [[ -n ${ZIMO_XVFB2_DISPLAY:-} ]]; then
                export DISPLAY=$ZIMO_XVFB2_DISPLAY
                ZW_PREFIX=$ZW_BUILD/wineprefix-x11b$tag
            else
                ZW_PREFIX=$ZW_BUILD/wineprefix-x11$tag
            fi
            [[ -n ${DISPLAY:-} ]] || { echo "wine: ZIMO_WINE_DISPLAY=xvfb2 needs DISPLAY (run under xvfb-run)" >&2; return 1; }
            ZW_MODE=x11
            ;;
        *)
            echo "wine: ZIMO_WINE_DISPLAY must be null, xvfb or xvfb2" >&2
            return 1
            ;;
    esac
    ZW_LOCK=$ZW_PREFIX.lock
    ZW_LOG=$ZW_PREFIX.log
    # The running server is "ours and warm" only while this file matches: it
    # is written after the warm-up and removed before any restart. An X11
    # server belongs to one X display: each xvfb-run session has its own.
    ZW_WARM_FILE=$ZW_PREFIX/.zimo-warm
    # Every prefix gets a loopback of its own where the host allows it,
    # unless ZIMO_WINE_OWN_NETWORK=0 (a program that needs the host's
    # network); see zw_own_loopback. What was asked is part of the warm
    # state; whether the host allows it is found out only when the server
    # starts, not on every program's start.
    ZW_OWN_NETWORK=yes
    [[ ${ZIMO_WINE_OWN_NETWORK:-1} == 0 ]] && ZW_OWN_NETWORK=no
    if [[ $ZW_MODE == x11 ]]; then
        ZW_WARM_WANT="x11 $DISPLAY own-network=$ZW_OWN_NETWORK"
    else
        ZW_WARM_WANT="null own-network=$ZW_OWN_NETWORK"
    fi
    # ZIMO_WINESERVER_TRACE=1: the server writes every request it takes to
    # the prefix's log (wineserver -d1), for a count of a call's requests
    # (tests/bench/delegation/count-server-requests.sh). It slows every
    # request, so it is part of the warm state: the server restarts when it
    # changes.
    ZW_SERVER_DEBUG=
    [[ ${ZIMO_WINESERVER_TRACE:-0} == 1 ]] && ZW_SERVER_DEBUG=-d1 && ZW_WARM_WANT+=" server-trace"
    export WINEPREFIX=$ZW_PREFIX
    export WINESERVER=$ZW_WINESERVER
    # ZIMO_WINEDEBUG=+loaddll,+seh (for one) shows what Wine does. Otherwise
    # only Wine's errors: a program that dies while Wine loads it (a failed
    # import, a loader status) says why only on that channel, and with every
    # channel off it once left a failed test with no word at all. A passing
    # run prints none of them.
    export WINEDEBUG=${ZIMO_WINEDEBUG:--all,err+all}
    # Mono and Gecko installers must never start: they would want a network
    # and minutes.
    export WINEDLLOVERRIDES="mscoree,mshtml="
}

# Whether this host lets a prefix's server and services live in a network
# namespace of their own (as root, where the host allows namespaces).
zw_separate_networks() {
    unshare --net sh -c 'ip link set lo up' >/dev/null 2>&1
}

# Whether the selected prefix's server and services run in a network
# namespace of their own (zw_ensure_locked), so that its programs' loopback
# is theirs alone: unless ZIMO_WINE_OWN_NETWORK=0, where the host allows it.
zw_own_loopback() {
    [[ $ZW_OWN_NETWORK == yes ]] && zw_separate_networks
}

zw_server_running() {
    "$ZW_WINESERVER" -k0 2>/dev/null
}

# Run a Wine helper for set-up work: bounded in time (a wedged Wine must not
# hold the lock for ever, but on a machine at load 45 a new prefix took four
# minutes), output to the log, and without the lock on fd 9, which would
# otherwise be inherited by the persistent processes and never released.
zw_quiet() {
    # Every descriptor past the standard three is closed first: the server
    # outlives its caller, and a lock or pipe it inherited (a `flock` taken
    # around a test run, a caller's output pipe) would stay held with it.
    (
        for fd in /proc/$BASHPID/fd/*; do
            fd=${fd##*/}
            ((fd > 2)) && eval "exec $fd>&-" 2>/dev/null
        done
        exec timeout 1200 "$@" </dev/null >>"$ZW_LOG" 2>&1
    )
}

zw_kill_server() {
    if zw_server_running; then
        zw_quiet "$ZW_WINESERVER" -k || true
        zw_quiet "$ZW_WINESERVER" -w || true
    fi
}

# zw_create_prefix <want>: makes the selected prefix with wineboot and the
# set-up below (lock held, server ended, folder gone). Runs where `set -e`
# does not apply, hence the explicit checks.
zw_create_prefix() {
    local want=$1
    # One server for the whole recipe: a server started by its first
    # step ends a few seconds after each step, and a step that connects
    # as it ends fails ("recvmsg: Connection reset by peer"), which a
    # loaded machine's slow starts made happen.
    mkdir -p "$ZW_PREFIX"
    zw_quiet "$ZW_WINESERVER" -p ||
        { echo "wine: cannot start wineserver, see $ZW_LOG" >&2; return 1; }
    zw_quiet "${ZW_LAUNCH[@]}" "$ZW_WINE64" wineboot --init ||
        { echo "wine: wineboot --init failed, see $ZW_LOG" >&2; return 1; }
    if [[ $ZW_MODE == null ]]; then
        zw_quiet "${ZW_LAUNCH[@]}" "$ZW_WINE64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f ||
            { echo "wine: cannot select the null display driver, see $ZW_LOG" >&2; return 1; }
    fi
    # The dialogs ask for "Microsoft YaHei" (and "MS Shell Dlg" for
    # system dialogs); both become the CJK font that tools/setup.sh
    # installs, so Chinese and Latin text render the same on every host.
    local face
    for face in "Microsoft YaHei" "MS Shell Dlg" "MS Shell Dlg 2"; do
        zw_quiet "${ZW_LAUNCH[@]}" "$ZW_WINE64" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
            /v "$face" /d "WenQuanYi Micro Hei" /f ||
            { echo "wine: cannot set the font substitutes, see $ZW_LOG" >&2; return 1; }
        zw_quiet "${ZW_LAUNCH[@]}" "$ZW_WINE64" reg add 'HKCU\Software\Wine\Fonts\Replacements' \
            /v "$face" /d "WenQuanYi Micro Hei" /f ||
            { echo "wine: cannot set the font replacements, see $ZW_LOG" >&2; return 1; }
    done
    # No debugger on an unhandled exception: with winedbg attached the
    # crashed program's exit status was sometimes 0, so a crashing test
    # could pass. Without one it ends with the exception code
    # (0xC0000005 -> exit status 5). Both registry views, for 64- and
    # 32-bit programs.
    local view
    for view in 64 32; do
        zw_quiet "${ZW_LAUNCH[@]}" "$ZW_WINE64" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
            /v Debugger /d zimo-no-debugger.exe /f /reg:$view ||
            { echo "wine: cannot switch off the crash debugger, see $ZW_LOG" >&2; return 1; }
    done
    # No game controllers through SDL: Wine's bus driver looks for them
    # about 1,500 times a second, 2 % of a core in every running prefix
    # for the whole run, for devices no test uses (the tests' tokens
    # come through the shim DLLs).
    zw_quiet "${ZW_LAUNCH[@]}" "$ZW_WINE64" reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
        /v 'Enable SDL' /t REG_DWORD /d 0 /f ||
        { echo "wine: cannot switch off the SDL bus, see $ZW_LOG" >&2; return 1; }
    # The set-up server ends (writing the registry to disk), so the
    # services below start from the final configuration.
    zw_kill_server
    echo "$want" >"$ZW_PREFIX/.zimo-prefix"
}

# Templates. What a new prefix holds depends only on its `want` line (Wine's
# version, whether 32-bit Wine works, the display mode and the recipe), not
# on its build folder or tag, and a build has nine, each a wineboot of
# about 1.3 GB. So the first prefix of a `want` is kept as a template in
# ${ZIMO_CACHE:-~/.cache/zimo}/wine-prefixes/<mode>-<hash of want>, for both
# builds and every worktree, and every later one is a copy of it.
#
# Locks: <template>.lock, shared while the template is copied, exclusive
# while it is made, published or removed; taken only under a prefix's own
# lock (never the other way round) and let go before the warm-up starts
# anything that stays.
# A template is made in <template>.tmp.XXXXXX and renamed into place when
# complete; its .zimo-prefix must still say `want`. A maker that died leaves
# only a .tmp folder, which the next exclusive holder removes. A copy is made
# the same way (<build>/.<prefix>.copy.XXXXXX, renamed under the prefix's
# lock): a prefix with its marker is always whole.
# A copy is a full one, never links into the template: tests install into
# their prefix's system32 and write its registry. No server ever runs on a
# template (no WINEPREFIX names it): it is copied from a prefix whose set-up
# server has ended, as the registry is on disk only then, and without the
# file that names that server's socket folder, so each copy's server makes
# its own.

# zw_make_prefix <want>: the selected prefix, copied from the template of
# `want` or, without one, created and kept as the template (prefix lock
# held, server ended, folder gone).
zw_make_prefix() {
    local want=$1 root tpl fd rc
    # A copy cut short (the prefix lock's holder killed) never got its name.
    rm -rf "$ZW_BUILD/.${ZW_PREFIX##*/}.copy."*
    root=${ZIMO_CACHE:-${HOME:+$HOME/.cache/zimo}}
    if [[ -z $root ]] || ! mkdir -p "$root/wine-prefixes" 2>/dev/null; then
        echo "wine: creating $ZW_PREFIX (no folder for templates)" >&2
        zw_create_prefix "$want"
        return
    fi
    tpl=$root/wine-prefixes/$ZW_MODE-$(printf '%s' "$want" | sha256sum | cut -c1-16)
    exec {fd}>>"$tpl.lock" || return 1
    flock -s "$fd"
    # Changing to exclusive lets the shared lock go first: another maker may
    # publish the template meanwhile, so it is looked for again after.
    zw_template_ready "$tpl" "$want" || flock -x "$fd"
    if zw_template_ready "$tpl" "$want"; then
        echo "wine: copying $tpl to $ZW_PREFIX" >&2
        zw_copy_template "$tpl"
        rc=$?
    else
        echo "wine: creating $ZW_PREFIX" >&2
        zw_create_prefix "$want" && zw_publish_template "$tpl"
        rc=$?
    fi
    exec {fd}>&-
    return $rc
}

zw_template_ready() {
    [[ -d $1 && -f $1/.zimo-prefix && $(<"$1/.zimo-prefix") == "$2" ]]
}

# zw_copy_template <template>: shared template lock held.
zw_copy_template() {
    local stage
    stage=$(mktemp -d "$ZW_BUILD/.${ZW_PREFIX##*/}.copy.XXXXXX") || return 1
    if cp -a --reflink=auto "$1" "$stage/prefix" 2>>"$ZW_LOG" && mv -T "$stage/prefix" "$ZW_PREFIX"; then
        rmdir "$stage"
        return 0
    fi
    rm -rf "$stage"
    echo "wine: cannot copy $1 to $ZW_PREFIX, see $ZW_LOG" >&2
    return 1
}

# zw_publish_template <template>: keeps the prefix just made (its server
# ended) as the template; exclusive template lock held. A prefix that is
# not kept is still a good prefix: only a note, never a failure.
zw_publish_template() {
    local tpl=$1 stage target lock other fd
    rm -rf "$tpl" "$tpl".tmp.*
    # A copy must not lead back here. Wine's drive links are relative and
    # its registry holds Windows paths, but a prefix that named its own
    # folder (in a link or a registry value) would send every copy to it.
    if grep -qsF -e "$ZW_PREFIX" -e "${ZW_PREFIX//\//\\\\}" "$ZW_PREFIX"/*.reg; then
        echo "wine: $ZW_PREFIX names its own folder in its registry: not kept as a template" >&2
        return 0
    fi
    while IFS= read -r -d '' target; do
        if [[ $target == "$ZW_PREFIX" || $target == "$ZW_PREFIX"/* ]]; then
            echo "wine: $ZW_PREFIX has a link to its own folder: not kept as a template" >&2
            return 0
        fi
    done < <(find "$ZW_PREFIX" -type l -printf '%l\0')
    if ! stage=$(mktemp -d "$tpl.tmp.XXXXXX") ||
        ! cp -a --reflink=auto "$ZW_PREFIX" "$stage/prefix" 2>>"$ZW_LOG" ||
        ! rm -f "$stage/prefix/wineserver" ||
        ! mv -T "$stage/prefix" "$tpl"; then
        [[ -n $stage ]] && rm -rf "$stage"
        echo "wine: cannot keep $ZW_PREFIX as a template, see $ZW_LOG" >&2
        return 0
    fi
    rmdir "$stage"
    # The same mode's templates of another `want` (an earlier recipe or
    # Wine) are never matched again: gone, unless one is being copied.
    for lock in "${tpl%/*}/$ZW_MODE"-*.lock; do
        other=${lock%.lock}
        [[ -f $lock && $other != "$tpl" ]] || continue
        exec {fd}>>"$lock" || continue
        flock -xn "$fd" && rm -rf "$other" "$other".tmp.*
        exec {fd}>&-
    done
    return 0
}

# Called with the exclusive lock held. Runs where `set -e` does not apply
# (its caller tests it), hence the explicit checks.
zw_ensure_locked() {
    local want have=""
    # A prefix depends on whether 32-bit Wine worked when it was made (one
    # made without it cannot run 32-bit programs later), and on the Wine
    # version, display mode and set-up recipe.
    want="$("$ZW_WINE64" --version 2>/dev/null) wine32=$(zw_can_run_32 && echo yes || echo no) mode=$ZW_MODE recipe=$ZW_PREFIX_RECIPE"
    [[ -f $ZW_PREFIX/.zimo-prefix ]] && have=$(<"$ZW_PREFIX/.zimo-prefix")
    if [[ $have != "$want" ]]; then
        zw_kill_server
        rm -rf "$ZW_PREFIX"
        zw_make_prefix "$want" || return 1
    fi

    have=""
    [[ -f $ZW_WARM_FILE ]] && have=$(<"$ZW_WARM_FILE")
    if [[ $have == "$ZW_WARM_WANT" ]] && zw_server_running; then
        return 0
    fi
    # Not known to be warm (never started, ended, started by someone else or
    # for another X display): start over.
    rm -f "$ZW_WARM_FILE"
    zw_kill_server
    # -p: stay up between test programs. It detaches by itself; its output
    # goes to the log so it never holds a caller's pipes open. Wine's
    # services are started with the builtin DLLs (no shim override here).
    if zw_own_loopback; then
        # Wine creates every socket in its server and reads the connection
        # table in its services, so a server started with its services in a
        # network namespace of its own gives the prefix a loopback of its
        # own: its tests may serve the host-wide delegation port while
        # another prefix's tests do too.
        # shellcheck disable=SC2016  # expanded by the inner shell
        zw_quiet unshare --net "${ZW_LAUNCH[@]}" sh -c 'ip link set lo up && "$1" -p $3 && "$2" wineboot' \
            _ "$ZW_WINESERVER" "$ZW_WINE64" "$ZW_SERVER_DEBUG" ||
            { echo "wine: cannot start wineserver and its services, see $ZW_LOG" >&2; return 1; }
    else
        # shellcheck disable=SC2086  # an empty option is no argument
        zw_quiet "$ZW_WINESERVER" -p $ZW_SERVER_DEBUG ||
            { echo "wine: cannot start wineserver, see $ZW_LOG" >&2; return 1; }
        zw_quiet "${ZW_LAUNCH[@]}" "$ZW_WINE64" wineboot ||
            { echo "wine: wineboot failed, see $ZW_LOG" >&2; return 1; }
    fi
    echo "$ZW_WARM_WANT" >"$ZW_WARM_FILE"
}

# zw_ensure: cheap when warm (a shared lock and one wineserver probe), so it
# runs before every test program; under `ctest -j` the first caller does the
# work while the others wait on the lock.
zw_ensure() {
    local have=""
    exec 9>"$ZW_LOCK"
    flock -s 9
    [[ -f $ZW_WARM_FILE ]] && have=$(<"$ZW_WARM_FILE")
    if [[ $have == "$ZW_WARM_WANT" ]] && zw_server_running; then
        exec 9>&-
        return 0
    fi
    flock -x 9
    zw_ensure_locked || { exec 9>&-; return 1; }
    exec 9>&-
}

zw_stop() {
    # Every prefix of the build folder, the tagged ones too.
    for ZW_PREFIX in "$ZW_BUILD"/wineprefix*; do
        [[ -d $ZW_PREFIX ]] || continue
        ZW_LOCK=$ZW_PREFIX.lock
        ZW_LOG=$ZW_PREFIX.log
        export WINEPREFIX=$ZW_PREFIX WINESERVER=$ZW_WINESERVER
        exec 9>"$ZW_LOCK"
        flock -x 9
        rm -f "$ZW_PREFIX/.zimo-warm"
        zw_kill_server
        exec 9>&-
    done
}

# The selected prefix's server alone (zw_select), for a caller that made a
# prefix of its own beside the ones other tests are using at that moment.
zw_stop_selected() {
    [[ -d $ZW_PREFIX ]] || return 0
    export WINEPREFIX=$ZW_PREFIX WINESERVER=$ZW_WINESERVER
    exec 9>"$ZW_LOCK"
    flock -x 9
    rm -f "$ZW_WARM_FILE"
    zw_kill_server
    exec 9>&-
}

zw_main() {
    [[ $# -eq 2 || ${1:-} == separate-networks || ${1:-} == can-run-32 ]] ||
        { echo "usage: $0 ensure|stop|stop-selected|env <build-dir> | separate-networks | can-run-32" >&2; exit 2; }
    zw_find_wine
    case $1 in
        ensure)
            zw_select "$2"
            zw_ensure
            ;;
        stop)
            [[ -d $2 ]] || exit 0
            ZW_BUILD=$(cd "$2" && pwd)
            zw_stop
            ;;
        stop-selected)
            [[ -d $2 ]] || exit 0
            zw_select "$2"
            zw_stop_selected
            ;;
        separate-networks)
            zw_separate_networks
            ;;
        can-run-32)
            zw_can_run_32 || { zw_why_not_32 >&2; exit 1; }
            ;;
        env)
            zw_select "$2"
            printf 'export WINEPREFIX=%q WINESERVER=%q WINEDEBUG=%q WINEDLLOVERRIDES=%q\n' \
                "$WINEPREFIX" "$WINESERVER" "$WINEDEBUG" "mscoree,mshtml=;setupapi,hid,winscard,winusb,iphlpapi=n,b"
            printf '# 64-bit loader: %s   32-bit loader: %s\n' "$ZW_WINE64" "$ZW_WINE32"
            ;;
        *)
            echo "usage: $0 ensure|stop|stop-selected|env <build-dir> | separate-networks | can-run-32" >&2
            exit 2
            ;;
    esac
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    zw_main "$@"
fi
