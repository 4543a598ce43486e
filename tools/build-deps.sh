#!/usr/bin/env bash
# Cross-builds the third-party libraries that the Windows builds link
# statically -- OpenSSL's libcrypto, GoogleTest/GoogleMock and Google
# Benchmark -- into a per-user cache outside the work tree, so that a fresh
# clone, `rm -rf build` or a CI checkout in another folder never pays for them
# twice.
#
#   tools/build-deps.sh [--libcrypto-only|--no-benchmark] <x86_64-w64-mingw32|i686-w64-mingw32>
#   tools/build-deps.sh --print-prefix [--libcrypto-only|--no-benchmark] <target>
#                                            # names the prefix, builds nothing
#
# --libcrypto-only: OpenSSL alone, for a build without test programs
# (-DZIMO_TESTS=OFF); --no-benchmark: OpenSSL and GoogleTest, for test
# programs without the benchmarks (-DZIMO_BENCH=OFF). A complete set of the
# same versions serves either.
#
# The install prefix is printed as the last line on stdout; every other
# message goes to stderr, so callers can write
#   prefix=$(tools/build-deps.sh x86_64-w64-mingw32)
#
# The cache lives in ${ZIMO_CACHE:-$HOME/.cache/zimo}/deps/<target>-<key>/,
# where <key> carries the upstream versions and RECIPE below. Sources are taken
# from Debian only: OpenSSL and Benchmark through `apt-get source`, GoogleTest
# from /usr/src/googletest (package googletest).
set -euo pipefail

# Bump whenever the way the libraries are configured or built changes: every
# existing cache then stops matching and is rebuilt on next use.
RECIPE=3

# libcrypto compiles these in: OPENSSLDIR (where openssl.cnf would be looked
# for) becomes C:/ProgramData/zimo/ssl. They must be paths on the Windows
# machine, never the build machine's. Configure runs on Linux and so takes
# "C:/..." for a relative path and would prepend the prefix to an openssldir
# given in full; hence a relative openssldir under a Windows prefix.
OPENSSL_WINDOWS_PREFIX=C:/ProgramData/zimo
OPENSSL_WINDOWS_DIR=ssl

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${ZIMO_CACHE:-$HOME/.cache/zimo}
DEB_SRC_FILE=/etc/apt/sources.list.d/zimo-deb-src.sources

log() { printf 'build-deps: %s\n' "$*" >&2; }
die() { printf 'build-deps: error: %s\n' "$*" >&2; exit 1; }

usage() {
    echo "usage: $0 [--print-prefix] [--libcrypto-only|--no-benchmark] <x86_64-w64-mingw32|i686-w64-mingw32>" >&2
    exit 2
}

PRINT_ONLY=0
STEPS=(openssl googletest benchmark)
while [[ ${1:-} == --* ]]; do
    case $1 in
        --print-prefix) PRINT_ONLY=1 ;;
        --libcrypto-only) STEPS=(openssl) ;;
        --no-benchmark) STEPS=(openssl googletest) ;;
        *) usage ;;
    esac
    shift
done
[[ $# -eq 1 ]] || usage
TARGET=$1
case $TARGET in
    x86_64-w64-mingw32) OPENSSL_TARGET=mingw64 ;;
    i686-w64-mingw32)   OPENSSL_TARGET=mingw ;;
    *) usage ;;
esac

# --- versions ----------------------------------------------------------------

# Debian version -> upstream version (drop epoch and Debian revision). The key
# uses upstream versions because the build uses the pristine orig tarballs:
# a Debian-only revision bump produces identical libraries.
upstream() {
    local v=${1#*:}
    echo "${v%-*}"
}

# One apt-cache call for both packages: without a pkgcache.bin (container
# images often disable it) every call re-reads the lists, about a second each.
declare -A CANDIDATE=()
while read -r pkg ver; do
    CANDIDATE[$pkg]=$ver
done < <(apt-cache policy openssl libbenchmark-dev 2>/dev/null |
         awk '/^[^ ]/ {sub(":$", "", $1); p = $1} /^  Candidate:/ {print p, $2}')

installed_version() {
    dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true
}

# The version apt would install now, or, when the package lists are missing
# (e.g. cleaned in an image), the installed one.
debian_version() {
    local pkg=$1 fallback=$2 v
    v=${CANDIDATE[$pkg]:-}
    if [[ -z $v || $v == "(none)" ]]; then
        v=$(installed_version "$fallback")
    fi
    # A binNMU suffix names a rebuild of the binaries, not a source version.
    echo "${v%+b[0-9]*}"
}

OPENSSL_DEB=$(debian_version openssl libssl-dev)
BENCHMARK_DEB=$(debian_version libbenchmark-dev libbenchmark-dev)
GTEST_DEB=$(installed_version googletest)
[[ -n $OPENSSL_DEB ]]   || die "cannot tell the OpenSSL version: run tools/setup.sh (or apt-get update) first"
[[ -n $BENCHMARK_DEB ]] || die "cannot tell the benchmark version: run tools/setup.sh first"
[[ -n $GTEST_DEB && -f /usr/src/googletest/CMakeLists.txt ]] ||
    die "package googletest is missing: run tools/setup.sh first"

OPENSSL_VER=$(upstream "$OPENSSL_DEB")
BENCHMARK_VER=$(upstream "$BENCHMARK_DEB")
GTEST_VER=$(upstream "$GTEST_DEB")

FULL_KEY="openssl${OPENSSL_VER}-gtest${GTEST_VER}-benchmark${BENCHMARK_VER}-r${RECIPE}"
case ${#STEPS[@]} in
    1) KEY="openssl${OPENSSL_VER}-r${RECIPE}" ;;
    2) KEY="openssl${OPENSSL_VER}-gtest${GTEST_VER}-r${RECIPE}" ;;
    *) KEY=$FULL_KEY ;;
esac
# A complete set already built holds the same libraries.
if [[ $KEY != "$FULL_KEY" && -f $CACHE/deps/$TARGET-$FULL_KEY/.complete ]]; then
    echo "$CACHE/deps/$TARGET-$FULL_KEY"
    exit 0
fi
DEST=$CACHE/deps/$TARGET-$KEY
STAMP=$DEST/.complete

if [[ $PRINT_ONLY == 1 ]]; then
    echo "$DEST"
    exit 0
fi

if [[ -f $STAMP ]]; then
    echo "$DEST"
    exit 0
fi

# --- cold path ---------------------------------------------------------------

mkdir -p "$CACHE/deps" "$CACHE/src"

# Two builds of the same target (setup.sh and build.sh started side by side)
# would otherwise both spend a minute and race for the final rename.
exec 9>"$CACHE/deps/$TARGET-$KEY.lock"
flock 9
if [[ -f $STAMP ]]; then
    echo "$DEST"
    exit 0
fi
# A folder without the stamp cannot come from us (the stamp is written before
# the rename), but never trust it.
rm -rf "$DEST"

for tool in "$TARGET-gcc-posix" "$TARGET-g++-posix" "$TARGET-ar" "$TARGET-ranlib" \
            "$TARGET-windres" cmake ninja make perl; do
    command -v "$tool" >/dev/null || die "$tool not found: run tools/setup.sh first"
done

# The work folder sits beside the destination so the final `mv` is a rename
# on one file system: an interrupted build leaves only a .work-* folder,
# which the next build of the same key (holding the same lock) removes.
rm -rf "$CACHE/deps/.work-$TARGET-$KEY-"*
WORK=$(mktemp -d "$CACHE/deps/.work-$TARGET-$KEY-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
STAGE=$WORK/prefix
mkdir -p "$STAGE/lib" "$STAGE/include"
JOBS=$(nproc)

# Debian publishes source packages only through deb-src entries, which a
# stock image lacks. Mirror the machine's own Debian entries (same URIs,
# suites, components and keys) into a file of our own instead of touching
# the system's files.
write_deb_src_entries() {
    local codename tmp
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [[ -n $codename ]] || die "cannot tell the Debian codename from /etc/os-release"
    tmp=$(mktemp)
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -f $f && $f != "$DEB_SRC_FILE" ]] || continue
        # Paragraph mode: one deb822 stanza per record. Keep stanzas that are
        # binary-only Debian entries for this release; drop comments.
        awk -v RS= -v cn="$codename" '
            {
                n = split($0, line, "\n"); out = ""; types = ""; suites = ""; enabled = 1
                for (i = 1; i <= n; i++) {
                    l = line[i]
                    if (l ~ /^#/) continue
                    if (l ~ /^Types:/)   { types = l; l = "Types: deb-src" }
                    if (l ~ /^Suites:/)  suites = l
                    if (l ~ /^Enabled:[ \t]*[Nn]o/) enabled = 0
                    out = out l "\n"
                }
                if (enabled && types ~ /[ \t]deb([ \t]|$)/ && types !~ /deb-src/ &&
                    suites ~ ("[ \t]" cn "([ \t-]|$)"))
                    printf "%s\n", out
            }' "$f" >>"$tmp"
    done
    # One-line format, for machines still configured that way.
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $f ]] || continue
        awk -v cn="$codename" '
            $1 == "deb" && $0 ~ ("[ \t]" cn "([ \t-]|$)") {
                sub(/^deb/, "deb-src"); l = $0
                # deb822 has no one-line syntax: convert the fields.
                n = split(l, w, /[ \t]+/); i = 2; opts = ""
                if (w[2] ~ /^\[/) { while (w[i] !~ /\]$/) { opts = opts " " w[i]; i++ } opts = opts " " w[i]; i++ }
                uri = w[i]; suite = w[i+1]; comps = ""
                for (j = i + 2; j <= n; j++) comps = comps " " w[j]
                printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n", uri, suite, comps
                if (opts ~ /signed-by=/) { s = opts; sub(/.*signed-by=/, "", s); sub(/[ \]].*/, "", s); printf "Signed-By: %s\n", s }
                printf "\n"
            }' "$f" >>"$tmp"
    done
    [[ -s $tmp ]] || { rm -f "$tmp"; die "found no Debian $codename entry in /etc/apt to mirror as deb-src"; }
    if ! cmp -s "$tmp" "$DEB_SRC_FILE" 2>/dev/null; then
        log "adding deb-src entries in $DEB_SRC_FILE"
        install -m 0644 "$tmp" "$DEB_SRC_FILE"
    fi
    rm -f "$tmp"
}

# apt-cache showsrc prints the source records; succeed when one has $2.
source_known() {
    apt-cache showsrc --only-source "$1" 2>/dev/null | grep -qx "Version: $2"
}

# SHA-256 of file $3 as listed in the source record $1 version $2.
listed_sha256() {
    apt-cache showsrc --only-source "$1" 2>/dev/null | awk -v ver="$2" -v name="$3" '
        /^Package:/ { inrec = 0; insum = 0 }
        $0 == "Version: " ver { inrec = 1 }
        /^[^ ]/ { insum = ($1 == "Checksums-Sha256:") }
        inrec && insum && /^ / && $3 == name { print $1; exit }'
}

# Downloads (once, into $CACHE/src) and prints the path of the upstream
# tarball of source package $1 at Debian version $2. Debian's own patches are
# not needed for a static cross build, so only the orig tarball is kept.
fetch_orig() {
    local pkg=$1 deb=$2 up found dl name sum
    up=$(upstream "$deb")
    found=$(find "$CACHE/src" -maxdepth 1 -name "${pkg}_${up}.orig.tar.*" ! -name '*.asc' | head -n1)
    if [[ -n $found ]]; then
        echo "$found"
        return
    fi
    if ! source_known "$pkg" "$deb"; then
        write_deb_src_entries
        log "apt-get update (source indexes)"
        DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
        source_known "$pkg" "$deb" || die "apt knows no source package $pkg $deb"
    fi
    # Inside the work folder (removed however the script ends), on the same
    # file system as the source cache, so the final move is a rename.
    dl=$(mktemp -d "$WORK/dl-XXXXXX")
    log "fetching source package $pkg $deb"
    # For a version that just moved between suites the .dsc can 404 while the
    # orig tarball is still served and checked: go on if the tarball arrived.
    # Running apt as root inside a 0700 folder: do not drop to _apt.
    (cd "$dl" && apt-get source --download-only -q -o APT::Sandbox::User=root "$pkg=$deb" >&2) ||
        log "apt-get source reported an error; checking whether the orig tarball arrived"
    found=$(find "$dl" -maxdepth 1 -name "${pkg}_${up}.orig.tar.*" ! -name '*.asc' | head -n1)
    [[ -n $found ]] || die "apt-get source did not deliver the orig tarball of $pkg $deb"
    name=$(basename "$found")
    sum=$(listed_sha256 "$pkg" "$deb" "$name")
    [[ -n $sum ]] || die "no SHA-256 listed for $name"
    echo "$sum  $found" | sha256sum -c --quiet - >&2 || die "$name does not match its listed SHA-256"
    mv "$found" "$CACHE/src/$name"
    rm -rf "$dl"
    echo "$CACHE/src/$name"
}

unpack() {
    mkdir -p "$2"
    tar -xf "$1" -C "$2" --strip-components=1
}

# --- OpenSSL -------------------------------------------------------------------

build_openssl() {
    local tarball src
    tarball=$(fetch_orig openssl "$OPENSSL_DEB")
    src=$WORK/openssl
    unpack "$tarball" "$src"
    log "OpenSSL $OPENSSL_VER for $TARGET"
    # no-module builds the legacy provider (single DES, RC4, ...) into
    # libcrypto, so programs stay self-contained and still reach it through
    # OSSL_PROVIDER_load(NULL, "legacy"). no-autoload-config: the library must
    # not pick up an openssl.cnf of whatever machine it lands on.
    # -ffile-prefix-map keeps the temporary build path out of the objects.
    # What nothing of ours uses is left out: a fifth less to compile (the
    # dependencies are most of a CI run from an empty cache). Kept: SM2, SM3,
    # SM4, RSA, EC over prime fields, DES/3DES, RC4, MD5, SHA-1/2, X.509, CMS,
    # and the legacy provider; and dso: without it libcrypto no longer pins
    # the DLL it is linked into, and its exit handler then runs after our
    # libraries were unloaded by FreeLibrary (a crash at process exit).
    local unused=(
        aria bf blake2 camellia cast chacha cmp comp ct dh dsa ec2m engine
        idea md4 mdc2 ocb ocsp poly1305 rc2 rmd160 scrypt seed siphash siv
        sock srp ts ui-console whirlpool async
    )
    (
        cd "$src"
        ./Configure "$OPENSSL_TARGET" \
            --cross-compile-prefix="$TARGET-" CC=gcc-posix CXX=g++-posix \
            --prefix="$OPENSSL_WINDOWS_PREFIX" --openssldir="$OPENSSL_WINDOWS_DIR" --libdir=lib \
            no-shared no-module no-tests no-autoload-config "${unused[@]/#/no-}" \
            "-ffile-prefix-map=$src/=openssl/"
        make -s build_generated
        make -s -j"$JOBS" libcrypto.a
    ) >"$WORK/openssl.log" 2>&1 || { tail -n 40 "$WORK/openssl.log" >&2; die "OpenSSL build failed"; }
    cp "$src/libcrypto.a" "$STAGE/lib/"
    cp -r "$src/include/openssl" "$STAGE/include/"
    # The libraries the static libcrypto needs at link time, as its own build
    # decided them; cmake/ZimoDeps.cmake reads this file.
    sed -n 's/^\(CNF_\)\{0,1\}EX_LIBS=//p' "$src/Makefile" | xargs >"$STAGE/lib/libcrypto-ex-libs.txt"
}

# --- CMake-built libraries ----------------------------------------------------

cmake_build() {
    local name=$1 src=$2
    shift 2
    log "$name for $TARGET"
    # The repository's toolchain file, so the deps see exactly the compilers
    # and settings the project itself uses.
    (
        cmake -S "$src" -B "$WORK/$name-build" -G Ninja \
            -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$TARGET.cmake" \
            -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_INSTALL_PREFIX="$STAGE" \
            -DCMAKE_INSTALL_LIBDIR=lib \
            -DBUILD_SHARED_LIBS=OFF \
            "$@"
        cmake --build "$WORK/$name-build" -j "$JOBS"
        cmake --install "$WORK/$name-build"
    ) >"$WORK/$name.log" 2>&1 || { tail -n 40 "$WORK/$name.log" >&2; die "$name build failed"; }
}

build_googletest() {
    # Debian's copy; the posix thread model gives gtest working threads.
    cmake_build googletest /usr/src/googletest \
        -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
}

build_benchmark() {
    local tarball src
    tarball=$(fetch_orig benchmark "$BENCHMARK_DEB")
    src=$WORK/benchmark-src
    unpack "$tarball" "$src"
    # Its feature probes want to run test programs, which a cross build
    # cannot do, and then leave the feature off: state that the target has
    # std::regex and a steady clock. Only features present may be named: the
    # probe takes any defined HAVE_<X>, even OFF, as "present". The POSIX
    # regex probes fail to compile for Windows, which is the right answer.
    cmake_build benchmark "$src" \
        -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
        -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_LTO=OFF \
        -DBENCHMARK_INSTALL_DOCS=OFF -DBENCHMARK_ENABLE_INSTALL=ON \
        -DHAVE_STD_REGEX=ON -DHAVE_STEADY_CLOCK=ON
}

START=$SECONDS
log "building into $DEST"
for step in "${STEPS[@]}"; do
    t=$SECONDS
    "build_$step"
    log "$step took $((SECONDS - t)) s"
done

{
    echo "target=$TARGET"
    echo "openssl=$OPENSSL_DEB"
    ((${#STEPS[@]} < 2)) || echo "googletest=$GTEST_DEB"
    ((${#STEPS[@]} < 3)) || echo "benchmark=$BENCHMARK_DEB"
    echo "recipe=$RECIPE"
} >"$STAGE/versions.txt"
touch "$STAGE/.complete"
mv "$STAGE" "$DEST"
log "done in $((SECONDS - START)) s"
echo "$DEST"
