#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build,
# the address+undefined and thread sanitizer builds of the libraries and the
# server, and each fuzzer for a bounded time (FUZZ_SECONDS, default 60).
source "$(dirname "$0")/lib.sh"
install_packages

status=0
passed=0
failed=0
skipped=0
# Wall time of each phase, printed at the end.
phases=()
phase_start=0
end_phase() {
    phases+=("$(printf '%-32s %5d s' "$1" $((SECONDS - phase_start)))")
    phase_start=$SECONDS
}
end_phase "install packages"
# run_ctest DIR [ctest options...]: runs the tests in DIR and counts the results.
run_ctest() {
    local dir=$1
    shift
    echo "== ctest in $dir $*"
    local log="$dir/ctest-summary.log"
    (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$JOBS" "$@") 2>&1 | tee "$log" || true
    count_ctest "$dir" "$log"
}
# count_ctest DIR LOG: adds the results of the ctest run in DIR that LOG holds.
count_ctest() {
    local dir=$1 log=$2
    local line total bad skip
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
    if [ -z "$line" ]; then
        echo "== ctest in $dir gave no summary"
        status=1
        return
    fi
    bad=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    total=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/')
    # ctest counts a skipped test as passed; it lists it as "(Skipped)".
    skip=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
    passed=$((passed + total - bad - skip))
    failed=$((failed + bad))
    skipped=$((skipped + skip))
    [ "$bad" -eq 0 ] || status=1
    # Under CI every part the tests need is there: a skip means one is missing.
    if [ "$skip" -gt 0 ] && { [ "${CI:-}" = true ] || [ "${CI:-}" = 1 ]; }; then
        echo "== $skip tests skipped in $dir: under CI a missing part fails the run"
        failed=$((failed + skip))
        status=1
    fi
}

# beside LOG COMMAND...: runs COMMAND (a build) in the background at the lowest
# processor priority, its output in LOG; finish_beside waits for it, shows the end
# of LOG and ends the run when the command failed.
beside() {
    beside_log=$1
    shift
    echo "== beside what follows: $* (output in $beside_log)"
    (
        renice -n 19 -p "$BASHPID" >/dev/null
        start=$SECONDS
        "$@"
        echo "== took $((SECONDS - start)) s: $*"
    ) >"$beside_log" 2>&1 &
    beside_pid=$!
    trap 'kill "$beside_pid" 2>/dev/null || true' EXIT
}
# descendants PID: the processes under PID, children first.
descendants() {
    local p
    for p in $(ps -o pid= --ppid "$1"); do
        echo "$p"
        descendants "$p"
    done
}
finish_beside() {
    local rc=0
    # Nothing runs beside it any more: where allowed (as root), what is left of the
    # build gets the normal priority back, so that other work on a shared machine
    # cannot starve it.
    renice -n 0 -p "$beside_pid" $(descendants "$beside_pid") >/dev/null 2>&1 || true
    wait "$beside_pid" || rc=$?
    trap - EXIT
    tail -20 "$beside_log"
    if [ "$rc" -ne 0 ]; then
        echo "== failed ($rc), its output in $beside_log"
        exit 1
    fi
}

sanitizer_options() {
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp
}
with_sanitizer_options() {
    sanitizer_options
    "$@"
}

# Line tables only: enough for stack traces, much cheaper to build.
configure_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLA_TESTS=ON -DPARLA_BENCH=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
end_phase "build"
if [ "${SKIP_SANITIZERS:-0}" = 1 ]; then
    run_ctest "$ROOT/build" -LE device
    end_phase "tests"
    # Real-time sound last, with nothing else running.
    run_ctest "$ROOT/build" -L device
    end_phase "sound tests"
else
    # Address and undefined-behaviour sanitizers: one clang build for the tests
    # and the fuzz targets (fuzz.sh below finds them built). It compiles while
    # the normal build's tests run, at the lowest processor priority: it takes
    # only the processor time the tests leave, and gives way to the real-time
    # sound whenever the sound wants it.
    beside "$ROOT/build-fuzz.log" with_sanitizer_options configure_fuzz_build "$ROOT/build-fuzz" -- \
        parla_lib_tests parla_fuzzers
    run_ctest "$ROOT/build" -LE device
    end_phase "tests (build beside)"
    run_ctest "$ROOT/build" -L device
    end_phase "sound tests (build beside)"
    finish_beside
    end_phase "asan+ubsan+fuzz build rest"
    sanitizer_options
    # The thread sanitizer build likewise beside the address sanitizer tests.
    beside "$ROOT/build-tsan.log" configure_build "$ROOT/build-tsan" -DCMAKE_BUILD_TYPE=Tsan \
        -DPARLA_GUI=OFF -DPARLA_BENCH=OFF -- parla_lib_tests
    run_ctest "$ROOT/build-fuzz" -L sanitize
    end_phase "asan+ubsan tests (build beside)"
    finish_beside
    end_phase "tsan build rest"
    run_ctest "$ROOT/build-tsan" -L sanitize
    end_phase "tsan tests"
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
    if ! "$ROOT/scripts/fuzz.sh"; then
        status=1
        failed=$((failed + 1))
    fi
    end_phase "fuzz runs"
fi

echo
echo "== phase times (total $SECONDS s)"
printf '%s\n' "${phases[@]}"
echo
echo "tests: $passed passed, $failed failed, $skipped skipped"
exit $status
