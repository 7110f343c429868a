#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each in turn for a bounded time.
#   fuzz/run.sh [seconds]   seconds per target (default 60)
#   BUILD_DIR   build directory (default: build-fuzz)
#   TARGETS     the targets to run (default: json_scan line_handlers lines_list)
#   JOBS        1 fuzzes the targets one after another (default); more fuzzes them all at once
#   SOURCE_DIR  the project to configure (default: this checkout)
# Each target first runs the inputs saved under fuzz/regressions/<target>/,
# then fuzzes from a scratch copy of its committed corpus in fuzz/corpus-work/
# (the committed corpus is never grown). Crash inputs are left in
# fuzz/corpus-work/artifacts/<target>/. Any finding fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
build=${BUILD_DIR:-build-fuzz}
targets=${TARGETS:-json_scan line_handlers lines_list}
jobs=${JOBS:-1}
work=$root/fuzz/corpus-work

source=$(cd "${SOURCE_DIR:-$root}" && pwd)

scripts/deps.sh cmake ninja-build clang libclang-rt-14-dev nlohmann-json3-dev
# A build directory configured from another source tree cannot be reused.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$source" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
CC=clang CXX=clang++ cmake -S "$source" -B "$build" -G Ninja -DQUILLMONT_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
build_targets=()
for t in $targets; do build_targets+=("${t}_fuzz"); done
cmake --build "$build" --target "${build_targets[@]}"

# Fuzzes one target from a scratch copy of its corpus; 1 on any finding.
fuzz_one() {
  local t=$1 bin=$build/bin/${1}_fuzz log=$work/$1.log
  echo "== $t: fuzzing for ${seconds}s"
  rm -rf "${work:?}/$t" "$work/artifacts/$t"
  mkdir -p "$work/$t" "$work/artifacts/$t"
  cp fuzz/corpus/"$t"/* "$work/$t/"
  if "$bin" "$work/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=8192 \
       -dict=fuzz/mcp.dict -artifact_prefix="$work/artifacts/$t/" -print_final_stats=1 >"$log" 2>&1; then
    echo "== $t: $(grep -E '^stat::number_of_executed_units' "$log" || true)"
    return 0
  fi
  tail -n 60 "$log"
  echo "== $t: FOUND SOMETHING; inputs in $work/artifacts/$t/, log in $log"
  return 1
}

failed=()
pids=()
mkdir -p "$work"
for t in $targets; do
  echo "$t" >"$work/${#pids[@]}.target"
  bin=$build/bin/${t}_fuzz
  if compgen -G "fuzz/regressions/$t/*" >/dev/null; then
    echo "== $t: saved regressions"
    broken=0
    for f in fuzz/regressions/"$t"/*; do
      if out=$("$bin" "$f" 2>&1); then
        echo "$f: passes"
      else
        echo "$f: FAILS"
        grep -E -A 12 '_fuzz: |ERROR: (Address|Leak|Undefined)|runtime error' <<<"$out" | head -n 30
        broken=1
      fi
    done
    if [ "$broken" = 1 ]; then
      failed+=("$t (saved regressions)")
      continue
    fi
  fi
  if [ "$jobs" -gt 1 ]; then
    fuzz_one "$t" &
    pids+=("$!")
  elif ! fuzz_one "$t"; then
    failed+=("$t")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed+=("$(cat "$work/$i.target")")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing: no finding"
