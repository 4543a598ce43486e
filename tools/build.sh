#!/usr/bin/env bash
# Configures (Ninja) and builds one or more of the project's builds:
#   native   build/native   host clang, portable core only, ASan + UBSan,
#                           with the libFuzzer targets (run for a bounded
#                           number of inputs by its tests)
#   x86_64   build/x86_64   64-bit Windows, mingw-w64, tests run under Wine
#   i686     build/i686     32-bit Windows, mingw-w64, tests run under Wine
#                           where this host can run 32-bit programs (built
#                           and linked on every host)
#   bench    build/bench    host g++, -O2 without sanitizers, the native
#                           benchmarks only (figures from build/native are
#                           slowed by the sanitizers and mean nothing)
#
#   tools/build.sh [native|x86_64|i686|bench|all]... [-- extra cmake arguments]
#
# all (also the default without a build name) is native, x86_64 and i686;
# bench is built only when named. Expects tools/setup.sh to have run.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Windows builds: Release (-O2, no debug information: mingw's DWARF serves
# no Windows debugger, and it is a third of the compile time). The native
# build keeps line tables for the sanitizers' and fuzzers' reports.
# ZIMO_BUILD_TYPE sets one type for all builds (RelWithDebInfo to debug).
default_build_type() {
    if [[ -n ${ZIMO_BUILD_TYPE:-} ]]; then
        echo "$ZIMO_BUILD_TYPE"
    elif [[ $1 == native ]]; then
        echo RelWithDebInfo
    else
        echo Release
    fi
}

# Compiler cache outside the work tree, beside the dependency cache: a fresh
# clone, another work tree or `rm -rf build` compiles only what changed. Paths
# are hashed relative to the work tree, so clones in other folders share it.
launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_DIR=${CCACHE_DIR:-${ZIMO_CACHE:-$HOME/.cache/zimo}/ccache}
    export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=true
    export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
    # Depend mode: the key comes from the compiler's own dependency list, not
    # from a second, preprocessing run of every source, which costs a
    # missing entry as much as half a compile.
    export CCACHE_DEPEND=${CCACHE_DEPEND:-true}
    # The native test programs share a precompiled header (force-included):
    # ccache caches those compilations only when told that is safe. (The
    # Windows libraries' own header opts them out of the cache: see
    # zimo_no_compiler_cache.)
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

builds=()
extra=()
while (($#)); do
    case $1 in
        native|x86_64|i686|bench) builds+=("$1") ;;
        all) builds+=(native x86_64 i686) ;;
        --) shift; extra=("$@"); break ;;
        *) echo "usage: $0 [native|x86_64|i686|bench|all]... [-- cmake args]" >&2; exit 2 ;;
    esac
    shift
done
((${#builds[@]})) || builds=(native x86_64 i686)

cached_value() {
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" 2>/dev/null || true
}

build_one() {
    local name=$1 dir=$ROOT/build/$1 args=() targets=()
    local BUILD_TYPE
    BUILD_TYPE=$(default_build_type "$name")
    case $name in
        native)
            # clang compiles the sanitized core in well under half of g++'s
            # time, and one build then serves both the tests and the fuzz
            # targets (only the product's libraries are instrumented for the
            # fuzzers). lld links the sanitized programs in a third of GNU
            # ld's time.
            # Line tables are all the sanitizers' and fuzzers' reports
            # use; full debug information cost a sixth of each compile.
            args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZIMO_FUZZ=ON
                   "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG"
                   "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG"
                   -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
                   -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
            if [[ -f $dir/CMakeCache.txt && $(cached_value "$dir" CMAKE_CXX_COMPILER) != */clang++ ]]; then
                echo "build: native: compiler changed, configuring afresh" >&2
                rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
            fi
            ;;
        bench)
            args+=(-DZIMO_SANITIZE=OFF)
            targets+=(--target zimo_benchmarks)
            ;;
        x86_64|i686)
            local triple=$name-w64-mingw32 prefix deps=()
            # The test programs are compiled and linked at both widths on
            # every host, including one that cannot run 32-bit programs:
            # otherwise an i686-only compile error (a lambda where Windows
            # wants a __stdcall callback) lands unseen from such a host.
            # Only running them depends on the host (tools/test.sh).
            # The benchmarks are built where their figures are taken
            # (x86_64 and the bench build, tools/bench-figures.sh): the
            # i686 build has none, nor their library, unless asked for
            # with -DZIMO_BENCH=ON.
            if [[ $name == i686 && " ${extra[*]} " != *" -DZIMO_BENCH=ON "* ]]; then
                deps=(--no-benchmark)
                args+=(-DZIMO_BENCH=OFF)
            fi
            prefix=$("$ROOT/tools/build-deps.sh" "${deps[@]}" "$triple" | tail -n1)
            # Find-module results (library paths) stay in the cache: after the
            # dependencies move to a new prefix, configure from scratch.
            if [[ -f $dir/CMakeCache.txt && $(cached_value "$dir" ZIMO_DEPS_PREFIX) != "$prefix" ]]; then
                echo "build: $name: dependencies changed, configuring afresh" >&2
                rm -f "$dir/CMakeCache.txt"
            fi
            args+=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$triple.cmake"
                   -DZIMO_DEPS_PREFIX="$prefix" -DZIMO_TESTS=ON)
            ;;
    esac
    echo "build: $name ($BUILD_TYPE) in $dir" >&2
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "${launcher[@]}" "${args[@]}" "${extra[@]}"
    cmake --build "$dir" "${targets[@]}"
}

for b in "${builds[@]}"; do
    build_one "$b"
done
