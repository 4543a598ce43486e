#!/usr/bin/env bash
# The main job on simulated tokens: sets up what is missing, builds the
# 64-bit Windows build and runs the demo program under Wine: the road of a
# signature through the flat API, then the CryptoAPI provider registered in
# the build's Wine prefix (the shell and the CSP in its system directory, the
# provider's key in its registry) and used by name through advapi32, where
# it signs the same document with the SM2 and the RSA-2048 key again and
# OpenSSL judges those signatures against the keys the provider exports; then
# the PKCS#11 module loaded as applications load it, signing with SM2 and
# RSA-2048 for OpenSSL to judge.
#
#   tools/main-job.sh
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DIR=$ROOT/build/x86_64

"$ROOT/tools/setup.sh" x86_64-w64-mingw32
"$ROOT/tools/build.sh" x86_64
trap '"$ROOT/tools/wine-prefix.sh" stop "$DIR" || true' EXIT
"$ROOT/tools/wine-run.sh" --build-dir "$DIR" "$DIR/bin/zimo_demo.exe"
