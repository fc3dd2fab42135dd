#!/usr/bin/env bash
# format-check.sh [--fix] - every C++ file under version control is formatted as
# .clang-format says; with --fix, formats them in place. CLANG_FORMAT names the
# formatter (default clang-format-16, the first Debian release with InsertBraces).
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-16}
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.cc' '*.hpp')
if [ "${#files[@]}" -eq 0 ]; then
    echo "format-check.sh: no C++ files found (not a git checkout?)" >&2
    exit 1
fi
if [ "${1:-}" = --fix ]; then
    exec "$format" -i "${files[@]}"
fi
if ! "$format" --dry-run --Werror "${files[@]}"; then
    echo "format-check.sh: unformatted code above; tools/format-check.sh --fix formats it" >&2
    exit 1
fi
echo "format-check.sh: ${#files[@]} files formatted"
