#!/usr/bin/env bash
# Builds everything and runs every test: unit, end to end, the fallback
# server, the stand-in app and the real MCP clients.
#   BUILD_DIR   build directory (default: build)
#   CMAKE_ARGS  extra arguments for cmake, e.g. -DQUILLMONT_SANITIZE=ON
#   CTEST_ARGS  extra arguments for ctest, e.g. -L unit
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake ninja-build g++ libgtest-dev nlohmann-json3-dev nodejs
build=${BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-}
cmake --build "$build"
(cd tests/sdk && npm ci --no-audit --no-fund --loglevel=error)
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j2 ${CTEST_ARGS:-}
