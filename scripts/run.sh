#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on the built-in defaults.
source "$(dirname "$0")/lib.sh"
install_packages
configure_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
BIN="$ROOT/build/bin"
echo
echo "Parla is built in $BIN:"
for f in "$BIN"/*; do
    [ -f "$f" ] && [ -x "$f" ] && echo "  $(basename "$f")"
done
echo
echo "Try it: run the tests with scripts/test.sh, the benchmarks with scripts/bench.sh."
