#!/usr/bin/env bash
# Runs the README's Install section as written: the build from source and
# `cmake --install` into /usr/local, the checks of the installed tree
# (check_installed.sh), the README's commands to uninstall it and a check that
# nothing is left, not even a directory the install made; then the same for
# the Debian package in /usr. Each block of commands is taken from README.md
# by the marker before it (<!-- readme-commands: NAME -->), so what a reader
# copies is what runs here, literally: as root the blocks need no sudo, and
# CI runs them where there is none.
#   readme_install.sh [source|package]...   the parts to run (default: both)
# It installs into the system: for CI and machines that are there to be used
# up. It runs as root, or as a user who may use sudo.
set -euo pipefail
cd "$(dirname "$0")/../.."
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(source package)

# The commands of one block, as the README shows them.
block() {
  local text
  text=$(awk -v want="<!-- readme-commands: $1 -->" '
    $0 == want { found = 1; next }
    found == 1 && /^```sh$/ { found = 2; next }
    found == 1 && !/^[[:space:]]*$/ { exit }
    found == 2 && /^```$/ { exit }
    found == 2 { print }' README.md)
  if [ -z "$text" ]; then
    echo "README.md has no command block marked readme-commands: $1" >&2
    exit 1
  fi
  printf '%s\n' "$text"
}

run_block() {
  local text
  text=$(block "$1")
  echo "--- README.md, $1:"
  printf '%s\n' "$text" | sed 's/^/    /'
  bash -euo pipefail -c "$text"
}

# The shared directories an install may have to make under a prefix.
SHARED_DIRS=(libexec share/doc share/man/man1 share/man share)

# absent PREFIX: those of SHARED_DIRS that are not there now.
absent() {
  local dir
  for dir in "${SHARED_DIRS[@]}"; do
    [ -e "$1/$dir" ] || echo "$dir"
  done
}

# left_behind PREFIX ABSENT...: nothing of an install may stay under PREFIX,
# nor any of the directories ABSENT before it.
left_behind() {
  local prefix=$1 file status=0
  shift
  for file in bin/quillmont-relay bin/quillmont-mcp libexec/quillmont-relay share/doc/quillmont-relay \
    share/man/man1/quillmont-relay.1.gz share/man/man1/quillmont-mcp.1.gz share/man/man1/quillmont-standin.1.gz "$@"; do
    if [ -e "$prefix/$file" ]; then
      echo "FAIL: $prefix/$file is left after the uninstall commands"
      status=1
    fi
  done
  return "$status"
}

if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
  echo "the README's commands need root: run this as root, or as a user who may use sudo" >&2
  exit 1
fi

for part in "${parts[@]}"; do
  case $part in
  source) prefix=/usr/local ;;
  package) prefix=/usr ;;
  *)
    echo "usage: readme_install.sh [source|package]..." >&2
    exit 2
    ;;
  esac
  # What is there already is not ours to remove.
  if [ -e "$prefix/bin/quillmont-relay" ]; then
    echo "$prefix/bin/quillmont-relay is installed already; remove it first" >&2
    exit 1
  fi
  mapfile -t before < <(absent "$prefix")
  run_block "$part"
  bash tests/install/check_installed.sh "$prefix"
  if [ "$part" = package ]; then
    [ "$(command -v quillmont-relay)" = /usr/bin/quillmont-relay ] ||
      { echo "FAIL: quillmont-relay on the search path is '$(command -v quillmont-relay)'"; exit 1; }
  fi
  run_block "$part-uninstall"
  left_behind "$prefix" "${before[@]}"
  echo "the README's $part install works as written and is undone by its uninstall commands"
done
