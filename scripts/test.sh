#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build,
# the address+undefined and thread sanitizer builds of the libraries and the
# server, and each fuzzer for a bounded time (FUZZ_SECONDS, default 60).
source "$(dirname "$0")/lib.sh"
install_packages

status=0
run_ctest() {
    local dir=$1
    shift
    echo "== ctest in $dir $*"
    (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$JOBS" "$@") || status=1
}

configure_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest "$ROOT/build"

if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    configure_build "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Asan -DPARLA_GUI=OFF -DPARLA_BENCH=OFF
    run_ctest "$ROOT/build-asan" -L lib
    configure_build "$ROOT/build-tsan" -DCMAKE_BUILD_TYPE=Tsan -DPARLA_GUI=OFF -DPARLA_BENCH=OFF
    run_ctest "$ROOT/build-tsan" -L lib
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
    "$ROOT/scripts/fuzz.sh" || status=1
fi

if [ $status -ne 0 ]; then
    echo "== some tests failed"
fi
exit $status
