# Shared by the scripts in this folder. Source it, do not run it.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
# ccache hits across clones in other folders.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=true

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_packages [KIND...]: installs the missing Debian packages of the lists
# scripts/packages/KIND.txt: build (building the programs), run (running them and
# the main job), test (the tests' frameworks, daemons and tools). Without a kind,
# all three. A list of another name counts as test.
install_packages() {
    local kinds=("$@") files=() wanted missing=() f k
    [ ${#kinds[@]} -gt 0 ] || kinds=(build run test)
    for k in "${kinds[@]}"; do
        f="$ROOT/scripts/packages/$k.txt"
        [ -f "$f" ] || { echo "install_packages: no list $f" >&2; return 1; }
        files+=("$f")
        if [ "$k" = test ]; then
            for f in "$ROOT"/scripts/packages/*.txt; do
                case "$(basename "$f")" in build.txt | run.txt | test.txt) ;; *) files+=("$f") ;; esac
            done
        fi
    done
    wanted=$(cat "${files[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
    for p in $wanted; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "== installing ${#missing[@]} packages: ${missing[*]}"
        as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
            -o DPkg::Lock::Timeout=600 "${missing[@]}"
    fi
}

# configure_build DIR [cmake options...] [-- targets...]
configure_build() {
    local dir=$1
    shift
    local opts=() targets=()
    while [ $# -gt 0 ]; do
        if [ "$1" = "--" ]; then
            shift
            targets=("$@")
            break
        fi
        opts+=("$1")
        shift
    done
    # One translation unit per target: the big headers (Asio, CLI11, GoogleTest,
    # Qt) are read once per program instead of once per file. PARLA_UNITY=OFF
    # builds file by file.
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_UNITY_BUILD="${PARLA_UNITY:-ON}" "${opts[@]}" >/dev/null
    if [ ${#targets[@]} -gt 0 ]; then
        cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
    else
        cmake --build "$dir" -j "$JOBS"
    fi
}

# configure_fuzz_build DIR [-- targets...]: clang with address and undefined-behaviour
# sanitizers and libFuzzer's coverage instrumentation. The same objects serve the
# library and server tests (label sanitize) and the fuzz targets, so test.sh builds
# the libraries once for both.
configure_fuzz_build() {
    local dir=$1
    shift
    CC=clang CXX=clang++ configure_build "$dir" -DCMAKE_BUILD_TYPE=Asan -DPARLA_FUZZ=ON \
        -DPARLA_GUI=OFF -DPARLA_BENCH=OFF \
        -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" "$@"
}
