#!/usr/bin/env bash
# Builds everything and runs every test: unit, end to end, the fallback
# server, the stand-in app, the demo, the install, the restart soak and the
# real MCP clients.
#   BUILD_DIR      build directory (default: build)
#   CMAKE_ARGS     extra arguments for cmake, e.g. -DQUILLMONT_SANITIZE=ON
#   BUILD_TARGETS  build only these targets (default: all)
#   CTEST_ARGS     extra arguments for ctest, e.g. -L unit
#   CXX            the compiler of a fresh build directory, e.g. clang++
# Warnings are errors here (QUILLMONT_WERROR), as in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake ninja-build g++ libgtest-dev nlohmann-json3-dev nodejs
build=${BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DQUILLMONT_WERROR=ON ${CMAKE_ARGS:-}
# shellcheck disable=SC2086
cmake --build "$build" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
# The client tests' packages, installed as the lockfile pins them; npm ci
# starts from nothing, so it runs only when they are missing or out of date.
if ! node tests/sdk/check-setup.mjs >/dev/null 2>&1; then
  (cd tests/sdk && npm ci --no-audit --no-fund --loglevel=error)
fi
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j2 ${CTEST_ARGS:-}
