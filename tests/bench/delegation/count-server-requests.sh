#!/usr/bin/env bash
# Counts the requests to Wine's server that one call without token work
# makes, delegated (the client's and the manager's) and direct: runs
# bench_delegation's requests part in a Wine prefix of its own whose server
# writes every request it takes to the prefix's log (wineserver -d1, see
# ZIMO_WINESERVER_TRACE in tools/wine-prefix.sh) and hands the bench that
# log, which it counts by process between the marks its calls leave in it
# (RunRequestsPart). The server is started afresh and ended afterwards: it
# traces every process of the prefix, slowly.
#
#   tests/bench/delegation/count-server-requests.sh [<build-dir>]
#
# <build-dir>: a cross build with bench_delegation.exe (build/x86_64 by
# default; build/i686 counts the 32-bit client and manager).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
build=$(cd "${1:-$root/build/x86_64}" && pwd)
export ZIMO_WINE_PREFIX_TAG=server-trace ZIMO_WINESERVER_TRACE=1
prefix_tool=$root/tools/wine-prefix.sh
log=$build/wineprefix-$ZIMO_WINE_PREFIX_TAG.log

"$prefix_tool" stop-selected "$build"
: >"$log"
trap '"$prefix_tool" stop-selected "$build"' EXIT
"$prefix_tool" ensure "$build"
"$root/tools/wine-run.sh" --build-dir "$build" "$build/bin/bench_delegation.exe" --part=requests \
    "--server-trace=Z:$log"
