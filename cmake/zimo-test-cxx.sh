#!/usr/bin/env bash
# Compiles a Windows build's test source with another compiler than the
# build's own (tests/CMakeLists.txt). CMake starts it as the launcher of
# the target's compiles:
#   zimo-test-cxx.sh <compiler command...> -- <the build's compiler> <its arguments...>
# and the build's compiler is left out. Before a precompiled header is made
# again the old one is removed: the header's build force-includes the
# header, and clang's driver would take the old one for what to include.
set -euo pipefail
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    [[ ${args[i]} == -- ]] && break
done
if ((i + 1 >= ${#args[@]})); then
    echo "usage: zimo-test-cxx.sh <compiler command...> -- <compiler> <arguments...>" >&2
    exit 2
fi
compiler=("${args[@]:0:i}")
rest=("${args[@]:i+2}")
if [[ " ${rest[*]} " == *" c++-header "* ]]; then
    for ((j = 0; j + 1 < ${#rest[@]}; j++)); do
        [[ ${rest[j]} == -o ]] && rm -f -- "${rest[j + 1]}"
    done
fi
exec "${compiler[@]}" "${rest[@]}"
