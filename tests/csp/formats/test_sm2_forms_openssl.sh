#!/usr/bin/env bash
# The README's commands that turn SM2 forms into OpenSSL's and verify, run
# as the README prints them: the block after the "sm2-verify" marker (the
# provider's PUBLICKEYBLOB and CryptSignHash signature) or, for the module,
# after "sm2-verify-p11" (CKA_SM2_X, CKA_SM2_Y and a CKM_SM2_SM3_SIGN
# signature). They must accept a good signature and refuse one over other
# data.
#
# With a Windows build, the inputs are the real provider's or module's:
# sm2_forms_export.exe makes an SM2 key pair on a simulated token through
# CryptoAPI and writes the exported blob, the signature and the data;
# test_p11_sm2_forms.exe does the same through the PKCS#11 module. So a
# README that drifts from what they hand out fails here. Without one (the
# native build), the provider's forms are made with OpenSSL in the layout
# the README describes (blob: header, bit length, X and Y little-endian
# each in a 64-byte field; signature: r then s, 32 bytes each,
# little-endian; signed with the default user id).
#
#   test_sm2_forms_openssl.sh <source root> [<Windows build folder> [module]]
set -euo pipefail

ROOT=$1
BUILD=${2:-}
WHOSE=${3:-provider}
marker=sm2-verify
[[ $WHOSE == module ]] && marker=sm2-verify-p11
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The README's block: the fenced lines after the marker.
awk -v marker="<!-- $marker: " 'index($0, marker) == 1 { marked = 1; next }
     marked && /^```/ { if (inside) exit; inside = 1; next }
     inside { print }' "$ROOT/README.md" >verify.sh
[[ -s verify.sh ]] || { echo "no $marker block in the README" >&2; exit 1; }

# Hexadecimal of stdin in reversed byte order.
reversed() { xxd -p -c 256 | fold -w2 | tac | tr -d '\n'; }

if [[ $WHOSE == module ]]; then
    # Wine sees the host's root as drive Z:.
    ZIMO_SM2_FORMS_OUT="Z:${work//\//\\}" "$ROOT/tools/wine-run.sh" --build-dir "$BUILD" \
        "$BUILD/bin/test_p11_sm2_forms.exe" --gtest_color=no >module.log ||
        { cat module.log >&2; exit 1; }
    [[ $(stat -c %s x.bin) == 32 && $(stat -c %s y.bin) == 32 && $(stat -c %s sig.bin) == 64 ]] ||
        { echo "the module's key or signature is not of the README's size" >&2; exit 1; }
elif [[ -n $BUILD ]]; then
    "$ROOT/tools/wine-run.sh" --build-dir "$BUILD" "$BUILD/bin/sm2_forms_export.exe" "Z:${work//\//\\}"
    [[ $(stat -c %s pub.blob) == 140 && $(stat -c %s sig.bin) == 64 ]] ||
        { echo "the provider's blob or signature is not of the README's size" >&2; exit 1; }
else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out key.pem
    printf 'The quarterly report, as the application hashed it.\n' >doc
    openssl pkeyutl -sign -inkey key.pem -rawin -in doc -digest sm3 -pkeyopt distid:1234567812345678 -out ossl-sig.der

    # The public key's X and Y (the last 64 bytes of its DER form), big-endian.
    openssl pkey -in key.pem -pubout -outform DER | tail -c 64 >xy.bin
    x=$(head -c 32 xy.bin | reversed)
    y=$(tail -c 32 xy.bin | reversed)
    zeros=$(printf '%064d' 0)
    # PUBLICKEYBLOB, version 2, CALG SM2 signature 0x3E00, 256 bits.
    echo "0602000000 3e0000 00010000 $x$zeros $y$zeros" | tr -d ' ' | xxd -r -p >pub.blob
    [[ $(stat -c %s pub.blob) == 140 ]]

    # r and s out of the DER signature, each to 32 bytes little-endian.
    integers=$(openssl asn1parse -inform DER -in ossl-sig.der | awk -F: '/INTEGER/ { print $NF }')
    for n in $integers; do
        printf '%064s' "$n" | tr ' ' 0 | xxd -r -p | reversed
    done | xxd -r -p >sig.bin
    [[ $(stat -c %s sig.bin) == 64 ]]
fi

out=$(bash verify.sh 2>&1) || { echo "$out" >&2; echo "the README's commands refused a good signature" >&2; exit 1; }
grep -q 'Signature Verified Successfully' <<<"$out"

printf 'Another report.\n' >doc
if out=$(bash verify.sh 2>&1); then
    echo "$out" >&2
    echo "the README's commands accepted a signature over other data" >&2
    exit 1
fi
echo "the README's SM2 commands verify the $WHOSE's forms and refuse a signature over other data"
