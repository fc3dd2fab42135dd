#!/usr/bin/env bash
# Builds and runs every benchmark, printing its figures.
source "$(dirname "$0")/lib.sh"
install_packages
configure_build "$ROOT/build-bench" -DCMAKE_BUILD_TYPE=Release -DPARLA_TESTS=OFF
shopt -s nullglob
for b in "$ROOT"/build-bench/bench/*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" "$@"
done
for s in $(find "$ROOT" -path "$ROOT/build*" -prune -o -path "*/bench/*.sh" -print | sort); do
    echo "== $s"
    BUILD_DIR="$ROOT/build-bench" bash "$s"
done
