#!/usr/bin/env bash
# Builds the relay and its benchmark in Release and runs the benchmark: the
# relay against socat and against a direct connection to the app socket,
# under the same client load and the same app peer.
#
#   bench/run.sh            full run: 5 rounds per figure (a few minutes)
#   bench/run.sh --quick    3 rounds and a quarter of the volume (under a minute)
#   bench/run.sh --relay /path/to/other/quillmont-relay   measure another build
#   bench/run.sh --only tput64,burst20k --paths relay,socat --verbose
#
# Every other option goes to quillmont-bench (bench/run.sh --help lists them).
# Output: a table for people and "BENCH name=... value=..." lines for scripts.
#   BUILD_DIR   build directory (default: build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}

"$root/scripts/deps.sh" socat cmake ninja-build g++

if grep -Eq '^[[:space:]]*add_subdirectory\(bench\)' "$root/CMakeLists.txt"; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
else
  # The project does not build the bench yet: build it beside the relay from
  # a top level of its own.
  build=$build/standalone
  mkdir -p "$build/top"
  cat >"$build/top/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(quillmont-bench LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
add_compile_options(-Wall -Wextra -Werror)
add_subdirectory("$root/src/relay" src/relay)
add_subdirectory("$root/bench" bench)
EOF
  cmake -S "$build/top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target quillmont-relay quillmont-bench >/dev/null

# The executables land in bin/ when the project sets an output directory.
built() {
  for f in "$build/bin/$1" "$build/$2/$1"; do
    [ -x "$f" ] && { echo "$f"; return; }
  done
  echo "bench: $1 was not built" >&2
  exit 1
}
relay=$(built quillmont-relay src/relay)
bench=$(built quillmont-bench bench)

args=()
have_relay=0
for a in "$@"; do
  case $a in
    --full) ;;  # the default
    --relay) have_relay=1; args+=("$a") ;;
    *) args+=("$a") ;;
  esac
done
[ $have_relay -eq 1 ] || args=(--relay "$relay" "${args[@]}")

read -r l1 _ < /proc/loadavg
if awk -v l="$l1" -v n="$(nproc)" 'BEGIN { exit !(l > n) }'; then
  echo "bench: the load average is $l1 on $(nproc) CPU(s); the figures will be noisy" >&2
fi
exec "$bench" "${args[@]}"
