#!/usr/bin/env bash
# version-test.sh PROGRAM EXPECTED: PROGRAM --version ends with 0 and prints exactly EXPECTED.
set -uo pipefail
out=$("$1" --version)
rc=$?
if [ "$rc" -ne 0 ]; then
    echo "$1 --version ended with $rc (output: $out)"
    exit 1
fi
if [ "$out" != "$2" ]; then
    echo "$1 --version printed \"$out\", expected \"$2\""
    exit 1
fi
echo "$out"
