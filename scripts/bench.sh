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
# Inside a sound server of their own, as the end-to-end tests run: without a
# sound device the room client's audio box would hold up its login.
for s in $(find "$ROOT" -path "$ROOT/build*" -prune -o -path "*/bench/*.sh" -print | sort); do
    echo "== $s"
    BUILD_DIR="$ROOT/build-bench" "$ROOT/tools/testenv/with-sound.sh" bash "$s"
done
