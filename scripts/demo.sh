#!/usr/bin/env bash
# The first command to run: installs what is missing, builds the programs the
# demo runs (quillmont-demo, quillmont-relay, quillmont-mcp and the stand-in
# app) and runs the demo, one narrated MCP client session through quillmont-relay
# against the stand-in app, across a restart of the app, the hand-over to
# quillmont-mcp and the session's return to the app when it starts again. It
# exits 0 only when every expected outcome happened.
#   BUILD_DIR  build directory (default: build)
# Arguments go to the demo: --check prints only what went wrong, --help
# lists the others.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake ninja-build g++ libgtest-dev nlohmann-json3-dev
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target quillmont-demo
exec "$build/bin/quillmont-demo" "$@"
