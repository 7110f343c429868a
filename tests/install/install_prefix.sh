#!/usr/bin/env bash
# Installs a build tree into a fresh temporary prefix with `cmake --install`
# and checks the installed tree there; runs the demo, when it is built, with
# the installed programs.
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
bash "$(dirname "$0")/check_installed.sh" "$work/prefix" || exit 1
# The demo against the installed programs: --bin-dir names PREFIX/bin, and the
# stand-in is found in PREFIX/libexec/quillmont-relay.
demo=$build/bin/quillmont-demo
if [ -x "$demo" ]; then
  if ! "$demo" --check --bin-dir "$work/prefix/bin" --give-up-ms 10000; then
    echo "FAIL: quillmont-demo --bin-dir $work/prefix/bin"
    exit 1
  fi
  echo "the demo runs with the installed programs"
fi
