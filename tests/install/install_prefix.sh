#!/usr/bin/env bash
# Installs a build tree into a fresh temporary prefix with `cmake --install`
# and checks the installed tree there.
#   install_prefix.sh CMAKE BUILD_DIR
set -u
cmake=$1 build=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
if ! "$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install $build --prefix $work/prefix"
  exit 1
fi
bash "$(dirname "$0")/check_installed.sh" "$work/prefix"
