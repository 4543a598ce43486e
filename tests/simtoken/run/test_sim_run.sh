#!/usr/bin/env bash
# tools/sim-run.sh end to end: an ordinary client (CryptoAPI and PKCS#11 by
# name only) against simulated tokens, then the bad inputs: unknown family
# or transport, a missing program, a crashing program (the server must still
# stop), and two runs at once (neither sees the other's tokens). Then the
# PIN dialogs a client leaves to the user, answered with --pin (the
# provider's and the module's; a wrong PIN costs one try and the next
# dialog is cancelled), and tokens kept from one run to the next (--state).
# With "display" instead: a signature on a virtual display, with a
# screenshot of the PIN dialog.
#
#   test_sim_run.sh <source folder> <build folder> [display]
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

# Runs sim-run with the given arguments; output in $out/$name.{out,err},
# status in $rc.
run() {
    local name=$1
    shift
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

if [[ $part == display ]]; then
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
fi

# 1. The ordinary client, with a key pair and certificate in a container and
# the command log printed.
run client --token sm2 --token rsa:ccid --key sim-run-key --log -- "$client" --container sim-run-key
[[ $rc -eq 77 ]] && exit 77
[[ $rc -eq 0 ]] || { fail "client run ended with $rc"; cat "$out/client.err" >&2; }
expect_in "$out/client.out" 'CryptoAPI: provider "Vemo CSP v6.0 (TALMEK)"'
expect_in "$out/client.out" 'container "sim-run-key": signature key present, certificate of'
# The module lists HID tokens: the CCID token is the CryptoAPI road's alone.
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

# 4. Two runs at once, one token and two: each client sees its own only,
# while both servers are up (each client waits before it looks).
"$simrun" --build-dir "$build" --token sm2 -- "$client" --linger 3 >"$out/one.out" 2>"$out/one.err" &
one=$!
"$simrun" --build-dir "$build" --token sm2:hid:2 -- "$client" --linger 3 >"$out/two.out" 2>"$out/two.err" &
two=$!
wait "$one"; rc_one=$?
wait "$two"; rc_two=$?
[[ $rc_one -eq 0 && $rc_two -eq 0 ]] || fail "side-by-side runs ended with $rc_one and $rc_two"
expect_in "$out/one.out" 'PKCS#11: slots with a token: 1'
expect_in "$out/two.out" 'PKCS#11: slots with a token: 2'
expect_server_gone one
expect_server_gone two

# 5. A signing tool that hands in no PIN: the provider asks in its dialog,
# --pin answers it; the PIN is kept for the process, so the second
# signature asks nothing. The PIN is nowhere in what the run wrote.
run pin --token rsa --key signer --pin 804917 -- "$client" --sign signer --times 2
[[ $rc -eq 0 ]] || { fail "signing with --pin ended with $rc"; cat "$out/pin.err" >&2; }
expect_in "$out/pin.out" 'CryptoAPI: signature 1 of 256 bytes, verified'
expect_in "$out/pin.out" 'CryptoAPI: signature 2 of 256 bytes, verified'
expect_in "$out/pin.err" 'sim-run: answered a PIN dialog'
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
expect_server_gone wrong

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

# 9. Bad input: an empty PIN.
run emptypin --pin '' -- "$client"
[[ $rc -eq 2 ]] || fail "an empty --pin ended with $rc"

if [[ $failures -ne 0 ]]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "sim-run: all cases passed"
