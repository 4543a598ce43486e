#!/usr/bin/env bash
# tools/sim-run.sh end to end: an ordinary client (CryptoAPI and PKCS#11 by
# name only) against simulated tokens, then the bad inputs: unknown family
# or transport, a missing program, a crashing program (the server must still
# stop), and two runs at once (neither sees the other's tokens). Then the
# PIN dialogs a client leaves to the user, answered with --pin (the
# provider's and the module's; a wrong PIN costs one try and the next
# dialog is cancelled), tokens kept from one run to the next (--state), a
# key made over each transport, the ways of handing in the PIN (kept out of
# every process's environment), an interrupted run, and a terminal's Ctrl-C.
# With "display" instead: a signature on a virtual display, with a
# screenshot of the PIN dialog.
#
#   test_sim_run.sh <source folder> <build folder> [PART]
#
# PART is one group of the cases (basic, pin, state, transports,
# signals), "display", or "prefix", which only makes and warms the Wine
# prefix the groups run in; none runs every group but the display's. Each run under Wine costs
# seconds of a loaded machine's time, so CTest runs the groups as tests of
# their own, after the prefix is made. Each run is named as it starts, so
# a test that CTest ends shows how far it got.
set -uo pipefail

src=$1
build=$2
part=${3:-}
simrun=$src/tools/sim-run.sh
client=$build/bin/sim_run_client.exe
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

started() {
    echo "sim-run test: $1 (at ${SECONDS} s)"
}

# Runs sim-run with the given arguments; output in $out/$name.{out,err},
# status in $rc.
run() {
    local name=$1
    shift
    started "$name"
    "$simrun" --build-dir "$build" "$@" >"$out/$name.out" 2>"$out/$name.err"
    rc=$?
}

expect_in() {
    local file=$1 text=$2
    grep -qF -- "$text" "$file" || { fail "$file lacks \"$text\""; sed 's/^/    /' "$file" >&2; }
}

# No server of this run may outlive it: its id is unique to the run.
expect_server_gone() {
    local name=$1 id
    id=$(sed -n 's/^sim-run: server //p' "$out/$name.err" | head -n 1)
    [[ -n $id ]] || { fail "$name: no server id reported"; return; }
    if pgrep -f -- "--id $id --parent" >/dev/null; then
        fail "$name: server $id still running"
    fi
}

# The PIN verifications the tokens refused, from a run's --log.
user_pin_failures() {
    grep -c -- '-> 63C' "$1" || true
}

# The launcher's machine field says which width this build is; a host
# that runs no 32-bit program skips the i686 build's cases.
if [[ $(od -An -t x1 -j "$(od -An -t u4 -j 60 -N 4 "$build/bin/zimosimrun.exe" | tr -d ' ')" -N 6 \
        "$build/bin/zimosimrun.exe" | tr -d ' \n') == 504500006486 ]]; then
    other=fake32 other_width=i686
else
    other=fake64 other_width=x86_64
fi
if [[ $other == fake64 ]] && ! "$src/tools/wine-prefix.sh" can-run-32 >/dev/null 2>&1; then
    echo "skipped: this host cannot run the $other_width build's programs"
    exit 77
fi
# The PIN file the cases hand in (--pin-file), this user's alone.
pinfile=$out/pin
(umask 077 && printf '804917\n' >"$pinfile")

part_display() {
    command -v Xvfb >/dev/null || { echo "no Xvfb: skipped"; exit 77; }
    # A signing tool on a virtual display: the PIN dialog is photographed
    # before it is answered, and the signature is made.
    run shown --token rsa --key signer --pin 804917 --screenshot "$out/dialog.png" -- "$client" --sign signer
    [[ $rc -eq 77 ]] && exit 77
    [[ $rc -eq 0 ]] || { fail "signing on a display ended with $rc"; cat "$out/shown.err" >&2; }
    expect_in "$out/shown.err" 'sim-run: display :'
    expect_in "$out/shown.err" 'sim-run: answered a PIN dialog'
    expect_in "$out/shown.out" 'CryptoAPI: signature 1 of 256 bytes, verified'
    if [[ ! -s $out/dialog.png ]]; then
        fail "no screenshot"
    elif command -v convert >/dev/null; then
        # Not a blank screen: the dialog is on it.
        colours=$(convert "$out/dialog.png" -format '%k' info:)
        ((colours > 2)) || fail "the screenshot shows $colours colours"
    fi
    expect_server_gone shown
    if [[ $failures -ne 0 ]]; then
        echo "$failures failure(s)" >&2
        exit 1
    fi
    echo "sim-run: display cases passed"
    exit 0
}

part_basic() {
    # 1. The ordinary client, with a key pair and certificate in a container and
    # the command log printed.
    run client --token sm2 --token rsa:ccid --key sim-run-key --log -- "$client" --container sim-run-key
    [[ $rc -eq 0 ]] || { fail "client run ended with $rc"; cat "$out/client.err" >&2; }
    expect_in "$out/client.out" 'CryptoAPI: provider "Vemo CSP v6.0 (TALMEK)"'
    expect_in "$out/client.out" 'container "sim-run-key": signature key present, certificate of'
    # Both read HID tokens only: the CCID token is not listed.
    expect_in "$out/client.out" 'PKCS#11: slots with a token: 1'
    expect_in "$out/client.out" 'PKCS#11: token serial SIMRUN0000000001'
    expect_in "$out/client.out" 'token 0: '
    expect_in "$out/client.err" 'sim-run: container "sim-run-key": SM2 key pair and certificate'
    expect_server_gone client

    # 2. Bad input: nothing starts, the reason is said.
    run family --token ecc -- "$client"
    [[ $rc -eq 2 ]] || fail "unknown family ended with $rc"
    expect_in "$out/family.err" 'unknown family "ecc"'
    run transport --token sm2:bluetooth -- "$client"
    [[ $rc -eq 2 ]] || fail "unknown transport ended with $rc"
    expect_in "$out/transport.err" 'unknown transport "bluetooth"'
    run count --token rsa:hid:0 -- "$client"
    [[ $rc -eq 2 ]] || fail "a count of 0 ended with $rc"
    run missing -- "$build/bin/no-such-program.exe"
    [[ $rc -eq 2 ]] || fail "a missing program ended with $rc"
    expect_in "$out/missing.err" 'no such program'

    # 3. A program that crashes: its failure is the run's, and the server stops.
    run crash -- "$client" --crash
    [[ $rc -ne 0 ]] || fail "a crashing program ended with 0"
    expect_in "$out/crash.out" 'crashing on purpose'
    expect_server_gone crash

    # 4. Two runs at once, one token and two: each client sees its own only.
    # Each looks, then waits until the test lets it go: both have looked while
    # both servers were up, or the case fails.
    go=$out/go
    started one
    "$simrun" --build-dir "$build" --token sm2 -- "$client" --wait-for "Z:${go//\//\\}" >"$out/one.out" 2>"$out/one.err" &
    one=$!
    started two
    "$simrun" --build-dir "$build" --token sm2:hid:2 -- "$client" --wait-for "Z:${go//\//\\}" >"$out/two.out" 2>"$out/two.err" &
    two=$!
    for _ in $(seq 1200); do
        grep -q '^waiting for' "$out/one.out" && grep -q '^waiting for' "$out/two.out" && break
        kill -0 "$one" 2>/dev/null && kill -0 "$two" 2>/dev/null || break
        sleep 0.1
    done
    if ! grep -q '^waiting for' "$out/one.out" || ! grep -q '^waiting for' "$out/two.out" ||
        ! kill -0 "$one" 2>/dev/null || ! kill -0 "$two" 2>/dev/null; then
        fail "the side-by-side runs were not up together"
    fi
    : >"$go"
    wait "$one"; rc_one=$?
    wait "$two"; rc_two=$?
    [[ $rc_one -eq 0 && $rc_two -eq 0 ]] || fail "side-by-side runs ended with $rc_one and $rc_two"
    expect_in "$out/one.out" 'PKCS#11: slots with a token: 1'
    expect_in "$out/two.out" 'PKCS#11: slots with a token: 2'
    expect_server_gone one
    expect_server_gone two

    # 9. Bad input: an empty PIN, a PIN file others can read.
    run emptypin --pin '' -- "$client"
    [[ $rc -eq 2 ]] || fail "an empty --pin ended with $rc"
    chmod 644 "$pinfile"
    run openpin --pin-file "$pinfile" -- "$client"
    [[ $rc -eq 2 ]] || fail "a PIN file others can read ended with $rc"
    expect_in "$out/openpin.err" 'is open to other users'
    chmod 600 "$pinfile"
    run help --help
    [[ $rc -eq 0 ]] || fail "--help ended with $rc"
    expect_in "$out/help.out" '--pin-file'

    # A program of the other width than the build under test (its PE header is
    # all the script reads first): refused by name. A 32-bit program on a host
    # that cannot run one: 77 and why, with or without a build named.
    fake32=$out/fake32.exe
    printf 'MZ%058d\x40\x00\x00\x00PE\x00\x00\x4c\x01' 0 >"$fake32"
    fake64=$out/fake64.exe
    printf 'MZ%058d\x40\x00\x00\x00PE\x00\x00\x64\x86' 0 >"$fake64"
    if ! "$src/tools/wine-prefix.sh" can-run-32 >/dev/null 2>&1; then
        run fake32 -- "$fake32"
        [[ $rc -eq 77 ]] || fail "a 32-bit program on a host without 32-bit support ended with $rc"
        expect_in "$out/fake32.err" 'is a 32-bit program and this host cannot run one'
        "$simrun" -- "$fake32" >/dev/null 2>&1
        rc=$?
        [[ $rc -eq 77 ]] || fail "a 32-bit program without --build-dir ended with $rc"
    fi
    if [[ $other == fake64 ]] || "$src/tools/wine-prefix.sh" can-run-32 >/dev/null 2>&1; then
        run "$other" -- "$out/$other.exe"
        [[ $rc -eq 2 ]] || fail "a program of the other width ($other_width) against this build ended with $rc"
        expect_in "$out/$other.err" "is not the $other_width build"
    fi
}

part_pin() {
    # 5. A signing tool that hands in no PIN: the provider asks in its dialog,
    # --pin answers it; the PIN is kept for the process, so the second
    # signature asks nothing. The PIN is nowhere in what the run wrote.
    run pin --token rsa --key signer --pin 804917 -- "$client" --sign signer --times 2
    [[ $rc -eq 0 ]] || { fail "signing with --pin ended with $rc"; cat "$out/pin.err" >&2; }
    expect_in "$out/pin.out" 'CryptoAPI: signature 1 of 256 bytes, verified'
    expect_in "$out/pin.out" 'CryptoAPI: signature 2 of 256 bytes, verified'
    expect_in "$out/pin.err" 'sim-run: answered a PIN dialog'
    expect_in "$out/pin.err" 'warning: --pin PIN is on this script'"'"'s command line'
    if grep -qF 804917 "$out/pin.out" "$out/pin.err"; then fail "the PIN shows in the run's output"; fi
    expect_server_gone pin

    # The same on an SM2 token (SM3, checked by the provider with the key).
    run pinsm2 --token sm2 --key signer --pin 804917 -- "$client" --sign signer
    [[ $rc -eq 0 ]] || { fail "signing with --pin on an SM2 token ended with $rc"; cat "$out/pinsm2.err" >&2; }
    expect_in "$out/pinsm2.out" 'CryptoAPI: signature 1 of 64 bytes, verified'

    # 6. The module's own PIN dialog (C_Login without a PIN) on an SM2 token.
    run login --pin 804917 -- "$client" --login
    [[ $rc -eq 0 ]] || { fail "protected login with --pin ended with $rc"; cat "$out/login.err" >&2; }
    expect_in "$out/login.out" 'PKCS#11: C_Login without a PIN: 0x00000000'

    # 7. A wrong PIN: typed once, refused by the token, and the provider's
    # retry dialog is cancelled rather than answered again (or left to time
    # out): one try lost, the signature fails as cancelled.
    run wrong --token rsa --key signer --pin 111111 --log -- "$client" --sign signer
    [[ $rc -ne 0 ]] || fail "signing with a wrong PIN ended with 0"
    expect_in "$out/wrong.err" 'sim-run: the token refused the PIN given with --pin'
    expect_in "$out/wrong.err" 'sim-run: cancelled a PIN dialog'
    expect_in "$out/wrong.out" 'CryptoAPI: signature 1 failed: 0x8010006E'
    [[ $(user_pin_failures "$out/wrong.out") -eq 1 ]] ||
        fail "a wrong --pin was tried $(user_pin_failures "$out/wrong.out") times"
    # The log names each command.
    grep -qE '^  VerifyPin +B4 18 ' "$out/wrong.out" || { fail "the log does not name the PIN verification"; cat "$out/wrong.out" >&2; }
    expect_server_gone wrong

    # 10. The PIN from standard input answers the dialog.
    run stdinpin --token rsa --key signer --pin - -- "$client" --sign signer <<<804917
    [[ $rc -eq 0 ]] || { fail "signing with --pin - ended with $rc"; cat "$out/stdinpin.err" >&2; }
    expect_in "$out/stdinpin.out" 'CryptoAPI: signature 1 of 256 bytes, verified'

    # 11. The device chooser (a new container with two tokens) is answered as
    # a chooser, no PIN typed into it: the first token, or the one --choose
    # names; the key pair is made on that token (by its log) after one PIN.
    for chosen in 1 2; do
        choose=()
        [[ $chosen -eq 1 ]] || choose=(--choose "$chosen")
        run "chooser$chosen" --token rsa:hid:2 --pin-file "$pinfile" "${choose[@]}" --log -- "$client" --new made
        [[ $rc -eq 0 ]] || { fail "a new container with --choose $chosen ended with $rc"; cat "$out/chooser$chosen.err" >&2; }
        expect_in "$out/chooser$chosen.err" "sim-run: chose token $chosen in the device chooser"
        answers=$(grep -c 'sim-run: answered a PIN dialog' "$out/chooser$chosen.err")
        [[ $answers -eq 1 ]] || fail "--choose $chosen: $answers PIN dialogs answered for one PIN"
        made_on=$(awk '/^token [0-9]+:/ { t = $2 + 1 } /GenRsaKeyPair/ { print t }' "$out/chooser$chosen.out")
        [[ $made_on == "$chosen" ]] || fail "--choose $chosen made the key pair on token ${made_on:-none}"
    done
}

part_state() {
    # 8. Tokens kept from one run to the next: the key pair made in the first
    # run signs in the second (no --key there). A state of the other family is
    # refused and left as it was.
    state=$out/state
    run keep1 --state "$state" --token rsa --key signer --pin 804917 -- "$client" --sign signer
    [[ $rc -eq 0 ]] || { fail "the first run with --state ended with $rc"; cat "$out/keep1.err" >&2; }
    [[ -s $state/token-0.state ]] || fail "no state saved"
    [[ $(stat -c %a "$state") == 700 ]] || fail "the state folder is open to others"
    key1=$(sed -n 's/^CryptoAPI: signature key //p' "$out/keep1.out")
    run keep2 --state "$state" --token rsa --pin 804917 -- "$client" --sign signer
    [[ $rc -eq 0 ]] || { fail "the second run with --state ended with $rc"; cat "$out/keep2.err" >&2; }
    expect_in "$out/keep2.err" 'sim-run: token 0: as the state left it'
    expect_in "$out/keep2.out" "CryptoAPI: signature key ${key1:-?}"
    expect_in "$out/keep2.out" 'CryptoAPI: signature 1 of 256 bytes, verified'
    cp "$state/token-0.state" "$out/kept.state"
    run otherfamily --state "$state" --token sm2 -- "$client"
    [[ $rc -eq 1 ]] || fail "a state of the other family ended with $rc"
    expect_in "$out/otherfamily.err" 'is not the state of an SM2 token'
    cmp -s "$state/token-0.state" "$out/kept.state" || fail "a refused state was overwritten"
    expect_server_gone otherfamily
}

part_transports() {
    # 12. A key made over each transport. The provider and the module read HID
    # tokens only, so the program finds none; the key pair is real: kept with
    # --state, it signs on an HID token (PIN from a file this time).
    for transport in ccid winusb msc; do
        run "key-$transport" --token "rsa:$transport" --key signer --state "$out/kept-$transport" -- "$client" --container signer
        [[ $rc -ne 0 ]] || fail "$transport: the program found a token it cannot read"
        expect_in "$out/key-$transport.err" 'sim-run: container "signer": RSA-2048 key pair and certificate'
        expect_in "$out/key-$transport.err" 'read HID tokens only'
        expect_in "$out/key-$transport.out" 'PKCS#11: slots with a token: 0'
        expect_server_gone "key-$transport"
        run "sign-$transport" --token rsa --state "$out/kept-$transport" --pin-file "$pinfile" -- "$client" --sign signer
        [[ $rc -eq 0 ]] || { fail "$transport: the key made there does not sign ($rc)"; cat "$out/sign-$transport.err" >&2; }
        expect_in "$out/sign-$transport.err" 'sim-run: token 0: as the state left it'
        expect_in "$out/sign-$transport.out" 'CryptoAPI: signature 1 of 256 bytes, verified'
    done
}

part_signals() {
    # 13. An interrupted run: the program (which started another and waits for
    # good) runs with a PIN from a file; no process of the run holds the PIN in
    # its environment or on its command line. SIGTERM to the script ends both
    # programs, saves the tokens, stops the server, and the script says 143.
    started held
    "$simrun" --build-dir "$build" --state "$out/held" --pin-file "$pinfile" -- "$client" --hold \
        >"$out/held.out" 2>"$out/held.err" &
    held=$!
    for _ in $(seq 1200); do
        grep -q '^holding:' "$out/held.out" && break
        kill -0 "$held" 2>/dev/null || break
        sleep 0.1
    done
    id=$(sed -n 's/^sim-run: server //p' "$out/held.err" | head -n 1)
    # The run's processes: the script and what it started, whatever inherited
    # the run's server id, the server, and Wine's processes of the prefix.
    prefix=$(sed -n 's/^export WINEPREFIX=\([^ ]*\) .*/\1/p' < <("$src/tools/wine-prefix.sh" env "$build"))
    descendants() {
        local p
        for p in $(pgrep -P "$1"); do
            echo "$p"
            descendants "$p"
        done
    }
    run_processes() {
        {
            echo "$held"
            descendants "$held"
            pgrep -f -- "--id $id --parent"
            for environ in /proc/[0-9]*/environ; do
                p=${environ#/proc/}
                p=${p%/environ}
                vars=$({ tr '\0' '\n' <"$environ"; } 2>/dev/null) || continue
                if grep -qxF "ZIMOSIM_ID=$id" <<<"$vars"; then
                    echo "$p"
                elif grep -qxF "WINEPREFIX=$prefix" <<<"$vars" &&
                    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qiE 'explorer|services|winedevice|plugplay|rpcss|svchost'; then
                    echo "$p"
                fi
            done
        } | sort -u
    }
    if ! grep -q '^holding:' "$out/held.out" || [[ -z $id ]]; then
        fail "the held program did not start"
        cat "$out/held.err" >&2
    else
        programs=$(for p in $(run_processes); do
            tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q 'sim_run_client.exe' && echo "$p"
        done)
        (($(wc -w <<<"$programs") >= 2)) || fail "the held program and its child are not both found: $programs"
        for p in $(run_processes); do
            if cat "/proc/$p/environ" "/proc/$p/cmdline" 2>/dev/null | grep -aqF 804917; then
                fail "process $p ($(tr '\0' ' ' <"/proc/$p/cmdline" | cut -c1-80)) holds the PIN"
            fi
        done
    fi
    kill -TERM "$held"
    wait "$held"
    rc=$?
    [[ $rc -eq 143 ]] || fail "an interrupted run ended with $rc"
    expect_in "$out/held.err" 'sim-run: interrupted: the program and what it started were ended'
    for _ in $(seq 200); do
        left=$(for p in $programs; do [[ -e /proc/$p ]] && echo "$p"; done)
        [[ -z $left ]] && break
        sleep 0.1
    done
    [[ -z ${left:-} ]] || fail "the interrupted run left its programs running: $left"
    [[ -s $out/held/token-0.state ]] || fail "the interrupted run saved no state"
    expect_server_gone held

    # 14. A terminal's Ctrl-C: SIGINT to the whole process group, the script,
    # the launcher, the server and the program alike. The run ends with 130
    # and the tokens are saved all the same: the key pair put in by the first
    # run signs in the next. Job control gives the run a process group of its
    # own (its leader's id) and leaves SIGINT as a terminal's job has it, not
    # ignored as for a background command of a script.
    started ctrlc
    set -m
    "$simrun" --build-dir "$build" --state "$out/ctrlc" --token rsa --key signer -- "$client" --hold \
        >"$out/ctrlc.out" 2>"$out/ctrlc.err" &
    ctrlc=$!
    set +m
    for _ in $(seq 1200); do
        grep -q '^holding:' "$out/ctrlc.out" && break
        kill -0 "$ctrlc" 2>/dev/null || break
        sleep 0.1
    done
    if ! grep -q '^holding:' "$out/ctrlc.out"; then
        fail "the program for Ctrl-C did not start"
        cat "$out/ctrlc.err" >&2
    fi
    kill -INT -- "-$ctrlc"
    wait "$ctrlc"
    rc=$?
    [[ $rc -eq 130 ]] || fail "a run ended by Ctrl-C ended with $rc"
    if grep -qF 'cannot save' "$out/ctrlc.err"; then
        fail "Ctrl-C lost the tokens"
        sed 's/^/    /' "$out/ctrlc.err" >&2
    fi
    [[ -s $out/ctrlc/token-0.state ]] || fail "a run ended by Ctrl-C saved no state"
    expect_server_gone ctrlc
    run ctrlc2 --state "$out/ctrlc" --token rsa --pin-file "$pinfile" -- "$client" --sign signer
    [[ $rc -eq 0 ]] || { fail "the key kept over Ctrl-C does not sign ($rc)"; cat "$out/ctrlc2.err" >&2; }
    expect_in "$out/ctrlc2.err" 'sim-run: token 0: as the state left it'
    expect_in "$out/ctrlc2.out" 'CryptoAPI: signature 1 of 256 bytes, verified'
}

case $part in
    prefix)
        # The groups' prefix, made before they start rather than inside the
        # first group's time (minutes on a loaded machine).
        # On the host's network, as tools/sim-run.sh starts it: a server
        # warmed otherwise would be started again by the first group.
        ZIMO_WINE_OWN_NETWORK=${ZIMO_WINE_OWN_NETWORK:-0} "$src/tools/wine-prefix.sh" ensure "$build" || exit 1
        echo "sim-run: prefix ready"
        exit 0
        ;;
    display) part_display ;;
    basic | pin | state | transports | signals)
        started "part $part"
        "part_$part"
        ;;
    "")
        for group in basic pin state transports signals; do
            started "part $group"
            "part_$group"
        done
        ;;
    *) echo "usage: $0 <source folder> <build folder> [basic|pin|state|transports|signals|display|prefix]" >&2; exit 2 ;;
esac

if [[ $failures -ne 0 ]]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "sim-run: all cases passed"
