#!/usr/bin/env bash
# Checks the format of every C++ source (.clang-format) and runs clang-tidy
# (.clang-tidy) over the shipped programs, or over every program with --all.
#   BUILD_DIR  a configured build directory with compile_commands.json (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh clang-format clang-tidy
build=${BUILD_DIR:-build}
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"
dirs=(src/relay src/fallback)
[ "${1:-}" = --all ] && dirs=(src/relay src/fallback src/standin src/demo)
mapfile -t tidy < <(git ls-files "${dirs[@]/%//*.cpp}")
printf '%s\n' "${tidy[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>/dev/null
echo "lint: format and clang-tidy clean"
