#!/usr/bin/env bash
# The README's commands that verify the PKCS#11 module's SM2 signature with
# OpenSSL, run as the README prints them (the block after the
# "sm2-verify-p11" marker) on what the real module hands out: a key pair's
# CKA_SM2_X and CKA_SM2_Y and a CKM_SM2_SM3_SIGN signature, from
# test_p11_sm2_forms.exe under Wine. The commands must accept that
# signature and refuse it over other data.
#
#   test_sm2_forms_p11.sh <source root> <build folder>
set -euo pipefail

ROOT=$1
BUILD=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk '/^<!-- sm2-verify-p11: /{ marked = 1; next }
     marked && /^```/ { if (inside) exit; inside = 1; next }
     inside { print }' "$ROOT/README.md" >"$work/verify.sh"
[[ -s $work/verify.sh ]] || { echo "no sm2-verify-p11 block in the README" >&2; exit 1; }

# Wine sees the host's root as drive Z:.
ZIMO_SM2_FORMS_OUT="Z:${work//\//\\}" "$ROOT/tools/wine-run.sh" --build-dir "$BUILD" \
    "$BUILD/bin/test_p11_sm2_forms.exe" --gtest_color=no
for f in x.bin y.bin sig.bin doc; do
    [[ -s $work/$f ]] || { echo "the module's forms lack $f" >&2; exit 1; }
done

cd "$work"
out=$(bash verify.sh 2>&1) || { echo "$out" >&2; echo "the README's commands refused the module's signature" >&2; exit 1; }
grep -q 'Signature Verified Successfully' <<<"$out"

printf 'Another report.\n' >doc
if out=$(bash verify.sh 2>&1); then
    echo "$out" >&2
    echo "the README's commands accepted a signature over other data" >&2
    exit 1
fi
echo "the README's PKCS#11 SM2 commands verify the module's signature and refuse one over other data"
