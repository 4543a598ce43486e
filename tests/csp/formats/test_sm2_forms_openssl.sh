#!/usr/bin/env bash
# The commands of docs/provider.md and docs/pkcs11-module.md that turn the
# forms a signature is handed out in into OpenSSL's and verify, run as the
# pages print them: the block after
# the "sm2-verify" marker (the provider's SM2 PUBLICKEYBLOB and
# CryptSignHash signature) and the one after "rsa-verify" (the same for
# RSA), or, for the module, after "sm2-verify-p11" (CKA_SM2_X, CKA_SM2_Y and
# a CKM_SM2_SM3_SIGN signature) and "rsa-verify-p11" (CKA_MODULUS,
# CKA_PUBLIC_EXPONENT and a CKM_SHA256_RSA_PKCS signature). They must accept
# a good signature and refuse one over other data.
#
# With a Windows build, the inputs are the real provider's or module's:
# sm2_forms_export.exe makes an SM2 and an RSA-2048 key pair on a simulated
# token through CryptoAPI and writes each exported blob, signature and the
# data; test_p11_sm2_forms.exe does the same for SM2 through the PKCS#11
# module. So a page that drifts from what they hand out fails here.
# Without one (the native build), the provider's forms are made with
# OpenSSL in the layout docs/provider.md describes (SM2 blob: header, bit length,
# X and Y little-endian each in a 64-byte field; SM2 signature: r then s,
# 32 bytes each, little-endian, signed with the default user id; RSA blob:
# header, RSA1, bit length, exponent, the modulus little-endian; RSA
# signature: PKCS #1 v1.5 over SHA-256, little-endian), and so are the
# module's RSA forms, which are the standard's (modulus and exponent
# big-endian, the signature as OpenSSL makes it): the module's own SM2 run
# does not make them.
#
#   test_sm2_forms_openssl.sh <source root> [<Windows build folder> [module]]
set -euo pipefail

ROOT=$1
BUILD=${2:-}
WHOSE=${3:-provider}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The block after a marker (the fenced lines), from the page that holds
# the marker, into a file.
block() {
    local page
    page=$(grep -l -F -- "<!-- $1: " "$ROOT/README.md" "$ROOT"/docs/*.md | head -n 1) || true
    [[ -n $page ]] || { echo "no page holds the $1 marker" >&2; exit 1; }
    awk -v marker="<!-- $1: " 'index($0, marker) == 1 { marked = 1; next }
         marked && /^```/ { if (inside) exit; inside = 1; next }
         inside { print }' "$page" >"$2"
    [[ -s $2 ]] || { echo "no $1 block in $page" >&2; exit 1; }
}
if [[ $WHOSE == module ]]; then
    block sm2-verify-p11 verify.sh
else
    block sm2-verify verify.sh
    mkdir rsa
    block rsa-verify rsa/verify.sh
fi
if [[ -z $BUILD ]]; then
    mkdir rsa-p11
    block rsa-verify-p11 rsa-p11/verify.sh
fi

# Hexadecimal of stdin in reversed byte order.
reversed() { xxd -p -c 256 | fold -w2 | tac | tr -d '\n'; }

if [[ $WHOSE == module ]]; then
    # Wine sees the host's root as drive Z:.
    ZIMO_SM2_FORMS_OUT="Z:${work//\//\\}" "$ROOT/tools/wine-run.sh" --build-dir "$BUILD" \
        "$BUILD/bin/test_p11_sm2_forms.exe" --gtest_color=no >module.log ||
        { cat module.log >&2; exit 1; }
    [[ $(stat -c %s x.bin) == 32 && $(stat -c %s y.bin) == 32 && $(stat -c %s sig.bin) == 64 ]] ||
        { echo "the module's key or signature is not of the documented size" >&2; exit 1; }
elif [[ -n $BUILD ]]; then
    "$ROOT/tools/wine-run.sh" --build-dir "$BUILD" "$BUILD/bin/sm2_forms_export.exe" "Z:${work//\//\\}"
    [[ $(stat -c %s pub.blob) == 140 && $(stat -c %s sig.bin) == 64 ]] ||
        { echo "the provider's blob or signature is not of the documented size" >&2; exit 1; }
    # RSA-2048: 20 bytes of header and the 256-byte modulus; a 256-byte signature.
    [[ $(stat -c %s rsa/pub.blob) == 276 && $(stat -c %s rsa/sig.bin) == 256 ]] ||
        { echo "the provider's RSA blob or signature is not of the documented size" >&2; exit 1; }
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

    # RSA-2048 with e = 65537, the signature over SHA-256 of the same data.
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa/key.pem 2>/dev/null
    cp doc rsa/doc
    openssl dgst -sha256 -sign rsa/key.pem -out rsa/ossl-sig.bin rsa/doc
    n=$(openssl rsa -in rsa/key.pem -noout -modulus | cut -d= -f2 | xxd -r -p | reversed)
    # PUBLICKEYBLOB, version 2, CALG_RSA_SIGN 0x2400, "RSA1", 2048 bits, 65537.
    echo "0602000000240000 52534131 00080000 01000100 $n" | tr -d ' ' | xxd -r -p >rsa/pub.blob
    [[ $(stat -c %s rsa/pub.blob) == 276 ]]
    reversed <rsa/ossl-sig.bin | xxd -r -p >rsa/sig.bin

    # The module's RSA forms: CKA_MODULUS and CKA_PUBLIC_EXPONENT big-endian,
    # a CKM_SHA256_RSA_PKCS signature as it stands.
    openssl rsa -in rsa/key.pem -noout -modulus | cut -d= -f2 | xxd -r -p >rsa-p11/n.bin
    printf '\x01\x00\x01' >rsa-p11/e.bin
    cp doc rsa-p11/doc
    cp rsa/ossl-sig.bin rsa-p11/sig.bin
fi

# Runs a block in its folder: it must verify the good signature and refuse
# it once the data changed.
verifies() {
    local out
    out=$(cd "$1" && bash verify.sh 2>&1) ||
        { echo "$out" >&2; echo "the documented $2 commands refused a good signature" >&2; exit 1; }
    grep -q 'Signature Verified Successfully' <<<"$out"
    printf 'Another report.\n' >"$1/doc"
    if out=$(cd "$1" && bash verify.sh 2>&1); then
        echo "$out" >&2
        echo "the documented $2 commands accepted a signature over other data" >&2
        exit 1
    fi
}
verifies . SM2
if [[ $WHOSE == module ]]; then
    echo "the documented SM2 commands verify the module's forms and refuse a signature over other data"
else
    verifies rsa RSA
    echo "the documented SM2 and RSA commands verify the provider's forms and refuse a signature over other data"
fi
if [[ -z $BUILD ]]; then
    verifies rsa-p11 "module's RSA"
    echo "the documented RSA commands for the module's forms verify and refuse a signature over other data"
fi
